// URB tracing is read once per process, so the trace lines have a test
// program of their own that switches it on before anything asks.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/temp_root.h"
#include "tests/usb/engine/core/engine_log_capture.h"
#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/core/log.h"
#include "usb/engine/server/pnp.h"

using namespace tilo;
using namespace tilo::testing;

namespace {

// The environment's SetUp() runs before the first test, which puts the configuration in place
// before any server code can ask for the setting. The temporary root is kept until all tests are
// done.
class TracingOn : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<corvane::testing::TempRoot>();
    root_->WriteFile("/etc/Quenmark/corvane/main.conf", R"({"tilousb_log_trace_urb": "1"})");
    // Besides checking the setting, this call makes the read happen here, while the file just
    // written is in place.
    ASSERT_TRUE(impl::trace_urb());
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<corvane::testing::TempRoot> root_;
};

// The variable exists only so that its initializer registers the environment before main() starts
// the tests. GoogleTest takes ownership of the pointer, so it must not be deleted here.
const auto* const kTracingOn = ::testing::AddGlobalTestEnvironment(new TracingOn);

// Takes and returns the record by value, so calls can be nested to set several slots, as the
// device text row does for slots 0 and 2.
WUNP_common withParameter(WUNP_common r, std::size_t slot, std::uint32_t value) {
  r.Parameters[slot] = value;
  return r;
}

}  // namespace

