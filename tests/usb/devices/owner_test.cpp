/*
 * Checks how the watcher treats a device that has an owner, with a fake owner that counts the
 * calls and notes their threads. On a removal the watcher keeps the device in its map and hands
 * the owner a completion. Either the owner calls that, and the device leaves the map and the
 * reports, or the device returns and the owner is asked whether it handled the arrival. Each test
 * starts from one shared device and one report, so a further report is number 2.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "tests/usb/devices/watcher_fixture.h"

namespace corvane::USB::test {
namespace {

// Stands in for the USB transport that shares a device.
class FakeOwner final : public BaseDevice::Owner {
 public:
  void DeviceWasAttached(bool& handled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++attached_;
    attachThread_ = std::this_thread::get_id();
    // The answer goes back through the reference: true means that the owner dealt with the arrival
    // and the watcher sends no report.
    handled = handle_;
  }
  void DeviceWasDetached(std::function<void()> done) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++detached_;
      detachThread_ = std::this_thread::get_id();
      done_ = done;
    }
    // Called with the mutex released, since the completion runs the watcher's code and the mutex
    // is not recursive: a path back into this object would otherwise lock up.
    if (completeAtOnce_) done();
  }

  void handle(bool on) { handle_ = on; }
  void completeAtOnce(bool on) { completeAtOnce_ = on; }
  int attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }
  int detached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detached_;
  }
  std::thread::id detachThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detachThread_;
  }
  std::thread::id attachThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attachThread_;
  }
  std::function<void()> completion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  int attached_ = 0, detached_ = 0;
  std::thread::id attachThread_, detachThread_;
  std::function<void()> done_;
  // Set by the test's thread without the mutex and read on the watcher's, hence atomic.
  std::atomic<bool> handle_{false}, completeAtOnce_{false};
};

class OwnerTest : public WatcherTest {
 protected:
  // One shared device at 1-1, reported once.
  void StartShared() {
    udev_.plug(Device("1-1", 2), false);
    StartQuiet();
    ASSERT_EQ(reports_.Last().size(), 1u);
    shared_ = Notifications::SnapshotForTests().at("1-1");
    // Set on the very object the watcher's map holds, since the watcher finds the owner through
    // it.
    shared_->owner = &owner_;
  }
  void TearDown() override {
    WatcherTest::TearDown();
    // The owner is a plain pointer into this fixture, so it is cleared before owner_ is destroyed;
    // someone else may still hold the device.
    if (shared_) shared_->owner = nullptr;
  }

  FakeOwner owner_;
  std::shared_ptr<BaseDevice> shared_;
};

TEST_F(OwnerTest, UnplugTellsTheOwnerAndKeepsTheEntry) {
  StartShared();
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.detached(), 1);
  EXPECT_NE(owner_.detachThread(), std::this_thread::get_id());  // the event thread
  EXPECT_EQ(Notifications::SnapshotForTests().at("1-1"), shared_);
  // The device is still listed while its owner waits, so there is no change to report.
  ExpectNoReportAfter(1);
}

TEST_F(OwnerTest, CompletionRemovesEnumeratesAndReports) {
  StartShared();
  udev_.unplug("1-1");
  // Plugged silently so that its presence in the map proves that the completion enumerates and
  // does not merely erase 1-1.
  udev_.plug(Device("1-7", 8), false);  // present, but its event was never seen
  ASSERT_TRUE(udev_.waitDrained());
  const auto done = owner_.completion();
  ASSERT_TRUE(done);
  std::thread([done] { done(); }).join();  // from a thread of the owner's
  const Devices map = Notifications::SnapshotForTests();
  EXPECT_FALSE(map.count("1-1"));
  EXPECT_TRUE(map.count("1-7"));
  ASSERT_TRUE(reports_.WaitFor(2));
  EXPECT_EQ(reports_.Last().size(), 1u);
  EXPECT_TRUE(reports_.Last().count(IdOf("1-7")));
  done();  // a second call changes nothing
  ExpectNoReportAfter(2);
}

TEST_F(OwnerTest, LastDeviceLeavingIsReportedOnCompletion) {
  StartShared();
  // The completion then comes back into the watcher before its call to the owner has returned, so
  // the watcher must not hold a lock there that the completion needs.
  owner_.completeAtOnce(true);  // inside DeviceWasDetached, on the event thread
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.detached(), 1);
  EXPECT_TRUE(Notifications::SnapshotForTests().empty());
  ASSERT_TRUE(reports_.WaitFor(2));
  EXPECT_TRUE(reports_.Last().empty());
}

TEST_F(OwnerTest, ReplugGivesTheStoredObjectBack) {
  StartShared();
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  udev_.plug(Device("1-1", 9));  // back, with a new device number
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.attached(), 1);
  EXPECT_NE(owner_.attachThread(), std::this_thread::get_id());
  EXPECT_EQ(Notifications::SnapshotForTests().at("1-1"), shared_);
  ASSERT_TRUE(reports_.WaitFor(2));
  // The owner did not claim the arrival, so a report follows. It must carry the old object, to
  // which the owner is tied, not a new one for the new device number.
  EXPECT_EQ(reports_.Last().at(IdOf("1-1")), shared_);
}

TEST_F(OwnerTest, HandledArrivalLeavesTheMapAndSendsNoReport) {
  StartShared();
  owner_.handle(true);
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  udev_.plug(Device("1-1", 9));
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.attached(), 1);
  EXPECT_EQ(Notifications::SnapshotForTests().at("1-1"), shared_);
  ExpectNoReportAfter(1);
}

TEST_F(OwnerTest, OverflowHidingTheRemovalStillTellsTheOwner) {
  StartShared();
  // The hold keeps the removal queued until the overflow discards it. Only the enumeration that
  // follows can notice that 1-1 is gone, and it has to tell the owner as the event would have.
  udev_.hold();
  udev_.unplug("1-1");
  udev_.overflow();
  udev_.release();
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.detached(), 1);
  EXPECT_EQ(Notifications::SnapshotForTests().at("1-1"), shared_);
}

// The same absence is noticed three times, by the event, by an enumeration and by a second
// "remove", yet counts as one detach. Only an arrival in between makes the next removal a new one,
// which brings the count to 2.
TEST_F(OwnerTest, OwnerIsToldOfOneDetachOnce) {
  StartShared();
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  udev_.overflow();  // the enumeration after it misses the device again
  ASSERT_TRUE(udev_.waitDrained());
  udev_.queue({"remove", "", "1-1", ""});
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.detached(), 1);
  // Back and gone again: a new detach.
  udev_.plug(Device("1-1", 9));
  ASSERT_TRUE(udev_.waitDrained());
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(owner_.attached(), 1);
  EXPECT_EQ(owner_.detached(), 2);
}

}  // namespace
}  // namespace corvane::USB::test
