#pragma once

// The hot-plug watcher against the scripted udev, the fake usbfs and a sysfs
// fixture in a private root, with short delays.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/udev/scripted_udev.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "tests/support/capture_writer.h"
#include "tests/support/temp_root.h"
#include "usb/devices/notifications.h"

namespace corvane::USB::test {

namespace udevsim = corvane::testing::udev;
namespace sim = corvane::testing::usb;

inline corvane::testing::CaptureWriter& WatcherLog() {
  static auto* writer = [] {
    auto* w = new corvane::testing::CaptureWriter;
    Core::Logging::AddWriter(w, 5);
    Core::Logging::SetLevel(Core::Logging::kDebug, 5);
    return w;
  }();
  return *writer;
}

// The reports the watcher sent, in order.
class Reports {
 public:
  void Add(const Devices& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(devices);
    onLoop_.push_back(Notifications::GetWorkLoop()->OnThread());
    changed_.notify_all();
  }
  // Waits (bounded) until there are at least `count`.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reports_.size() >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  Devices Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.empty() ? Devices{} : reports_.back();
  }
  bool AllOnLoop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (bool on : onLoop_)
      if (!on) return false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Devices> reports_;
  std::vector<bool> onLoop_;
};

// Holds the "usb:notes" loop busy while it lives, so every report scheduled
// meanwhile waits; rescheduling cancels the waiting one, so once the gate
// opens only the last scheduled report runs, however slowly the events went.
class LoopGate {
 public:
  LoopGate() {
    Notifications::GetWorkLoop()->Perform([state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
    });
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->entered; });
  }
  ~LoopGate() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class WatcherTest : public ::testing::Test {
 protected:
  static constexpr int kDelayMs = 300;

  void SetUp() override {
    usbfs_.install();
    udev_.install();
    Notifications::Timings timings;
    timings.firstReportMs = 100;
    timings.reportDelayMs = kDelayMs;
    Notifications::SetTimings(timings);
    WatcherLog().Clear();
  }
  void TearDown() override { Notifications::StopForTests(); }

  void Start() {
    Notifications::Setup([this](const Devices& devices) { reports_.Add(devices); });
  }
  // Starts and waits for the first report.
  void StartQuiet() {
    Start();
    ASSERT_TRUE(reports_.WaitFor(1));
  }

  // A simulated device at bus 1.
  udevsim::Plug Device(const std::string& sysname, int devnum, const std::string& serial = "") {
    sim::SimOptions options;
    udevsim::Plug plug{sysname, udevsim::SimAttributes(options, 1, devnum), options, ""};
    plug.attributes["serial"] = serial.empty() ? "S-" + sysname : serial;
    return plug;
  }
  udevsim::Plug Hub(const std::string& sysname, int devnum) {
    sim::SimOptions options;
    options.hub = true;
    return {sysname, udevsim::SimAttributes(options, 1, devnum), options, ""};
  }
  static std::string IdOf(const std::string& sysname) {
    return "USB/VID_1209&PID_0c0d&REV_0100&SN_S-" + sysname;
  }
  // No further report arrives for a while after `count`.
  void ExpectNoReportAfter(std::size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDelayMs));
    EXPECT_EQ(reports_.Count(), count);
  }

  corvane::testing::TempRoot root_;
  sim::FakeHost host_;
  sim::FakeUsbfs usbfs_;
  udevsim::ScriptedUdev udev_{root_.Path(), &usbfs_};
  Reports reports_;
};

}  // namespace corvane::USB::test
