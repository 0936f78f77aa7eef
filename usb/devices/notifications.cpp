/*
 * Keeps a map of the present USB devices and reports it after changes settle. InitPlatform
 * subscribes to udev and starts ThreadWaitDevice; its events and the results of enumerations end
 * in DeviceAppeared or DeviceDisappeared, which update the map, consult the device's owner if it
 * has one and ask ScheduleCallback for a delayed RunCallback on the work loop. The state lives in
 * one State object guarded by several mutexes. Owners and the user's callback are called with none
 * of them held, as they may call back into this code.
 */
#include "usb/devices/notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "usb/devices/device_builder.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/usbfs/sysfs_reader.h"
#include "usb/engine/usbfs/usbfs_host.h"

namespace corvane::USB {
namespace {

constexpr int kChannel = 5;

// One set per process, never destroyed: the monitor thread runs until the
// process ends and must not meet destroyed statics on the way out.
struct State {
  std::mutex mapMutex;
  Devices devices;  // by location
  // Locations whose owner was told of the detach and has not answered.
  std::set<std::string> detaching;

  std::mutex callbackMutex;
  Notifications::Callback callback;

  std::mutex pendingMutex;
  // Id of the last scheduled report; 0 means none was scheduled yet.
  std::uint64_t pending = 0;

  std::mutex loopMutex;
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("usb:notes");

  MtpCache mtp;
  // True while events come straight from the kernel, when sysfs attributes may still lag behind
  // them.
  std::atomic<bool> kernelMonitor{true};
  // Set once udev was opened; EnumerateUsbTree refuses to run before that.
  std::atomic<bool> context{false};

  std::mutex timingMutex;
  Notifications::Timings timings;

  // The monitor thread, joined only by StopForTests.
  std::mutex threadMutex;
  // The thread uses the monitor through a raw pointer, so it must outlive the thread.
  std::unique_ptr<UdevMonitor> monitor;
  std::thread thread;
  int stopFd = -1;
};

State& S() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static State* state = new State;
  return *state;
}

Notifications::Timings Timing() {
  std::lock_guard<std::mutex> lock(S().timingMutex);
  return S().timings;
}

Core::WorkLoop::Ptr Loop() {
  std::lock_guard<std::mutex> lock(S().loopMutex);
  return S().loop;
}

// A positive number from an attribute; "0", missing or garbage are not.
bool Positive(const std::string& text) {
  return !text.empty() && std::atoi(text.c_str()) > 0;
}

}  // namespace

std::string Notifications::build_device_id(std::uint16_t vid, std::uint16_t pid,
                                           std::uint16_t rev) {
  return tilo::deviceModelKey(vid, pid, rev);
}

std::string Notifications::read_sysattr(const std::string& syspath, const char* name) {
  if (syspath.empty()) return {};
  return tilo::sysfs::readAttribute(syspath, name);
}

void Notifications::SetTimings(const Timings& timings) {
  std::lock_guard<std::mutex> lock(S().timingMutex);
  S().timings = timings;
}

Core::WorkLoop::Ptr Notifications::GetWorkLoop() { return Loop(); }

void Notifications::Setup(Callback callback) {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(S().threadMutex);
    running = S().thread.joinable();
  }
  // A second start (the service resets itself) keeps the running watcher.
  if (!running) InitPlatform();
  Loop()->Launch(1);
  const bool wanted = static_cast<bool>(callback);
  {
    std::lock_guard<std::mutex> lock(S().callbackMutex);
    S().callback = std::move(callback);
  }
  // Replaces the report that the enumeration in InitPlatform may have scheduled, so with the
  // default timings the first one is due after 500 ms instead of 1500.
  if (wanted) ScheduleCallback(Timing().firstReportMs);
}

