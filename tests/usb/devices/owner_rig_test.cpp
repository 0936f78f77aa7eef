// The USB transport as the owner of a shared device, end to end: the engine
// rig's sharing side serves the simulated device over real transports, the
// device leaves and comes back while the owner calls arrive from another
// thread (the test's, or the hot-plug watcher's own over a scripted udev).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/semaphore.h"
#include "core/settings_global.h"
#include "testing/engine_rig/engine_rig.h"
#include "testing/udev/scripted_udev.h"
#include "tests/support/transport_pairs.h"
#include "tests/usb/devices/transport_support.h"
#include "tests/usb/devices/watcher_fixture.h"
#include "usb/devices/notifications.h"

namespace corvane::testing::link {
namespace {

using tilo::testing::EngineRig;
using tilo::testing::RigLinkMode;
using UrbRequest = corvane::testing::UrbRequest;
namespace udevsim = corvane::testing::udev;

// The shared device as the watcher would hand it over: an id that a
// re-enumeration may change, at the rig's location.
class SharedDevice final : public BaseDevice {
 public:
  explicit SharedDevice(std::string id) : id_(std::move(id)) {}
  std::string GetDeviceID() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }
  void SetDeviceID(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = id;
  }
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return "1-2"; }

 private:
  std::mutex mutex_;
  std::string id_;
};

constexpr const char* kId = "USB/VID_1209&PID_0c0d&REV_0100&SN_SIM0001";

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

// Bulk OUT then IN through the device's loopback; the IN bytes must be the
// OUT bytes.
void ExpectBulkRoundTrips(EngineRig& rig, unsigned seed) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{512}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    UrbRequest out = rig.urb(0x01, 3);
    out.out = Pattern(n, seed + static_cast<unsigned>(n));
    const auto sent = rig.run(out, kWait);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 0);
    EXPECT_EQ(sent->actual, static_cast<std::int32_t>(n));
    UrbRequest in = rig.urb(0x81, 3);
    in.in_length = static_cast<std::int32_t>(n);
    const auto got = rig.run(in, kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->in, out.out);
  }
}

int LogCount(const std::string& needle) {
  int count = 0;
  for (const auto& line : Log().Lines()) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// Waits (bounded) until the store holds nothing.
bool Drains(const SentPackets& store) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!store.Empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Mode {
  const char* name;
  RigLinkMode link;
  bool keepdev;
};
constexpr Mode kModes[] = {{"socketpair", RigLinkMode::kSocketPair, false},
                           {"socketpair keep-device", RigLinkMode::kSocketPair, true},
                           {"tls keep-device", RigLinkMode::kTls, true}};

EngineRig::Options RigOptions(const Mode& mode, std::shared_ptr<BaseDevice> device) {
  EngineRig::Options options;
  options.link = mode.link;
  if (mode.link == RigLinkMode::kTls) {
    const auto [attaching, sharing] = NodeTlsContexts();
    options.tls = {attaching, sharing};
  }
  options.keepdev = mode.keepdev;
  options.sharedDevice = std::move(device);
  return options;
}

// Unplugged and back before the wait ends: one reset reaches the attaching
// side, which plugs its virtual device in again; the kernel enumerates it
// anew and data flows as before. A return under another id gets the old id
// back, with a warning.
TEST(OwnerRig, ADeviceBackInTimeIsResetOnceAndWorksAgain) {
  for (const Mode& mode : kModes) {
    for (const bool otherId : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (otherId ? ", another id" : ""));
      Log().Clear();
      auto device = std::make_shared<SharedDevice>(kId);
      EngineRig rig(RigOptions(mode, device));
      ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", 10));
      std::string why;
      ASSERT_TRUE(rig.start(&why)) << why;
      ExpectBulkRoundTrips(rig, 1);
      auto sharing = rig.link()->sharingEnd();
      ASSERT_EQ(rig.link()->launches(), 1);
      const std::size_t portRequests = rig.controller().portRequestCount();

      std::atomic<int> timedOut{0};
      rig.unplugDevice();
      std::thread([&] { sharing->DeviceWasDetached([&] { ++timedOut; }); }).join();
      if (otherId) device->SetDeviceID("USB/VID_1209&PID_0c0d&REV_0100&SN_OTHER");
      rig.replugDevice(5);
      bool notClaimed = true;
      std::thread([&] { sharing->DeviceWasAttached(notClaimed); }).join();
      EXPECT_FALSE(notClaimed);
      EXPECT_EQ(device->GetDeviceID(), kId);
      EXPECT_EQ(LogCount("Updating ID of device '1-2'"), otherId ? 1 : 0);

      // The virtual device left its port and came back (port requests both
      // times), and the kernel enumerated it again.
      ASSERT_TRUE(rig.link()->waitLaunches(2, kWait));
      EXPECT_GE(rig.controller().portRequestCount(), portRequests + 2);
      ASSERT_TRUE(rig.controller().waitEnumerations(EngineRig::kPort, 1, kWait))
          << rig.controller().enumerationError(EngineRig::kPort);
      ExpectBulkRoundTrips(rig, 2);
      EXPECT_EQ(LogCount("Got RESET packet"), 1);
      EXPECT_EQ(rig.link()->launches(), 2);
      if (mode.keepdev) {
        // Every packet the sharing side wrote, the reset among them, was
        // numbered: the attaching side saw one unbroken run from 1.
        EXPECT_TRUE(Drains(sharing->Sent()));
        const auto ranges = rig.link()->attachingEnd()->Received().Ranges();
        ASSERT_EQ(ranges.size(), 1u) << rig.link()->attachingEnd()->Received().GetStat();
        EXPECT_EQ(ranges.front().first, 1u);
      }
      EXPECT_EQ(timedOut, 0);
      EXPECT_TRUE(rig.controller().takeViolations().empty());
    }
  }
}

