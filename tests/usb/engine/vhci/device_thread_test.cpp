#include "usb/engine/vhci/device_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "testing/vhci/stand_in_controller.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/vhci/test_transport.h"
#include "usb/engine/vhci/driver.h"

namespace {

using corvane::USB::Driver;
using corvane::testing::Enumeration;
using corvane::testing::StandInController;
using corvane::testing::TestTransport;
using corvane::testing::UrbRequest;
using namespace std::chrono_literals;
namespace wire = vhci::wire;

// Upper bound for waits that should succeed, so a passing run rarely comes near it. Checks that
// something has not happened pass 0ms instead.
constexpr auto kWait = 5s;
// Low, full, high and wireless speed devices appear on bus 3, super speed and super speed plus
// ones on bus 4.
constexpr int kBus = 3;
constexpr int kBus2 = 4;

// A completion that counts its calls and keeps the last result.
struct Done {
  // The counters are shared, so copies of a Done and every completion made from it update the same
  // values. A completion may therefore outlive its Done, as with plug's default argument. The
  // initial -1 tells "not called" from the success value 0.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<int> result = std::make_shared<int>(-1);
  Driver::Completion fn() {
    return [c = calls, r = result](int value) {
      ++*c;
      *r = value;
    };
  }
};

class VhciController : public ::testing::Test {
 protected:
  VhciController() { previous_ = vhci::setControllerDevice(&ctl_); }

  // The order matters: devices go first, then the driver stops, and only then is the previous
  // controller device put back, so the driver is stopped while ctl_ is still installed. Violations
  // are read last so that those caused by teardown count too.
  ~VhciController() override {
    for (unsigned id : created_) Driver::RemoveVirtualDevice(id, {});
    Driver::Shutdown();
    vhci::setControllerDevice(previous_);
    EXPECT_TRUE(ctl_.violations().empty()) << ::testing::PrintToString(ctl_.violations());
  }

  void start() {
    ASSERT_EQ(Driver::Startup(), 0);
    ASSERT_TRUE(Driver::Started());
  }

  // A transport and its virtual device; the port the device got, or 0.
  TestTransport& plug(unsigned id, int speed, Done done = {}) {
    transports_.push_back(std::make_unique<TestTransport>(id));
    // The id is noted even if creation is then refused. Teardown may remove it all the same, since
    // removing an id without a device is ignored.
    created_.push_back(id);
    // A true return does not mean that the device got a port: refusals such as EBUSY, EIO or
    // ENODEV arrive through the completion. It has run exactly once by the time the call returns,
    // so callers can read the result without waiting.
    EXPECT_TRUE(Driver::CreateVirtualDevice(id, speed, done.fn()));
    EXPECT_EQ(*done.calls, 1);
    return *transports_.back();
  }

  // Takes the id off created_ so that teardown does not remove it again. The transport stays in
  // transports_ until the fixture goes, so a URB it still holds can be finished later.
  void unplug(unsigned id, Done done = {}) {
    Driver::RemoveVirtualDevice(id, done.fn());
    std::erase(created_, id);
  }

  // Items are handled in order: once a URB for no device comes back, every
  // item queued before it has been handled.
  void drain() {
    UrbRequest r;
    r.busnum = 999;
    r.devadr = 99;
    const auto result = ctl_.await(ctl_.submit(r), kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, -ECONNRESET);
  }

  // Whether `expected` was among the port requests sent after the first
  // `count` (the event thread's own requests interleave).
  bool sentSince(std::size_t count, const wire::PortStatus& expected) {
    // Take the count before the action under test; otherwise a request sent by an earlier step
    // could match.
    for (const auto& request : ctl_.portRequestsSince(count))
      if (request == expected) return true;
    return false;
  }

  // Reads the port's bus and address at the time of the call, so the device must be enumerated,
  // and a request built before a reset carries the old address. Bit 0x80 of the endpoint marks IN;
  // callers then set in_length for IN or out for OUT.
  UrbRequest bulk(int port, std::uint8_t ep) {
    UrbRequest r;
    r.busnum = ctl_.bus(port);
    r.devadr = ctl_.address(port);
    r.epadr = ep;
    r.type = 3;
    return r;
  }