void Notifications::InitPlatform() {
  auto log = CV_LOGGER(kChannel);
  Udev& source = udev();
  if (!source.Open()) {
    log.Error("udev_new failed");
    return;
  }
  // Set before the monitor is created: if a later step fails, TriggerCallback can still enumerate.
  // No thread is running then, so the next Setup tries InitPlatform again.
  S().context = true;
  // Without an answer about the daemon the flag keeps its value, which starts as the kernel
  // source.
  if (const auto active = source.DaemonActive()) S().kernelMonitor = !*active;
  const char* name = S().kernelMonitor ? "kernel" : "udev";
  std::unique_ptr<UdevMonitor> monitor = source.NewMonitor(name);
  if (!monitor) {
    log.Error("udev_monitor_new_from_netlink(%s) failed\n", name);
    return;
  }
  log.Debug("libudev monitor uses '%s' event source", name);
  if (const int rc = monitor->FilterUsbDevices(); rc != 0) {
    log.Error("udev_monitor_filter_add_match_subsystem_devtype error %d\n", rc);
    return;
  }
  if (const int rc = monitor->EnableReceiving(); rc != 0) {
    log.Error("udev_monitor_enable_receiving error %d\n", rc);
    return;
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    log.Error("eventfd failed: %d", errno);
    return;
  }
  {
    // Held until the thread object is stored. ThreadWaitDevice takes the same mutex first, so it
    // finds the monitor already in place.
    std::lock_guard<std::mutex> lock(S().threadMutex);
    const int monitorFd = monitor->Descriptor();
    S().monitor = std::move(monitor);
    S().stopFd = stopFd;
    S().thread = std::thread(&Notifications::ThreadWaitDevice, monitorFd, stopFd);
  }
  // Enumerating after the subscription leaves no gap: a device plugged in meanwhile shows up as an
  // event, and one seen both ways lands on the same location.
  EnumerateUsbTree();
}

bool Notifications::TriggerCallback() { return EnumerateUsbTree(); }

bool Notifications::EnumerateUsbTree() {
  auto log = CV_LOGGER(kChannel);
  if (!S().context) {
    log.Debug("!udev\n");
    return false;
  }
  std::vector<UdevEvent> present;
  if (!udev().Enumerate(present)) return false;
  // This only adds devices. Finding those that left takes the comparison in DevicesReenumerated.
  for (const UdevEvent& device : present) DevicesUpdated(device, true);
  return true;
}

void Notifications::ThreadWaitDevice(int monitorFd, int stopFd) {
  auto log = CV_LOGGER(kChannel);
  UdevMonitor* monitor = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().threadMutex);
    monitor = S().monitor.get();
  }
  for (;;) {
    pollfd fds[2] = {{monitorFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log.Error("poll on the udev monitor failed: %d", errno);
      return;
    }
    // The stop descriptor is looked at first, so a stop wins over events that are waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        log.Error("the udev monitor's descriptor failed");
        return;
      }
      continue;
    }
    // Everything queued now, not one event per wake-up: a burst must not
    // overflow the socket while we sleep.
    UdevEvent event;
    for (;;) {
      const UdevMonitor::Received got = monitor->Receive(event);
      if (got == UdevMonitor::Received::kNothing) break;
      if (got == UdevMonitor::Received::kOverflow) {
        log.Warning("udev events were lost; enumerating the USB devices again");
        // The lost events may include removals, so the whole map is compared with what is present
        // now. Draining then goes on with the events still queued.
        Reenumerate();
        continue;
      }
      HandleEvent(event);
    }
  }
}

void Notifications::HandleEvent(const UdevEvent& event) {
  auto log = CV_LOGGER(kChannel);
  if (event.action.empty() || event.action == "add") {
    const std::string maxchild = read_sysattr(event.syspath, "maxchild");
    bool hub = false;
    // A positive count such as "4" marks a hub at once. From the kernel source a "0" may just be
    // early, so wait_sysattr_init decides by the device class.
    if (!maxchild.empty()) hub = Positive(maxchild) || (S().kernelMonitor && wait_sysattr_init(event));
    if (hub) {
      log.Debug("%s", "skipping the hub");
      return;
    }
    DevicesUpdated(event, true);
  } else if (event.action == "remove") {
    DevicesUpdated(event, false);
  }
}