// Away past "wait_device_timeout" (1 s in the rig root's configuration):
// the sharing side ends, then its caller hears of it; the attaching side
// ends with the link.
TEST(OwnerRig, ADeviceAwayTooLongEndsTheConnection) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Log().Clear();
    EngineRig rig(RigOptions(mode, std::make_shared<SharedDevice>(kId)));
    ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", 1));
    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why;
    auto sharing = rig.link()->sharingEnd();
    rig.unplugDevice();
    Core::Semaphore timedOut;
    std::atomic<bool> endedFirst{false};
    std::thread([&] {
      sharing->DeviceWasDetached([&] {
        endedFirst = LogCount("Started stage#1 of Server termination") > 0;
        timedOut.Signal();
      });
    }).join();
    ASSERT_TRUE(timedOut.Wait(10000));
    EXPECT_TRUE(endedFirst);
    EXPECT_TRUE(rig.link()->waitTerminations(2, kWait));
    EXPECT_TRUE(WaitLog("Virtual Device was removed."));
    EXPECT_EQ(LogCount("Got RESET packet"), 0);
    EXPECT_EQ(rig.link()->launches(), 1);
    rig.controller().takeViolations();
  }
}

// The same through the hot-plug watcher: a scripted udev plugs and unplugs
// the rig's simulated device, and the watcher makes the owner calls from
// its own thread.
class WatcherOwnerRig : public ::testing::Test {
 protected:
  WatcherOwnerRig() : rig_(RigOptions(kModes[1], nullptr)), udev_(rig_.root(), &rig_.kernel()) {}

  void SetUp() override {
    Log().Clear();
    udev_.install();
    USB::Notifications::Timings timings;
    timings.firstReportMs = 100;
    timings.reportDelayMs = 300;
    timings.nonHubPauseMs = 1;
    USB::Notifications::SetTimings(timings);
  }
  void TearDown() override { USB::Notifications::StopForTests(); }

  // The rig's device at "1-2", as the kernel numbers it now.
  static udevsim::Plug RigDevice(int devnum) {
    const corvane::testing::usb::SimOptions options;
    return {"1-2", udevsim::SimAttributes(options, 1, devnum), options, ""};
  }
  // Another device beside it.
  static udevsim::Plug OtherDevice() {
    const corvane::testing::usb::SimOptions options;
    udevsim::Plug plug{"1-1", udevsim::SimAttributes(options, 1, 2), options, ""};
    plug.attributes["serial"] = "OTHER";
    return plug;
  }