  // Declared first and so destroyed last: the controller outlives the transports.
  StandInController ctl_;
  vhci::ControllerDevice* previous_ = nullptr;
  std::vector<std::unique_ptr<TestTransport>> transports_;  // outlive the devices
  std::vector<unsigned> created_;
};

TEST(VhciDriver, StartupWithoutTheDeviceFailsWithItsErrno) {
  corvane::testing::TempRoot root;  // no dev/tilousb in it
  EXPECT_EQ(Driver::Startup(), ENOENT);
  EXPECT_FALSE(Driver::Started());
  // A failed start leaves no trace: the second attempt fails with the same errno instead of
  // passing as already started.
  EXPECT_EQ(Driver::Startup(), ENOENT);
  EXPECT_FALSE(Driver::Started());
  Driver::Shutdown();
}

// Inside this test Driver means the COM one. Its Startup returns 0 although Started stays false,
// and its completions are never called, whereas the USB driver answers each creation once.
TEST(VhciDriver, SerialFacadeIsUnavailable) {
  using corvane::COM::Driver;
  Done done;
  EXPECT_EQ(Driver::Startup(), 0);
  EXPECT_FALSE(Driver::Started());
  EXPECT_EQ(Driver::CreateVirtualDevice(1, 3, done.fn()), 0);
  EXPECT_EQ(Driver::RemoveVirtualDevice(1, done.fn()), 0);
  EXPECT_EQ(Driver::ClaimPhysicalDevice("1-1"), 0);
  EXPECT_EQ(Driver::ReleasePhysicalDevice("1-1"), 0);
  EXPECT_EQ(Driver::PhysicalDeviceWasClaimed("1-1"), 0);
  Driver::Shutdown();
  EXPECT_EQ(*done.calls, 0);
}

TEST_F(VhciController, RegistersFifteenPortsAndStartsOnce) {
  start();
  const auto reg = ctl_.registration();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->port_count, 15);
  // Starting a running driver succeeds without opening the device again, so the open count stays
  // 1. Only a Shutdown in between leads to a second open and a fresh registration.
  EXPECT_EQ(Driver::Startup(), 0);
  EXPECT_EQ(ctl_.opens(), 1);
  drain();  // the power-on items of all ports are handled without a port request
  EXPECT_TRUE(ctl_.portRequests().empty());

  Driver::Shutdown();
  EXPECT_FALSE(Driver::Started());
  EXPECT_FALSE(ctl_.isOpen());
  start();
  EXPECT_EQ(ctl_.opens(), 2);
  EXPECT_TRUE(ctl_.registration().has_value());
}

TEST_F(VhciController, EnumeratesAndRoutesUrbsByBusAndAddress) {
  start();
  TestTransport& net = plug(0x101, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait)) << ctl_.enumerationError(1);
  const auto requests = ctl_.portRequests();
  ASSERT_GE(requests.size(), 2u);
  // The fields are port status, change bits, port index and flags. In the status, 0x0001 is
  // connected and 0x0400 high speed, giving 0x0401; change bit 0x0001 reports the connection.
  // After the reset, status 0x0002 is enabled and change bit 0x0010 says that the reset has ended.
  EXPECT_EQ(requests[0], (wire::PortStatus{0x0401, 0x0001, 1, 0}));  // connect, high speed
  EXPECT_EQ(requests[1], (wire::PortStatus{0x0002, 0x0010, 1, 0}));  // reset done, enabled
  EXPECT_EQ(ctl_.bus(1), kBus);
  EXPECT_EQ(ctl_.address(1), 1);
  // SET_ADDRESS never reaches the link; the other requests of enumeration do.
  const std::vector<std::pair<std::uint8_t, std::uint16_t>> control{
      {6, 0x0100}, {6, 0x0100}, {6, 0x0200}, {6, 0x0200}, {9, 1}};
  // Each pair is bRequest and wValue: two reads of the device descriptor (0x0100), two of the
  // configuration descriptor (0x0200), then SET_CONFIGURATION with value 1.
  EXPECT_EQ(net.controlSeen(), control);

  // IN data travel back into the kernel's buffer.
  UrbRequest in = bulk(1, 0x81);
  // The buffer has room for 512 bytes but the link delivers 100. The result must hold exactly
  // those 100, without padding up to the buffer size.
  in.in_length = 512;
  const std::uint64_t inHandle = ctl_.submit(in);
  auto held = net.nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->urb.handle, inHandle);
  const std::vector<std::uint8_t> payload(100, 0x5A);
  TestTransport::finish(*held, vhci::urb::success, payload);
  auto result = ctl_.await(inHandle, kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->in, payload);

  // OUT data are fetched from the kernel before the link sees the URB.
  UrbRequest out = bulk(1, 0x02);
  out.out = {1, 2, 3, 4, 5};
  const std::uint64_t outHandle = ctl_.submit(out);
  held = net.nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(net.outData().back(), out.out);
  TestTransport::finish(*held, vhci::urb::stall);
  result = ctl_.await(outHandle, kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, -EPIPE);
}

