#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "usb/engine/usbfs/usbfs_host.h"

namespace corvane::testing::usb {

// Host facts for tests: a chosen kernel release (or none), the usual usbfs
// directory, pauses that return at once (and are counted), and a scripted
// list of removable block devices. Installing it makes the next proxy probe
// the kernel again; destruction restores the real host.
class FakeHost final : public tilo::usbfs::Host {
 public:
  explicit FakeHost(std::optional<std::string> release = "6.1.0");
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  void setRemovable(std::optional<std::vector<std::string>> syspaths) { removable_ = syspaths; }
  int sleeps() const { return sleeps_.load(); }

  std::optional<std::string> kernelRelease() override { return release_; }
  std::string usbDirectory() override { return "/dev/bus/usb"; }
  void sleep(std::chrono::milliseconds) override {
    ++sleeps_;
    if (onSleep) onSleep();
  }
  // Runs inside each pause (on the pausing thread).
  std::function<void()> onSleep;
  std::optional<std::vector<std::string>> removableBlockDevices() override { return removable_; }

 private:
  std::optional<std::string> release_;
  std::optional<std::vector<std::string>> removable_ = std::vector<std::string>{};
  std::atomic<int> sleeps_{0};
};

}  // namespace corvane::testing::usb
