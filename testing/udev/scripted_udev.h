#pragma once

// A scripted udev behind the hot-plug watcher's seam. Plugging a device
// writes its sysfs entry into a fixture tree, puts a simulated device on the
// fake usbfs at its bus and device numbers and queues an "add" event;
// unplugging undoes that and queues "remove". Events can also be queued raw
// (malformed ones too), held back and let go at once (bursts), or lost to an
// overflow. The enumeration lists the plugged devices whose "maxchild" is
// "0", as udev's own does.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include "testing/usb/fake_usbfs.h"
#include "testing/usb/sim_device.h"
#include "testing/usb/sysfs_fixture.h"
#include "usb/devices/udev.h"

namespace corvane::testing::udev {

// The sysfs attributes of a simulated device at bus/device (maxchild "0").
std::map<std::string, std::string> SimAttributes(const usb::SimOptions& options, int busnum,
                                                 int devnum);

struct Plug {
  std::string sysname;                            // "1-1.2"
  std::map<std::string, std::string> attributes;  // sysfs attribute files
  std::optional<usb::SimOptions> device;          // on the fake usbfs at busnum/devnum
  std::string parentSerial;                       // "tilousb_vhci_hcd" for the virtual bus
};

class ScriptedUdev final : public USB::Udev {
 public:
  // `root` is the directory the code sees as "/" (CORVANE_ROOT); `usbfs` may
  // be null when no device gets a usbfs node.
  ScriptedUdev(std::filesystem::path root, usb::FakeUsbfs* usbfs);
  ~ScriptedUdev() override;
  ScriptedUdev(const ScriptedUdev&) = delete;
  ScriptedUdev& operator=(const ScriptedUdev&) = delete;

  // Makes this the process's udev while it lives.
  void install();

  // --- scripting ------------------------------------------------------------
  void setContext(bool present) { context_ = present; }
  void setDaemonActive(std::optional<bool> active) { daemonActive_ = active; }
  enum class MonitorFault { kNone, kCreate, kFilter, kEnable };
  void failMonitor(MonitorFault fault) { monitorFault_ = fault; }
  void failEnumeration(bool fail) { enumerationFails_ = fail; }

  void plug(const Plug& device, bool queueEvent = true);
  void unplug(const std::string& sysname, bool queueEvent = true);
  void setAttribute(const std::string& sysname, const std::string& name, const std::string& value);
  // Queues an event as given (any action, empty names).
  void queue(const USB::UdevEvent& event);
  // Events queued while held reach the monitor together on release.
  void hold();
  void release();
  // The socket overflowed: what is queued is lost and the next receive says so.
  void overflow();
  // Waits until the monitor took every event and asked again (bounded).
  bool waitDrained(std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::filesystem::path syspath(const std::string& sysname) const;
  const std::filesystem::path& root() const { return root_; }

  // --- the seam -------------------------------------------------------------
  bool Open() override { return context_; }
  std::optional<bool> DaemonActive() override { return daemonActive_; }
  std::unique_ptr<USB::UdevMonitor> NewMonitor(const std::string& source) override;
  bool Enumerate(std::vector<USB::UdevEvent>& devices) override;

  // What the monitor asked for.
  std::string monitorSource();

 private:
  class Monitor;
  friend class Monitor;
  USB::UdevMonitor::Received receive(USB::UdevEvent& event);
  void push(const USB::UdevEvent& event);  // under the lock
  void signal();                           // under the lock

  std::filesystem::path root_;
  usb::SysfsTree tree_;
  usb::FakeUsbfs* usbfs_;
  int eventFd_ = -1;
  bool installed_ = false;

  std::atomic<bool> context_{true};
  std::optional<bool> daemonActive_ = false;  // kernel source by default
  MonitorFault monitorFault_ = MonitorFault::kNone;
  std::atomic<bool> enumerationFails_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Plug> present_;
  // Root hubs this process has made: a tree left by an earlier process of
  // the same node still lacks them in this process's usbfs.
  std::set<std::string> hubs_;
  std::deque<USB::UdevEvent> queue_;
  std::deque<USB::UdevEvent> heldBack_;
  bool holding_ = false;
  bool overflowed_ = false;
  std::uint64_t pushed_ = 0;
  std::uint64_t drainedAt_ = 0;
  std::string source_;
};

}  // namespace corvane::testing::udev