TEST_F(VhciController, SpeedsChooseTheBusAndConnectFlags) {
  start();
  struct Case {
    int speed;
    wire::PortStatus connect;
    int bus;
  };
  // Devices stay plugged in, so the cases take ports 1 to 5 in turn and connect.index doubles as
  // the port number. Low speed adds 0x0200 to the connected bit, and the super speeds set flag 2;
  // full and wireless have neither.
  const Case cases[] = {
      {USB_SPEED_SUPER, {0x0001, 0x0001, 1, 2}, kBus2},
      {USB_SPEED_FULL, {0x0001, 0x0001, 2, 0}, kBus},
      {USB_SPEED_WIRELESS, {0x0001, 0x0001, 3, 0}, kBus},
      {USB_SPEED_LOW, {0x0201, 0x0001, 4, 0}, kBus},
      {USB_SPEED_SUPER_PLUS, {0x0001, 0x0001, 5, 2}, kBus2},
  };
  unsigned id = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const std::size_t before = ctl_.portRequestCount();
    plug(++id, c.speed);
    const auto requests = ctl_.portRequestsSince(before);
    ASSERT_FALSE(requests.empty());
    // Only the first new request is compared, because the event thread may already have added the
    // reset's request behind it.
    EXPECT_EQ(requests.front(), c.connect);
    ASSERT_TRUE(ctl_.waitEnumeration(c.connect.index, Enumeration::kDone, kWait))
        << ctl_.enumerationError(c.connect.index);
    EXPECT_EQ(ctl_.bus(c.connect.index), c.bus);
  }
  // Devices on both buses reach their own transports.
  UrbRequest r = bulk(1, 0x81);
  // Port 1 holds the super speed device, the first case, so this URB goes out on bus 4 and has to
  // arrive at transports_[0].
  r.in_length = 8;
  const std::uint64_t h = ctl_.submit(r);
  auto held = transports_[0]->nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->urb.handle, h);
  EXPECT_EQ(held->urb.busnum, kBus2);
  TestTransport::finish(*held, vhci::urb::success, {1});
  ASSERT_TRUE(ctl_.await(h, kWait).has_value());
}

TEST_F(VhciController, SetAddressAboveTheRangeStalls) {
  start();
  // USB addresses have seven bits and end at 127, so 200 is out of range. The driver answers
  // SET_ADDRESS itself with a stall, -EPIPE or -32, and request 5 must not show up at the
  // transport.
  ctl_.setNextAddress(200);
  TestTransport& net = plug(0x301, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kFailed, kWait));
  EXPECT_EQ(ctl_.enumerationError(1), "step 1 status -32");
  for (const auto& [request, value] : net.controlSeen()) EXPECT_NE(request, 5);
}

