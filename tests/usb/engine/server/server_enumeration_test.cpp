// A Windows-style enumeration of the simulated device purely through IRP
// records on the loopback link, served by the usbfs back end: every answer is
// checked against what the device and its sysfs facts hold.
#include "tests/usb/engine/linux_server/linux_server_harness.h"
#include "usb/engine/server/pnp.h"

namespace corvane::testing::usb {
namespace {

constexpr std::uint16_t kGetDescriptorFromDevice = 0x0B;
constexpr std::uint16_t kGetStatusFromDevice = 0x13;
constexpr std::uint16_t kVendorDevice = 0x17;

// Gives each character a zero high byte, so the result is right for ASCII only. A '\0' in the
// input becomes two zero bytes, which is how the expected string lists get their terminators.
Bytes utf16(const std::string& ascii) {
  Bytes out;
  for (const char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// Adds builders for PnP, internal IOCTL and bus-interface records to the harness. They only
// prepare a record; the test hands it to request() and may still edit it before that.
class EnumerationTest : public LinuxServerTest {
 protected:
  // Slot 0 selects the kind of ID in an ID query. Slot 2 holds the language in a text query, or
  // size and version in an interface query.
  RecordPtr pnp(std::uint32_t irp, std::uint8_t minor, std::uint32_t p0 = 0,
                std::uint32_t p2 = 0, const Bytes& data = {}) {
    auto r = record(irp, WUNP_common::kMajorPnp, data);
    r->MinorFunction = minor;
    r->Parameters[0] = p0;
    r->Parameters[2] = p2;
    return r;
  }
  RecordPtr internalIoctl(std::uint32_t irp, unsigned function, const Bytes& data) {
    auto r = record(irp, WUNP_common::kMajorInternalDeviceControl, data);
    // Device type 0x22 goes in the upper half, the function from bit 2 and the method 3 in the low
    // bits. Function 4 gives 0x220000 | 0x10 | 3 = 0x220013.
    r->setIoControlCode((0x22u << 16) | (function << 2) | 3);
    return r;
  }
  RecordPtr busCall(std::uint32_t irp, unsigned index, std::size_t extra = 0) {
    Bytes data(48 + extra, 0);
    tilo::le::put32(data.data(), 0, index);
    return record(irp, WUNP_common::kMajorBusInterface, data);
  }
};

TEST_F(EnumerationTest, ScriptedEnumerationOfTheSimulatedDevice) {
  start();  // IRP_MN_START_DEVICE opens the device
  const SimDevice sim(device);

  // Identifiers, text and capabilities come from the sysfs facts.
  Answer a = request(pnp(2, 0x13, 0));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(a.data, utf16(std::string("USB\\Vid_1209&Pid_0c0d") + '\0'));
  // ID kinds 1 and 2 are lists, closed by an extra NUL after that of the last string. Kinds 0 and
  // 3 are single strings with one NUL.
  a = request(pnp(3, 0x13, 1));
  EXPECT_EQ(a.data, utf16(std::string("USB\\Vid_1209&Pid_0c0d&Rev_0100") + '\0' +
                          "USB\\Vid_1209&Pid_0c0d" + '\0' + '\0'));
  a = request(pnp(4, 0x13, 2));
  EXPECT_EQ(a.data, utf16(std::string("USB\\DevClass_00&SubClass_00&Prot_00") + '\0' +
                          "USB\\DevClass_00&SubClass_00" + '\0' + "USB\\DevClass_00" + '\0' +
                          "USB\\COMPOSITE" + '\0' + '\0'))
      << "two interfaces make a composite device";
  a = request(pnp(5, 0x13, 3));
  EXPECT_EQ(a.data, utf16(std::string("SIM0001") + '\0'));
  a = request(pnp(6, 0x0C, 0, 0x409));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(a.data, utf16(std::string("Simulated") + '\0'));

  Bytes caps(64, 0);
  tilo::le::put16(caps.data(), 0, 64);
  tilo::le::put16(caps.data(), 2, 1);
  // Offsets 8 and 12 start as all ones, so the 1 read back from offset 8 must have been written by
  // the server.
  tilo::le::put32(caps.data(), 8, 0xFFFFFFFF);
  tilo::le::put32(caps.data(), 12, 0xFFFFFFFF);
  a = request(pnp(7, 0x09, 0, 0, caps));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(tilo::le::get32(a.data.data(), 4), 0x10u | 0x40u | 0x200u);
  EXPECT_EQ(tilo::le::get32(a.data.data(), 8), 1u);

  const Bytes guid(tilo::kUsbdiInterfaceGuid.begin(), tilo::kUsbdiInterfaceGuid.end());
  // The wanted size is in the low half and the version in the high half: 72 | 1 << 16 = 0x10048.
  // Both return in the first four bytes of the answer.
  a = request(pnp(8, 0x08, 0, 72 | (1u << 16), guid));
  EXPECT_EQ(a.status(), 0u);
  ASSERT_EQ(a.data.size(), 72u);
  EXPECT_EQ(tilo::le::get16(a.data.data(), 0), 72u);
  EXPECT_EQ(tilo::le::get16(a.data.data(), 2), 1u);

  // Descriptors from the device itself.
  a = request(urbRecord(10, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_DEVICE, 0, 18))));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.transfer(), Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));
  // Nine bytes cover just the configuration header. The next request takes the full length,
  // including the interface and endpoint descriptors.
  a = request(urbRecord(11, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_CONFIG, 0, 9))));
  EXPECT_EQ(a.transfer(), Bytes(sim.configDescriptor().begin(), sim.configDescriptor().begin() + 9));
  a = request(urbRecord(12, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_CONFIG, 0,
                                                        sim.configDescriptor().size()))));
  EXPECT_EQ(a.transfer(), sim.configDescriptor());
  // The 255 is an upper limit. String 0 returns four bytes: a two-byte header and the language ID
  // 0x0409.
  a = request(urbRecord(13, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_STRING, 0, 255))));
  EXPECT_EQ(a.transfer(), (Bytes{4, USB_DT_STRING, 0x09, 0x04}));
  a = request(urbRecord(14, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_STRING, 2, 255, 0x409))));
  // Two header bytes and 18 characters of two bytes make a length byte of 38.
  Bytes product{2 + 2 * 18, USB_DT_STRING};
  const Bytes text = utf16("Simulated Loopback");
  product.insert(product.end(), text.begin(), text.end());
  EXPECT_EQ(a.transfer(), product);

  // Configuration, a vendor echo out and back, status.
  const Answer config = selectConfiguration(20);
  ASSERT_EQ(config.urbStatus(), 0u);
  EXPECT_EQ(config.status(), 0u);
  // The handle sits in the last 8 bytes of the 40-byte x64 header, just before the interface
  // records. The interface change further down needs it.
  const std::uint64_t configHandle = tilo::le::get64(config.data.data(), 32);
  EXPECT_NE(configHandle, 0u);

  const Bytes message{0xC0, 0xFF, 0xEE};
  a = request(urbRecord(21, controlUrb(vendorSpec(kVendorDevice, false, kVendorEcho, 3), message)));
  EXPECT_EQ(a.urbStatus(), 0u);
  // This must follow the write above, which gave the device its three bytes. The request allows
  // 16, so the transfer length has to shrink to 3.
  a = request(urbRecord(22, controlUrb(vendorSpec(kVendorDevice, true, kVendorEcho, 16))));
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.transferLength(), 3u);
  EXPECT_EQ(a.transfer(), message);
  // The 0xEE filling makes sure that the zeros in the answer were really written.
  a = request(urbRecord(23, controlUrb(descriptorSpec(kGetStatusFromDevice, 0, 0, 2), {0xEE, 0xEE})));
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.transfer(), (Bytes{0, 0}));

  // Interface 1 to its isochronous alternate setting.
  Bytes select = SelectInterface({1, 1, {{}, {}}}, configHandle, true);
  a = request(urbRecord(24, select));
  ASSERT_EQ(a.urbStatus(), 0u);
  // The interface record starts at 32 and its pipes 24 bytes later, each 24 bytes long. Byte 2 of
  // a pipe is the endpoint address: OUT 2 at offset 58, IN 2 at offset 82.
  EXPECT_EQ(a.data[32 + 24 + 2], 0x02);
  EXPECT_EQ(a.data[32 + 48 + 2], 0x82);

  // The hub's view: port status, topology, bus facts.
  a = request(internalIoctl(30, 4, Bytes(4, 0xFF)));
  EXPECT_EQ(a.status(), 0u);
  a = request(internalIoctl(31, 271, Bytes(32, 0xAA)));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(tilo::le::get16(a.data.data(), 16), 2u) << "root hub port of 1-2";
  EXPECT_EQ(Bytes(a.data.begin() + 18, a.data.end()), Bytes(14, 0));
  a = request(internalIoctl(32, 265, {}));
  EXPECT_EQ(a.data, utf16(std::string("Root Hub") + '\0'));

  // Calls through the bus interface.
  a = request(busCall(40, 3));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(tilo::le::get32(a.data.data(), 4), 0x600u);
  a = request(busCall(41, 7));
  EXPECT_EQ(tilo::le::get32(a.data.data(), 4), 1u) << "480 Mbit/s is high speed";
  EXPECT_EQ(tilo::le::get32(a.data.data(), 8), 2u);
  auto info = busCall(42, 6, 8);
  // The length at offset 12 has to match the 8 bytes added after the 48-byte block, where the
  // answer is placed.
  tilo::le::put32(info->Data.data(), 12, 8);
  a = request(info);
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(tilo::le::get32(a.data.data(), 48), 500000u);
  a = request(busCall(43, 4));
  EXPECT_EQ(a.status(), 0u) << "bus time from the back end";
  a = request(busCall(44, 10));
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(a.data[12], 0x0C);
  EXPECT_EQ(a.data[13], 0x03);
}

}  // namespace
}  // namespace corvane::testing::usb