// Tells whether a new device is a hub, and blocks the monitor thread while it waits.
bool Notifications::wait_sysattr_init(const UdevEvent& event) {
  auto log = CV_LOGGER(kChannel);
  const Timings timings = Timing();
  if (read_sysattr(event.syspath, "bDeviceClass") != "09") {
    // The pause comes before BuildDevice reads the attributes of a device that has only just
    // appeared.
    tilo::usbfs::host().sleep(std::chrono::milliseconds(timings.nonHubPauseMs));
    return false;
  }
  // With the default timings this waits about a second: 1000 tries, 1 ms apart.
  for (int attempt = 0; attempt < timings.hubAttributeTries; ++attempt) {
    if (Positive(read_sysattr(event.syspath, "maxchild"))) return true;
    if (attempt == 0) log.Debug("waiting for the attributes of hub %s", event.syspath.c_str());
    tilo::usbfs::host().sleep(std::chrono::milliseconds(timings.hubAttributePauseMs));
  }
  // The class already said hub, so it stays one even if "maxchild" never turned positive.
  return true;
}

void Notifications::Reenumerate() {
  std::vector<UdevEvent> present;
  // A failed enumeration must not pass for an empty one, which would make every device leave.
  if (!udev().Enumerate(present)) return;
  Devices found;
  for (const UdevEvent& entry : present) {
    auto device = BuildDevice(
        entry.sysname, entry.parentSerial,
        [&](const char* name) { return read_sysattr(entry.syspath, name); }, S().mtp);
    if (device) found[entry.sysname] = std::move(device);
  }
  DevicesReenumerated(std::move(found));
}

void Notifications::DevicesUpdated(const UdevEvent& event, bool added) {
  // A removal needs the name alone; the attributes in sysfs go away with the device.
  if (!added) {
    DeviceDisappeared(event.sysname);
    return;
  }
  auto device = BuildDevice(
      event.sysname, event.parentSerial,
      [&](const char* name) { return read_sysattr(event.syspath, name); }, S().mtp);
  if (device) DeviceAppeared(std::move(device));
}

void Notifications::DevicesReenumerated(Devices devices) {
  std::vector<std::string> gone;
  {
    // The locations are gathered first and handled after the lock is released: DeviceDisappeared
    // takes mapMutex itself and erases from the map being walked here.
    std::lock_guard<std::mutex> lock(S().mapMutex);
    for (const auto& [location, device] : S().devices)
      if (!devices.count(location)) gone.push_back(location);
  }
  for (const std::string& location : gone) DeviceDisappeared(location);
  for (auto& [location, device] : devices) DeviceAppeared(device);
  ScheduleCallback(Timing().reportDelayMs);
}

void Notifications::DeviceAppeared(std::shared_ptr<BaseDevice> device) {
  const std::string location = device->GetLocation();
  BaseDevice::Owner* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mapMutex);
    const auto found = S().devices.find(location);
    if (found != S().devices.end() && (owner = found->second->owner.load())) {
      // The owner keeps working with the object it holds.
      device = found->second;
      // Clearing the mark lets the owner be told again when the device leaves the next time.
      S().detaching.erase(location);
    }
  }
  if (owner) {
    bool handled = false;
    owner->DeviceWasAttached(handled);
    // The owner took the device back, so the map keeps the same object and no report is scheduled.
    if (handled) return;
  }
  {
    std::lock_guard<std::mutex> lock(S().mapMutex);
    S().devices[location] = std::move(device);
  }
  ScheduleCallback(Timing().reportDelayMs);
}