TEST_F(VhciController, UrbsForNoDeviceComeBackCanceled) {
  start();
  plug(0x401, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  // The second pair uses address 1, which the plugged device has on bus 3, but names bus 4. A
  // lookup by address alone would wrongly find that device.
  for (auto [bus, address] : {std::pair{kBus, 9}, std::pair{kBus2, 1}}) {
    UrbRequest r;
    r.busnum = static_cast<std::uint16_t>(bus);
    r.devadr = static_cast<std::uint8_t>(address);
    r.type = 3;
    r.epadr = 0x02;
    r.out = {7, 7};  // not fetched: the URB goes back before
    const auto result = ctl_.await(ctl_.submit(r), kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, -ECONNRESET);
  }
  // An IN URB comes back without bytes: its buffer was never filled.
  UrbRequest in;
  in.busnum = static_cast<std::uint16_t>(kBus);
  in.devadr = 9;
  in.type = 3;
  in.epadr = 0x81;
  in.in_length = 4096;
  const auto result = ctl_.await(ctl_.submit(in), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, -ECONNRESET);
  EXPECT_EQ(result->actual, 0);
  EXPECT_TRUE(result->in.empty());
}

TEST_F(VhciController, SixteenthDeviceIsRefused) {
  start();
  for (unsigned i = 1; i <= 15; ++i) plug(0x500 + i, USB_SPEED_FULL);
  for (int port = 1; port <= 15; ++port)
    ASSERT_TRUE(ctl_.waitEnumeration(port, Enumeration::kDone, kWait)) << port;
  Done sixteenth;
  // All 15 ports are taken, 0x501 to 0x50F, so the sixteenth id, 0x510, finds none and its
  // completion gets EBUSY.
  plug(0x510, USB_SPEED_FULL, sixteenth);
  EXPECT_EQ(*sixteenth.result, EBUSY);
  // A freed port takes the next device.
  Done removed;
  unplug(0x503, removed);
  EXPECT_EQ(*removed.calls, 1);
  EXPECT_EQ(*removed.result, 0);
  Done again;
  const std::size_t count = ctl_.portRequestCount();
  plug(0x511, USB_SPEED_FULL, again);
  EXPECT_EQ(*again.result, 0);
  // 0x503 was the third device and sat on port 3, so the newcomer must connect there, as index 3
  // shows.
  EXPECT_TRUE(sentSince(count, wire::PortStatus{0x0001, 0x0001, 3, 0}));
}

// A device that comes and goes for months leaves nothing of its
// enumerations behind in the controller.
TEST_F(VhciController, EnumerationsLeaveNoUrbsBehind) {
  start();
  for (unsigned id = 0x601; id <= 0x603; ++id) {
    plug(id, USB_SPEED_HIGH);
    // Every round waits on port 1 again because the removal before it freed that port.
    ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait)) << ctl_.enumerationError(1);
    Done removed;
    unplug(id, removed);
    EXPECT_EQ(*removed.result, 0);
  }
  EXPECT_EQ(ctl_.urbsHeld(), 0u);
}

TEST_F(VhciController, ACancelReachesOnlyTheTransportOfItsUrbsDevice) {
  start();
  TestTransport& a = plug(0x601, USB_SPEED_HIGH);
  TestTransport& b = plug(0x602, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(2, Enumeration::kDone, kWait));
  // From here on the transports finish a held URB as cancelled when its dequeue arrives, so the
  // test awaits results without finishing anything by hand.
  a.cancelHeldOnDequeue();
  b.cancelHeldOnDequeue();
  // Three URBs on each device, submitted in turns.
  std::vector<std::uint64_t> onA, onB;
  for (int i = 0; i < 3; ++i) {
    for (int port : {1, 2}) {
      UrbRequest r = bulk(port, 0x81);
      r.in_length = 64;
      (port == 1 ? onA : onB).push_back(ctl_.submit(r));
    }
  }
  // Each transport must hold its three URBs before the first cancel; otherwise a cancel could
  // overtake a URB on its way and never need a dequeue.
  ASSERT_TRUE(corvane::testing::Eventually([&] { return a.heldCount() == 3 && b.heldCount() == 3; }));
  // The first two of each are cancelled in turns; each comes back once,
  // cancelled, through its own device's transport only.
  for (int i = 0; i < 2; ++i) {
    ctl_.cancel(onA[i]);
    ctl_.cancel(onB[i]);
  }
  for (int i = 0; i < 2; ++i) {
    for (const std::uint64_t handle : {onA[i], onB[i]}) {
      const auto result = ctl_.await(handle, kWait);
      ASSERT_TRUE(result.has_value()) << handle;
      EXPECT_EQ(result->status, -ECONNRESET);
      EXPECT_EQ(result->actual, 0);
    }
  }
  // Flushes the queue so that a dequeue sent to the wrong transport would be on record before the
  // lists are compared.
  drain();
  EXPECT_EQ(a.dequeued(), (std::vector<std::uint64_t>{onA[0], onA[1]}));
  EXPECT_EQ(b.dequeued(), (std::vector<std::uint64_t>{onB[0], onB[1]}));
  EXPECT_EQ(a.heldCount(), 1u);
  EXPECT_EQ(b.heldCount(), 1u);
  // The last ones, the other way round.
  ctl_.cancel(onB[2]);
  ctl_.cancel(onA[2]);
  for (const std::uint64_t handle : {onB[2], onA[2]}) {
    const auto result = ctl_.await(handle, kWait);
    ASSERT_TRUE(result.has_value()) << handle;
    EXPECT_EQ(result->status, -ECONNRESET);
  }
  EXPECT_EQ(a.dequeued(), (std::vector<std::uint64_t>{onA[0], onA[1], onA[2]}));
  EXPECT_EQ(b.dequeued(), (std::vector<std::uint64_t>{onB[0], onB[1], onB[2]}));
}

