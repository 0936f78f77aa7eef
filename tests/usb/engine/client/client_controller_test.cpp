// The attaching side under the virtual host controller: the stand-in
// controller enumerates the model device of the scripted far side through
// the controller thread and the client, and the kernel's URBs travel the
// loopback link.
#include <gtest/gtest.h>

#include <cerrno>

#include "testing/vhci/stand_in_controller.h"
#include "tests/usb/engine/client/client_fixture.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/driver.h"

namespace tilo::testing {
namespace {

using corvane::USB::Driver;
using corvane::testing::Enumeration;
using corvane::testing::StandInController;
using corvane::testing::UrbRequest;

// Checks that a far-side device can be used through Driver and a controller, and that its URBs
// return with the right data or cancelled. plugIn starts Driver, launches near_ with a Client and
// creates the virtual device from the speed callback; tests then submit URBs through ctl_ and
// compare the results with what side_ scripted or received. The destructor takes this down in
// order: device, link, client, driver, and last the controller override.
class ClientUnderController : public ClientLink {
 protected:
  ClientUnderController() { previous_ = vhci::setControllerDevice(&ctl_); }
  ~ClientUnderController() override {
    if (plugged_) Driver::RemoveVirtualDevice(near_.getDeviceId(), {});
    if (client_) near_.terminate();
    client_.reset();
    Driver::Shutdown();
    vhci::setControllerDevice(previous_);
    // Checked after the shutdown, so that violations during teardown count too.
    EXPECT_TRUE(ctl_.violations().empty()) << ::testing::PrintToString(ctl_.violations());
  }

  // Starts the controller and the link; the device is plugged in with the
  // speed the start sequence found, as the transport does.
  void plugIn(const ScriptedDevice& device) {
    // The driver comes up before the launch, because the speed callback already creates a device
    // on it.
    ASSERT_EQ(Driver::Startup(), 0);
    model_ = device;
    answerWithModel();
    client_ = std::make_shared<Client>(&near_);
    // Starts at -1 so that a callback that has not run is not taken for success, which is 0.
    std::atomic<int> plugged{-1};
    ASSERT_EQ(near_.launch(client_, [&](usb_device_speed speed) {
      speed_ = speed;
      Driver::CreateVirtualDevice(near_.getDeviceId(), speed, [&](int r) { plugged = r; });
    }), 0);
    ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait)) << ctl_.enumerationError(1);
    ASSERT_EQ(plugged.load(), 0);
    plugged_ = true;
  }

  // Usable only after plugIn, since bus and address come from the enumerated device. Bit 7 of `ep`
  // is the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
  UrbRequest urb(std::uint8_t ep, std::uint8_t type) {
    UrbRequest r;
    r.busnum = ctl_.bus(1);
    r.devadr = ctl_.address(1);
    r.epadr = ep;
    r.type = type;
    return r;
  }

  StandInController ctl_;
  vhci::ControllerDevice* previous_ = nullptr;
  bool plugged_ = false;
  int speed_ = -1;
};

TEST_F(ClientUnderController, SuperSpeedDescriptorPlugsIntoTheSecondRootHub) {
  plugIn(makeScriptedDevice(0x0300));
  EXPECT_EQ(speed_, USB_SPEED_SUPER);
  EXPECT_EQ(ctl_.bus(1), 4);
  // The hub driver's SET_CONFIGURATION went out as a select URB with the
  // configuration it read before.
  bool selected = false;
  // The size is tested first, so both 16-bit reads stay inside the data.
  for (const auto& r : side_.received())
    if (r->Data.size() >= 160 && le::get16(r->Data.data(), 2) == 0 && le::get16(r->Data.data(), 0) == 160)
      selected = true;
  EXPECT_TRUE(selected);
}

TEST_F(ClientUnderController, KernelTransfersCarryTheDevicesBytes) {
  plugIn(makeScriptedDevice(0x0200));
  EXPECT_EQ(ctl_.bus(1), 3);

  UrbRequest in = urb(0x81, 3);
  in.in_length = 4096;
  auto result = ctl_.await(ctl_.submit(in), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0);
  ASSERT_EQ(result->in.size(), 4096u);
  for (std::size_t i = 0; i < result->in.size(); ++i) ASSERT_EQ(result->in[i], scriptedInByte(0x81, i));

  UrbRequest out = urb(0x02, 3);
  // The cast wraps modulo 256: i = 9 gives 279, stored as 23. As 31 is odd, the pattern repeats
  // only after 256 bytes.
  for (int i = 0; i < 3000; ++i) out.out.push_back(static_cast<std::uint8_t>(i * 31));
  result = ctl_.await(ctl_.submit(out), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->actual, 3000);
  EXPECT_EQ(side_.outData(0x02), out.out);

  UrbRequest control = urb(0, 2);
  // Bit 7 is set, so the data stage runs from device to host and in_length has to match wLength.
  control.bmRequestType = 0xC0;
  control.bRequest = 0x42;
  control.wLength = 20;
  control.in_length = 20;
  result = ctl_.await(ctl_.submit(control), kWait);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->in.size(), 20u);
  EXPECT_EQ(result->in[19], scriptedInByte(0, 19));

  UrbRequest iso = urb(0x84, 0);
  iso.iso_lengths = {64, 64, 64};
  iso.in_length = 192;
  result = ctl_.await(ctl_.submit(iso), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0);
  ASSERT_EQ(result->iso.size(), 3u);
  for (const auto& p : result->iso) EXPECT_EQ(p.actual_length, 64);
  ASSERT_GE(result->in.size(), 192u);
  // Three packets of 64 bytes fill offsets 0 to 191. Byte 64 opens the second packet and byte 191
  // closes the third, so a misplaced packet would show at these points.
  EXPECT_EQ(result->in[64], scriptedInByte(0x84, 64));
  EXPECT_EQ(result->in[191], scriptedInByte(0x84, 191));
}

TEST_F(ClientUnderController, KernelCancelAndShutdownGiveUrbsBackCancelled) {
  plugIn(makeScriptedDevice(0x0200));
  // Held only after plugIn, because enumeration needs its requests answered.
  holdRequests();
  UrbRequest in = urb(0x81, 3);
  in.in_length = 64;
  const std::uint64_t first = ctl_.submit(in);
  // Waits until the far side has the request, so that the cancel meets a transfer already under
  // way.
  ASSERT_TRUE(side_.next(kWait));
  ctl_.cancel(first);
  auto result = ctl_.await(first, kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, vhci::urb::to_errno(vhci::urb::canceled, false));
  const auto cancel = side_.next(kWait);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Cancel, 1u);

  const std::uint64_t a = ctl_.submit(in);
  const std::uint64_t b = ctl_.submit(in);
  ASSERT_TRUE(side_.next(kWait));
  ASSERT_TRUE(side_.next(kWait));
  // Both requests are out and unanswered, so terminate itself has to give them back. The
  // destructor calls it a second time, which it must tolerate.
  near_.terminate();
  for (const std::uint64_t h : {a, b}) {
    result = ctl_.await(h, kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, vhci::urb::to_errno(vhci::urb::canceled, false));
  }
}

}  // namespace
}  // namespace tilo::testing