void Notifications::DeviceDisappeared(const std::string& location) {
  BaseDevice::Owner* owner = nullptr;
  std::shared_ptr<BaseDevice> stored;
  {
    std::lock_guard<std::mutex> lock(S().mapMutex);
    const auto found = S().devices.find(location);
    // Covers removals of devices that were never stored, such as the hubs HandleEvent skips.
    if (found == S().devices.end()) return;
    stored = found->second;
    owner = stored->owner.load();
    // An owned device stays in the map, and so in reports, until its owner answers the detach. One
    // without an owner goes at once.
    if (!owner) {
      S().devices.erase(found);
    } else if (!S().detaching.insert(location).second) {
      return;  // told already (an event and an enumeration both saw it leave)
    }
  }
  if (!owner) {
    ScheduleCallback(Timing().reportDelayMs);
    return;
  }
  // The owner may answer late, twice or from another thread. The flag lets only the first answer
  // act, and the weak pointer keeps the waiting answer from holding the device alive.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<BaseDevice> weak = stored;
  owner->DeviceWasDetached([location, once, weak] {
    if (once->exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(S().mapMutex);
      const auto found = S().devices.find(location);
      // Only the object the owner was told about; a newer one stays.
      if (found != S().devices.end() && found->second == weak.lock()) {
        S().devices.erase(found);
        S().detaching.erase(location);
      }
    }
    // Runs after mapMutex is released, because the enumeration locks it again. It picks up a
    // device that returned while the owner was still letting go.
    TriggerCallback();
    // Reported also when nothing arrives again (the last device left).
    ScheduleCallback(Timing().reportDelayMs);
  });
}

// Each call restarts the wait, so a burst gives one report: with a delay of 1500 ms, changes at 0
// and 1000 ms are reported at about 2500 ms.
void Notifications::ScheduleCallback(int milliseconds) {
  const Core::WorkLoop::Ptr loop = Loop();
  std::lock_guard<std::mutex> lock(S().pendingMutex);
  if (S().pending != 0) loop->Cancel(S().pending);
  S().pending = loop->PerformAfter(milliseconds, &Notifications::RunCallback);
}

void Notifications::RunCallback() {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(S().callbackMutex);
    callback = S().callback;
  }
  if (!callback) return;
  Devices report;
  {
    std::lock_guard<std::mutex> lock(S().mapMutex);
    // The map is keyed by location but the report by device id, so devices sharing an id leave a
    // single entry.
    for (const auto& [location, device] : S().devices) report[device->GetDeviceID()] = device;
  }
  callback(report);
}

Devices Notifications::SnapshotForTests() {
  std::lock_guard<std::mutex> lock(S().mapMutex);
  return S().devices;
}

void Notifications::StopForTests() {
  std::thread thread;
  int stopFd = -1;
  {
    std::lock_guard<std::mutex> lock(S().threadMutex);
    thread = std::move(S().thread);
    stopFd = S().stopFd;
    S().stopFd = -1;
  }
  if (stopFd >= 0) {
    // An eventfd takes writes of 8 bytes; this one wakes the poll in ThreadWaitDevice.
    const std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
  }
  // The join comes before the descriptor is closed and the monitor destroyed, since the thread
  // uses both until it returns.
  if (thread.joinable()) thread.join();
  if (stopFd >= 0) ::close(stopFd);
  {
    std::lock_guard<std::mutex> lock(S().threadMutex);
    S().monitor.reset();
  }
  Core::WorkLoop::Ptr old;
  {
    std::lock_guard<std::mutex> lock(S().loopMutex);
    // The new loop is in place before the old one ends, so Loop() has one to give at any time.
    // Setup launches it.
    old = std::exchange(S().loop, Core::WorkLoop::Create("usb:notes"));
  }
  old->Terminate(true);
  {
    std::lock_guard<std::mutex> lock(S().pendingMutex);
    S().pending = 0;
  }
  {
    std::lock_guard<std::mutex> lock(S().callbackMutex);
    S().callback = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(S().mapMutex);
    S().devices.clear();
    S().detaching.clear();
  }
  S().mtp.Clear();
  // Back to the initial value, because InitPlatform leaves it alone when the daemon's state is
  // unknown.
  S().kernelMonitor = true;
  S().context = false;
}

}  // namespace corvane::USB