// Each waiting thread is woken by its own URB's completion: one completed
// before it, or another thread's completing first, loses no result.
TEST_F(VhciController, EachAwaitingThreadGetsItsOwnUrbsResult) {
  start();
  TestTransport& a = plug(0x611, USB_SPEED_HIGH);
  TestTransport& b = plug(0x612, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(2, Enumeration::kDone, kWait));
  // Both completion orders are run: B's URB first, then A's first.
  for (const bool aFirst : {false, true}) {
    std::optional<corvane::testing::UrbResult> results[2];
    std::vector<std::thread> awaiting;
    for (int port : {1, 2}) {
      UrbRequest r = bulk(port, 0x81);
      r.in_length = 4;
      const std::uint64_t handle = ctl_.submit(r);
      // Each thread writes only its own slot, port 1 to results[0] and port 2 to results[1], and
      // the slots are read after the joins, so no lock is needed. port and handle are captured by
      // value because they end with the loop pass.
      awaiting.emplace_back([&, port, handle] { results[port - 1] = ctl_.await(handle, kWait); });
    }
    auto heldA = a.nextHeld(kWait);
    auto heldB = b.nextHeld(kWait);
    ASSERT_TRUE(heldA.has_value() && heldB.has_value());
    // The replies differ in both length and content, three bytes of 1 against four of 2, so
    // swapped results cannot pass.
    const std::vector<std::uint8_t> fromA{1, 1, 1}, fromB{2, 2, 2, 2};
    if (aFirst) TestTransport::finish(*heldA, vhci::urb::success, fromA);
    TestTransport::finish(*heldB, vhci::urb::success, fromB);
    if (!aFirst) TestTransport::finish(*heldA, vhci::urb::success, fromA);
    for (auto& t : awaiting) t.join();
    ASSERT_TRUE(results[0].has_value() && results[1].has_value()) << aFirst;
    EXPECT_EQ(results[0]->in, fromA);
    EXPECT_EQ(results[1]->in, fromB);
  }
}

TEST_F(VhciController, RemoveAndCreateAgainUnderTheSameId) {
  start();
  plug(0x701, USB_SPEED_HIGH);
  plug(0x702, USB_SPEED_HIGH);
  Done first;
  std::size_t count = ctl_.portRequestCount();
  unplug(0x701, first);
  EXPECT_EQ(*first.calls, 1);
  // Status 0 with change bit 0x0001 is a disconnect: the connection changed and nothing is
  // connected now.
  EXPECT_TRUE(sentSince(count, wire::PortStatus{0, 0x0001, 1, 0}));
  Done created;
  count = ctl_.portRequestCount();
  // Calls the driver directly because the transport made for 0x701 still exists; plug would build
  // a second one under the same id. With 0x702 on port 2, the device returns to the freed port 1.
  EXPECT_TRUE(Driver::CreateVirtualDevice(0x701, USB_SPEED_HIGH, created.fn()));
  created_.push_back(0x701);
  EXPECT_EQ(*created.result, 0);
  EXPECT_TRUE(sentSince(count, wire::PortStatus{0x0401, 0x0001, 1, 0}));
  Done second;
  count = ctl_.portRequestCount();
  unplug(0x701, second);
  EXPECT_EQ(*second.calls, 1);
  EXPECT_TRUE(sentSince(count, wire::PortStatus{0, 0x0001, 1, 0}));
  // An id without a device is ignored and its completion not called.
  Done unknown;
  unplug(0x701, unknown);
  EXPECT_EQ(*unknown.calls, 0);
}

