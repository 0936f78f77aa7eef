#pragma once

// Follows the machine's USB devices: a first enumeration, then udev's
// hot-plug events on a thread of its own. Keeps the present devices by
// location, tells a sharing owner when its device leaves or returns, and
// reports the whole map, keyed by device id, once it has been quiet for a
// while, on the work loop "usb:notes".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/work_loop.h"
#include "usb/devices/devices.h"
#include "usb/devices/udev.h"

namespace corvane::USB {

class Notifications {
 public:
  using Callback = std::function<void(const Devices&)>;

  // Delays and waits, shortened by tests.
  struct Timings {
    int firstReportMs = 500;      // after Setup
    int reportDelayMs = 1500;     // after the last change
    int nonHubPauseMs = 100;      // kernel source: a new device that is no hub
    int hubAttributeTries = 1000;  // kernel source: waiting for a hub's "maxchild"
    int hubAttributePauseMs = 1;
  };

  static void Setup(Callback callback);
  // A full enumeration (its arrivals schedule the report); false when there
  // is no udev context or it fails.
  static bool TriggerCallback();
  static bool EnumerateUsbTree();
  // Merges a complete map by location: what it lacks leaves, all of it arrives.
  static void DevicesReenumerated(Devices devices);
  static Core::WorkLoop::Ptr GetWorkLoop();

  // The MTP model key: "USB\Vid_xxxx&Pid_xxxx&Rev_xxxx".
  static std::string build_device_id(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev);
  // First line of the attribute file, empty when it cannot be read.
  static std::string read_sysattr(const std::string& syspath, const char* name);

  // --- tests ---------------------------------------------------------------
  static void SetTimings(const Timings& timings);
  // Ends the monitor thread and the loop and forgets everything (map,
  // callback, MTP results, event source), so the next Setup starts afresh.
  static void StopForTests();
  // The map by location, as it stands.
  static Devices SnapshotForTests();

 private:
  friend struct NotificationsInternals;
  static void InitPlatform();
  static void ThreadWaitDevice(int monitorFd, int stopFd);
  static void HandleEvent(const UdevEvent& event);
  static void Reenumerate();
  static bool wait_sysattr_init(const UdevEvent& event);
  static void DevicesUpdated(const UdevEvent& event, bool added);
  static void DeviceAppeared(std::shared_ptr<BaseDevice> device);
  static void DeviceDisappeared(const std::string& location);
  static void ScheduleCallback(int milliseconds);
  static void RunCallback();
};

}  // namespace corvane::USB