  // The watcher reports what is there; the rig shares its object of "1-2".
  void StartSharing(bool other) {
    udev_.plug(RigDevice(4), false);
    if (other) udev_.plug(OtherDevice(), false);
    USB::Notifications::Setup([this](const Devices& d) { reports_.Add(d); });
    ASSERT_TRUE(reports_.WaitFor(1));
    ASSERT_EQ(reports_.Last().size(), other ? 2u : 1u);
    shared_ = USB::Notifications::SnapshotForTests().at("1-2");
    sharedId_ = shared_->GetDeviceID();
    rig_.share(shared_);
    std::string why;
    ASSERT_TRUE(rig_.start(&why)) << why;
    ASSERT_EQ(shared_->owner.load(), rig_.link()->sharingEnd().get());
  }

  EngineRig rig_;
  udevsim::ScriptedUdev udev_;
  USB::test::Reports reports_;
  std::shared_ptr<BaseDevice> shared_;
  std::string sharedId_;
};

TEST_F(WatcherOwnerRig, UnplugAndReplugResetTheAttachingSideOnce) {
  ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", 10));
  StartSharing(false);
  ExpectBulkRoundTrips(rig_, 1);
  const std::size_t reports = reports_.Count();

  udev_.unplug("1-2");
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_TRUE(WaitLog("Scheduling sending RESET packet on next device appear."));
  udev_.plug(RigDevice(5));
  ASSERT_TRUE(udev_.waitDrained());

  ASSERT_TRUE(rig_.link()->waitLaunches(2, kWait));
  ASSERT_TRUE(rig_.controller().waitEnumerations(EngineRig::kPort, 1, kWait))
      << rig_.controller().enumerationError(EngineRig::kPort);
  ExpectBulkRoundTrips(rig_, 2);
  EXPECT_EQ(LogCount("Got RESET packet"), 1);
  EXPECT_EQ(rig_.link()->launches(), 2);
  // The watcher kept the shared object, and its report still lists it.
  EXPECT_EQ(USB::Notifications::SnapshotForTests().at("1-2"), shared_);
  ASSERT_TRUE(reports_.WaitFor(reports + 1));
  EXPECT_EQ(reports_.Last().at(sharedId_), shared_);
  EXPECT_EQ(LogCount("due to timeout"), 0);
  rig_.controller().takeViolations();
}

// Away too long: the transport ends and, through the completion it was
// handed, the device leaves the watcher's map and its next report, whether
// it was the only device or not.
class WatcherOwnerRigAway : public WatcherOwnerRig, public ::testing::WithParamInterface<bool> {};

TEST_P(WatcherOwnerRigAway, EndsTheTransportAndTheDeviceLeavesTheReport) {
  const bool other = GetParam();
  ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", 1));
  StartSharing(other);
  const std::size_t reports = reports_.Count();

  udev_.unplug("1-2");
  ASSERT_TRUE(udev_.waitDrained());
  // Kept while its owner waits for it.
  EXPECT_EQ(USB::Notifications::SnapshotForTests().at("1-2"), shared_);
  EXPECT_TRUE(rig_.link()->waitTerminations(2, kWait));
  ASSERT_TRUE(reports_.WaitFor(reports + 1));
  const Devices last = reports_.Last();
  EXPECT_FALSE(last.count(sharedId_));
  EXPECT_EQ(last.size(), other ? 1u : 0u);
  EXPECT_FALSE(USB::Notifications::SnapshotForTests().count("1-2"));
  EXPECT_EQ(shared_->owner.load(), nullptr);
  EXPECT_EQ(LogCount("Got RESET packet"), 0);
  rig_.controller().takeViolations();
}

INSTANTIATE_TEST_SUITE_P(Devices, WatcherOwnerRigAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BesideAnother" : "Alone";
                         });

}  // namespace
}  // namespace corvane::testing::link