// A device that left its port no longer counts as enumerated there; the
// next device on the same port is enumerated afresh and takes URBs.
TEST_F(VhciController, ARemovedDeviceLeavesItsPortAndTheNextOneEnumerates) {
  start();
  plug(0x901, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumerations(1, 1, kWait)) << ctl_.enumerationError(1);
  Done removed;
  unplug(0x901, removed);
  EXPECT_EQ(*removed.result, 0);
  // Removal sets the port's count back, so even one enumeration is no longer met. The later wait
  // for one can then be satisfied only by 0x902.
  EXPECT_FALSE(ctl_.waitEnumerations(1, 1, 0ms));
  plug(0x902, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumerations(1, 1, kWait)) << ctl_.enumerationError(1);
  UrbRequest r = bulk(1, 0x81);
  r.in_length = 2;
  const std::uint64_t h = ctl_.submit(r);
  auto held = transports_.back()->nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  TestTransport::finish(*held, vhci::urb::success, {7, 8});
  const auto done = ctl_.await(h, kWait);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->in, (std::vector<std::uint8_t>{7, 8}));
}

TEST_F(VhciController, ResetAndResumeAreCompleted) {
  start();
  plug(0x801, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  const std::uint8_t first = ctl_.address(1);

  ctl_.suspend(1);
  // Taken after the suspend and before the resume, so the wait below ends with a request that
  // followed the resume.
  const std::size_t before = ctl_.portRequestCount();
  ctl_.resume(1);
  ASSERT_TRUE(ctl_.waitPortRequests(before + 1, kWait));
  // Change bit 0x0004 reports that the suspend has ended.
  EXPECT_EQ(ctl_.portRequests().back(), (wire::PortStatus{0, 0x0004, 1, 0}));
  EXPECT_EQ(ctl_.resumed(1), 1);

  // A second reset goes back through address 0 to a new address.
  ctl_.resetAgain(1);
  // Unlike a removal, a reset keeps the count, so the second enumeration of the same device brings
  // it to 2.
  ASSERT_TRUE(ctl_.waitEnumerations(1, 2, kWait)) << ctl_.enumerationError(1);
  EXPECT_NE(ctl_.address(1), first);
  UrbRequest r = bulk(1, 0x81);
  r.in_length = 4;
  const std::uint64_t h = ctl_.submit(r);
  auto held = transports_[0]->nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  TestTransport::finish(*held, vhci::urb::success, {1, 2, 3, 4});
  ASSERT_TRUE(ctl_.await(h, kWait).has_value());
}

TEST_F(VhciController, PortItemsOutsideTheTableAreIgnored) {
  start();
  plug(0x901, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  const std::size_t before = ctl_.portRequestCount();
  // Resetting while connected would be completed for a port in the table.
  ctl_.reportPort({0x0113, 0, 0, 0});
  // The table covers ports 1 to 15: 0 and 16 are the nearest indexes outside it, and 255 is the
  // largest that fits a byte. None may lead to a port request, which the unchanged count after
  // drain shows.
  ctl_.reportPort({0x0113, 0, 16, 0});
  ctl_.reportPort({0x0113, 0, 255, 0});
  drain();
  EXPECT_EQ(ctl_.portRequestCount(), before);
}

TEST_F(VhciController, RefusedAndOrphanUrbsComeBackWithError) {
  start();
  TestTransport& net = plug(0xA01, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  // The transport's own code, -2, does not reach the kernel; the URB comes back as -EPROTO.
  net.refuseWith(-2);
  UrbRequest r = bulk(1, 0x81);
  r.in_length = 8;
  auto result = ctl_.await(ctl_.submit(r), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, -EPROTO);

  // A URB the kernel dropped before its data were fetched is let go.
  net.refuseWith(0);
  const std::size_t seen = net.outData().size();
  ctl_.dropNextDataFetch();
  r = bulk(1, 0x02);
  r.out = {1, 2, 3};
  // The result is not awaited, as the kernel has dropped this URB and expects no answer. drain
  // marks the point where the driver is done with it, and the transport must have seen no new OUT
  // data.
  ctl_.submit(r);
  drain();
  EXPECT_EQ(net.outData().size(), seen);
}

TEST_F(VhciController, IsochronousPacketsTravelBothWays) {
  start();
  TestTransport& net = plug(0xE01, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  UrbRequest r = bulk(1, 0x83);
  r.type = 0;
  r.interval = 1;
  // The packets lie back to back, at offsets 0, 192 and 384, and add up to the 512 byte buffer
  // checked below.
  r.iso_lengths = {192, 192, 128};
  const std::uint64_t h = ctl_.submit(r);
  auto held = net.nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  vhci::urb::type& u = held->urb;
  ASSERT_EQ(vhci::urb::iso_packet_count(u), 3u);
  EXPECT_EQ(u.buffer.size(), 512u);
  EXPECT_EQ(vhci::urb::get_iso_packet(u, 2), (vhci::urb::iso_packet{384, 128, 0, vhci::urb::pending}));
  vhci::urb::set_iso_packet(u, 0, {0, 192, 192, vhci::urb::success});
  // Packet 1 receives 10 of its 192 bytes and comes back as {10, -121}, where 121 is EREMOTEIO.
  // The CRC error in packet 2 becomes -84, EILSEQ.
  vhci::urb::set_iso_packet(u, 1, {192, 192, 10, vhci::urb::short_packet});
  vhci::urb::set_iso_packet(u, 2, {384, 128, 0, vhci::urb::crc});
  u.error_count = 1;
  TestTransport::finish(*held, vhci::urb::success, std::vector<std::uint8_t>(512, 0x11));
  const auto result = ctl_.await(h, kWait);
  ASSERT_TRUE(result.has_value());
  const std::vector<wire::IsoResultEntry> expected{{192, 0}, {10, -121}, {0, -84}};
  EXPECT_EQ(result->iso, expected);
  // The count is the 1 set on the URB, although two packets carry a nonzero status. Likewise
  // actual is the 512 bytes handed over, not the 202 that the packets add up to.
  EXPECT_EQ(result->error_count, 1);
  EXPECT_EQ(result->actual, 512);
}

// The stand-in reuses the storage of URBs handed over and of results given
// back: each transfer still carries its own bytes and lengths only, and a
// URB cancelled before leaves nothing behind for the next.
TEST_F(VhciController, ReusedStorageCarriesOnlyEachTransfersOwnBytes) {
  start();
  TestTransport& net = plug(0xE05, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. If no URB arrives,
  // nothing is finished and the caller's own ASSERT on the result reports it.
  auto run = [&](const UrbRequest& r, vhci::urb::status status,
                 const std::vector<std::uint8_t>& in) {
    const std::uint64_t h = ctl_.submit(r);
    auto held = net.nextHeld(kWait);
    EXPECT_TRUE(held.has_value());
    if (held) TestTransport::finish(*held, status, in);
    return ctl_.await(h, kWait);
  };

  UrbRequest large = bulk(1, 0x02);
  // The large transfer comes first so that any 0xAA left in reused storage would show up in the 3
  // byte one after it.
  large.out.assign(4096, 0xAA);
  ASSERT_TRUE(run(large, vhci::urb::success, {}).has_value());
  UrbRequest small = bulk(1, 0x02);
  small.out = {1, 2, 3};
  ASSERT_TRUE(run(small, vhci::urb::success, {}).has_value());
  EXPECT_EQ(net.outData().back(), small.out);

  UrbRequest in = bulk(1, 0x81);
  in.in_length = 512;
  auto first = run(in, vhci::urb::success, std::vector<std::uint8_t>(300, 0x5A));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->in.size(), 300u);
  // Hands the 300 byte result back for reuse; the next one must shrink to its own 7 bytes.
  ctl_.recycle(std::move(*first));
  const std::vector<std::uint8_t> seven{9, 8, 7, 6, 5, 4, 3};
  auto second = run(in, vhci::urb::success, seven);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->in, seven);
  EXPECT_EQ(second->actual, 7);

  // Cancelled once it was in user space: its node serves the next URB,
  // which is fetched and given back as any other.
  const std::uint64_t h = ctl_.submit(in);
  auto held = net.nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  ctl_.cancel(h);
  // Finishing the URB before the dequeue arrives would race with the cancel, so the test waits
  // until the transport has seen it.
  ASSERT_TRUE(net.waitDequeued(h, kWait));
  TestTransport::finish(*held, vhci::urb::canceled);
  ASSERT_EQ(ctl_.await(h, kWait)->status, -ECONNRESET);
  ASSERT_TRUE(run(small, vhci::urb::success, {}).has_value());
  EXPECT_EQ(net.outData().back(), small.out);
  auto after = run(in, vhci::urb::success, seven);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 0);
  EXPECT_EQ(after->in, seven);
}

// The stand-in refuses what a kernel would, and the URB stays unanswered.
TEST_F(VhciController, KernelRefusesMoreInBytesThanTheBuffer) {
  start();
  TestTransport& net = plug(0xE11, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  UrbRequest r = bulk(1, 0x81);
  r.in_length = 8;
  const std::uint64_t h = ctl_.submit(r);
  auto held = net.nextHeld(kWait);
  ASSERT_TRUE(held.has_value());
  // Grows the driver's copy to 9 bytes while the kernel's buffer stays at 8, so the give-back is
  // one byte too long.
  held->urb.buffer.resize(9);
  TestTransport::finish(*held, vhci::urb::success, std::vector<std::uint8_t>(9, 1));
  // The refused give-back leaves no result to wait for. Once the queue is drained it has been
  // tried, and a 0ms wait is enough to show that the URB is still unanswered.
  drain();
  EXPECT_FALSE(ctl_.await(h, 0ms).has_value());
  // Takes the expected violation off the list, which teardown requires to be empty.
  const auto violations = ctl_.takeViolations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "give-back of 9 bytes for a buffer of 8");
}

TEST_F(VhciController, OversizedUrbComesBackWithError) {
  start();
  TestTransport& net = plug(0xE21, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  UrbRequest r = bulk(1, 0x81);
  // One byte above the limit, so the driver must answer by itself. The transport is checked after
  // the result is in, when a URB passed on to it would already be held.
  r.in_length = vhci::urb::kMaxBufferLength + 1;
  const auto result = ctl_.await(ctl_.submit(r), kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, -EPROTO);
  EXPECT_EQ(result->actual, 0);
  EXPECT_FALSE(net.nextHeld(0ms).has_value());
}

TEST_F(VhciController, RefusedConnectFreesThePort) {
  start();
  // The refusal hits the first connect only. Its errno reaches the completion, and the port must
  // be given up: the next device connects on port 1, not 2.
  ctl_.refusePortState(EIO);
  Done refused;
  plug(0xD01, USB_SPEED_HIGH, refused);
  EXPECT_EQ(*refused.result, EIO);
  Done next;
  const std::size_t count = ctl_.portRequestCount();
  plug(0xD02, USB_SPEED_HIGH, next);
  EXPECT_EQ(*next.result, 0);
  EXPECT_TRUE(sentSince(count, wire::PortStatus{0x0401, 0x0001, 1, 0}));
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
}

TEST_F(VhciController, StopWithUrbsInFlightThenStartAgain) {
  start();
  TestTransport& net = plug(0xB01, USB_SPEED_HIGH);
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait));
  UrbRequest r = bulk(1, 0x81);
  r.in_length = 16;
  ctl_.submit(r);
  auto held = net.nextHeld(kWait);
  // The URB must be with the transport before the stop, so that its completion really comes from
  // outside a stopped driver.
  ASSERT_TRUE(held.has_value());
  Driver::Shutdown();
  EXPECT_FALSE(Driver::Started());
  // The link completes after the stop: no ioctl on a closed descriptor.
  TestTransport::finish(*held, vhci::urb::success, {1});
  start();
  EXPECT_EQ(ctl_.opens(), 2);
  // The devices are plugged in anew after a restart.
  unplug(0xB01);
  TestTransport& again = plug(0xB02, USB_SPEED_HIGH);
  (void)again;
  ASSERT_TRUE(ctl_.waitEnumeration(1, Enumeration::kDone, kWait)) << ctl_.enumerationError(1);
}

TEST_F(VhciController, DevicesCannotBePluggedIntoAStoppedController) {
  Done done;
  // Without start() the creation is still accepted as a call but completes with ENODEV. No device
  // is kept under the id, so the removal below never calls its completion.
  plug(0xF01, USB_SPEED_HIGH, done);
  EXPECT_EQ(*done.result, ENODEV);
  Done removed;
  unplug(0xF01, removed);
  EXPECT_EQ(*removed.calls, 0);
  EXPECT_TRUE(ctl_.portRequests().empty());
}

TEST_F(VhciController, RegistrationRefusedStillRuns) {
  ctl_.refuseRegistration(EIO);
  // start() requires Startup to return 0, so a refused registration does not stop the driver from
  // running. The failure shows later, when a device's connect request is answered with EINVAL.
  start();
  EXPECT_FALSE(ctl_.registration().has_value());
  // Port requests reach a controller that knows no ports: the kernel refuses.
  Done done;
  transports_.push_back(std::make_unique<TestTransport>(0xC01));
  Driver::CreateVirtualDevice(0xC01, USB_SPEED_HIGH, done.fn());
  EXPECT_EQ(*done.calls, 1);
  EXPECT_EQ(*done.result, EINVAL);
  created_.push_back(0xC01);
}

}  // namespace