// Every answered row writes its trace line; the lines that carry computed
// text are checked in full.
TEST(ServerTrace, LinesOfTheAnsweredRows) {
  auto& log = EngineLogCapture::Get();
  // The capture is shared by the tests in this program, so lines from an earlier test could
  // otherwise satisfy a check.
  log.Clear();
  ServerLink link;
  const WinGuid& usbdi = kUsbdiInterfaceGuid;
  std::vector<std::uint8_t> notification(16, 0);
  notification[0] = 5;
  // The 48-byte header and 52 more bytes give the "buf 100" in the trace. The 52 are three 32-bit
  // values, 12 bytes, plus the 20-character controller name in UTF-16, 40 bytes.
  WUNP_common info1 = busCall(6, 30, 52);
  le::put32(info1.Data.data(), 4, 1);
  le::put32(info1.Data.data(), 12, 52);
  WUNP_common set = withParameter(pnp(0x12, 12), 0, 1);
  // Each record has its own irp, which ties an expected line to its request; a new row needs an
  // unused one.
  const WUNP_common records[] = {
      withParameter(pnp(0x13, 1), 0, 1),
      withParameter(pnp(0x13, 2), 0, 9),
      withParameter(pnp(0x07, 3), 0, 4),
      withParameter(pnp(0x07, 4), 0, 40),
      withParameter(withParameter(pnp(0x0C, 5), 0, 0), 2, 1033),
      withParameter(pnp(0x08, 6, {usbdi.begin(), usbdi.end()}), 2, 72 | (1u << 16)),
      pnp(0x09, 7),
      pnp(0x15, 8),
      pnp(0x18, 9),
      pnp(0x04, 10),
      pnp(0x11, 11),
      set,
      ioctl(WUNP_common::kMajorInternalDeviceControl, 264, 20, notification),
      ioctl(WUNP_common::kMajorInternalDeviceControl, 265, 21),
      ioctl(WUNP_common::kMajorInternalDeviceControl, 271, 22, std::vector<std::uint8_t>(32)),
      ioctl(WUNP_common::kMajorInternalDeviceControl, 9, 23),
      ioctl(WUNP_common::kMajorInternalDeviceControl, 268, 24),
      busCall(3, 25),
      busCall(7, 26),
      busCall(10, 27),
      busCall(5, 28),
      busCall(8, 29),
      info1,
      busCall(6, 31),
      busCall(1, 32),
      busCall(18, 33),
  };
  // Waiting for every reply keeps the requests strictly one after another.
  for (const WUNP_common& r : records) ASSERT_TRUE(link.exchange(r)) << "irp " << r.Irp;

  // In the first line the NULs between IDs are shown as '|', and len 54 counts characters: 31 for
  // the first ID with its NUL, 22 for the second and 1 to close the list. In the
  // QueryControllerType line, 12, 3 and 32 are the PCI class codes 0x0C, 0x03 and 0x20 of an EHCI
  // controller.
  const char* const lines[] = {
      "[S] IRP_MN_QUERY_ID(BusQueryHardwareIDs): irp 1, len 54, "
      "USB\\Vid_046d&Pid_0001&Rev_1203|USB\\Vid_046d&Pid_0001|",
      "[S] IRP_MN_QUERY_ID(unknown type): irp 2, len 1, ",
      "[S] IRP_MN_QUERY_DEVICE_RELATIONS(TargetDeviceRelation), irp 3",
      "[S] IRP_MN_QUERY_DEVICE_RELATIONS(bad getDeviceRelationStr() argument), irp 4",
      "[S] IRP_MN_QUERY_DEVICE_TEXT(DeviceTextDescription, LCID 1033), irp 5: 'Test Gadget'",
      "[S] IRP_MN_QUERY_INTERFACE(USB_BUS_INTERFACE_USBDI_GUID), Version 1, Size 72, irp 6",
      "[S] IRP_MN_QUERY_CAPABILITIES, irp 7",
      "[S] IRP_MN_QUERY_BUS_INFORMATION, irp 8",
      "[S] Unknown IRP_MN_???, 0x18, irp 9",
      "[S] IRP_MN_STOP_DEVICE is not supported, irp 10",
      "[S] IRP_MN_EJECT, irp 11",
      "[S] IRP_MN_SET_LOCK(1), irp 12",
      "[S] USB_GET_BUS_INFO(NotificationType 5, TotalBandwidth 500 Mbit/s, ConsumedBandwidth 0 "
      "Mbit/s, ControllerNameLength 40), irp 20",
      "[S] USB_GET_CONTROLLER_NAME(EHCI Host Controller), irp 21",
      "[S] USB_GET_TOPOLOGY_ADDRESS(PciBusNumber 0, PciDeviceNumber 0, PciFunctionNumber 0, "
      "RootHubPortNumber 3, HubPortNumber[2.1]), irp 22",
      "[S] IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, irp 23",
      "[S] USB_GET_DEVICE_HANDLE is not supported, irp 24",
      "[S] GetUSBDIVersion: USBDI_Version 1536, Supported_USB_Version 512, HcdCapabilities 0, "
      "irp 25",
      "[S] IsDeviceHighSpeed => 1, high speed => USB_DEVICE_SPEED(2), irp 26",
      "[S] QueryControllerType: HcdiOptionFlags 707, PciVendorId 7531, PciDeviceId 2, PciClass "
      "12, PciSubClass 3, PciRevisionId 1, PciProgIf 32, irp 27",
      "[S] SubmitIsoOutUrb: not implemented in WinAPI, irp 28",
      "[S] EnumLogEntry: not supported in WinAPI, irp 29",
      "[S] QueryBusInformation(Level 1, BufferLength 52, ActualLength 52) -> TotalBandwidth 500 "
      "Mbit/s, ConsumedBandwidth 0 Mbit/s, ControllerName 'EHCI Host Controller'(len 40), buf "
      "100, irp 30",
      "[S] QueryBusInformation(Level 0, BufferLength 0, ActualLength 0): buffer too small or "
      "wrong level; buf 48, hdr 48, irp 31",
      "[S] InterfaceReference, irp 32",
      "[S] FI_IsochOutTimer: timeout 0, irp 33",
  };
  // Looks for each line anywhere in the log, so the order is not checked, and carries on after a
  // miss so that every missing line is reported.
  for (const char* line : lines) EXPECT_TRUE(log.Contains(line)) << line;
  if (HasFailure()) {
    for (const auto& written : log.Lines()) std::printf("%s\n", written.c_str());
  }
}

TEST(ServerTrace, HubDescriptorText) {
  auto& log = EngineLogCapture::Get();
  log.Clear();
  ServerLink link;
  // The method is called directly on the server and not through the link, so there is no reply to
  // wait for before reading the log.
  RecordingServer& server = link.server();
  // get_hub_descriptor() hands this descriptor out because hubError is still 0. The power and
  // current fields are not set here and are expected as 0 in the trace.
  server.hub.bDescriptorLength = 9;
  server.hub.bDescriptorType = 0x29;
  server.hub.bNumberOfPorts = 4;
  server.hub.wHubCharacteristics = 0;
  auto r = std::make_shared<WUNP_in>();
  r->Irp = 3;
  r->Data.resize(76);
  server.get_node_information(r);
  EXPECT_TRUE(log.Contains(
      "[S] USB_NODE_INFORMATION[UsbHub]: bDescriptorLength 9, bDescriptorType 0x29, "
      "bNumberOfPorts 4, wHubCharacteristics 0, bPowerOnToPowerGood 0, bHubControlCurrent 0, "
      "irp 3"));
}
