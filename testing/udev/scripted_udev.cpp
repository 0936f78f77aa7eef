/*
 * Plays udev for the hot-plug code with a table of plugged devices, a sysfs tree on disk and an
 * event queue that a Monitor reads one event at a time. plug and unplug change tree, usbfs and
 * table and then push an event. Signalling writes to an eventfd, which makes the monitor's
 * descriptor readable until receive finds the queue empty. mutex_ guards the table, the queues and
 * the counters that waitDrained compares.
 */
#include "testing/udev/scripted_udev.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "usb/engine/usbfs/sysfs_reader.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace corvane::testing::udev {
namespace {

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xffff);
  return text;
}

std::string Hex2(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value & 0xff);
  return text;
}

}  // namespace

std::map<std::string, std::string> SimAttributes(const usb::SimOptions& options, int busnum,
                                                 int devnum) {
  const usb::SimDevice device(options);
  const auto& d = device.rawDescriptors();
  // The text is in Mbit/s, as in sysfs. Speeds above USB_SPEED_SUPER also read "5000", and one
  // that matches no case reads "1.5".
  const char* speed = options.speed >= USB_SPEED_SUPER  ? "5000"
                      : options.speed == USB_SPEED_HIGH ? "480"
                      : options.speed == USB_SPEED_FULL ? "12"
                                                        : "1.5";
  std::map<std::string, std::string> attributes{
      {"busnum", std::to_string(busnum)},
      {"devnum", std::to_string(devnum)},
      {"speed", speed},
      {"maxchild", options.hub ? std::to_string(options.hubPorts) : "0"},
      {"manufacturer", "Corvane Test"},
      {"product", options.hub ? "Simulated Hub" : "Simulated Loopback"},
      {"serial", "SIM0001"},
  };
  // A device descriptor has 18 bytes and little-endian 16-bit fields: bytes 6b 1d at offsets 8 and
  // 9 give idVendor "1d6b".
  if (d.size() >= 18) {
    attributes["bDeviceClass"] = Hex2(d[4]);
    attributes["bDeviceSubClass"] = Hex2(d[5]);
    attributes["bDeviceProtocol"] = Hex2(d[6]);
    attributes["idVendor"] = Hex4(d[8] | d[9] << 8);
    attributes["idProduct"] = Hex4(d[10] | d[11] << 8);
    attributes["bcdDevice"] = Hex4(d[12] | d[13] << 8);
  }
  return attributes;
}

// Has no state of its own and forwards to the ScriptedUdev that made it, which must outlive it.
// Monitors of one owner share its queue, so an event taken by one is not seen by another.
class ScriptedUdev::Monitor final : public USB::UdevMonitor {
 public:
  explicit Monitor(ScriptedUdev& owner) : owner_(owner) {}
  int FilterUsbDevices() override { return owner_.monitorFault_ == MonitorFault::kFilter ? -22 : 0; }
  int EnableReceiving() override { return owner_.monitorFault_ == MonitorFault::kEnable ? -1 : 0; }
  int Descriptor() override { return owner_.eventFd_; }
  Received Receive(USB::UdevEvent& event) override { return owner_.receive(event); }

 private:
  ScriptedUdev& owner_;
};

ScriptedUdev::ScriptedUdev(std::filesystem::path root, usb::FakeUsbfs* usbfs)
    : root_(std::move(root)), tree_(root_), usbfs_(usbfs) {
  // Non-blocking, since receive reads it under mutex_ when the counter may already be zero; a
  // blocking read would wait for a signal that needs the same mutex.
  eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ScriptedUdev::~ScriptedUdev() {
  if (installed_) USB::setUdev(nullptr);
  ::close(eventFd_);
}

void ScriptedUdev::install() {
  USB::setUdev(this);
  installed_ = true;
}

std::filesystem::path ScriptedUdev::syspath(const std::string& sysname) const {
  return tree_.directory(sysname);
}

std::string ScriptedUdev::monitorSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  return source_;
}

std::unique_ptr<USB::UdevMonitor> ScriptedUdev::NewMonitor(const std::string& source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the fault is looked at, so a test sees what was asked for even when creation
    // fails.
    source_ = source;
  }
  if (monitorFault_ == MonitorFault::kCreate) return nullptr;
  return std::make_unique<Monitor>(*this);
}

bool ScriptedUdev::Enumerate(std::vector<USB::UdevEvent>& devices) {
  if (enumerationFails_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, device] : present_) {
    const std::string path = syspath(name).string();
    // Read from the tree, not from the Plug, so a value written later by setAttribute counts.
    if (tilo::sysfs::readAttribute(path, "maxchild") != "0") continue;
    devices.push_back({"add", path, name, device.parentSerial});
  }
  return true;
}

// Tree and usbfs entries are made before the event is pushed, so whoever receives "add" can
// already read them.
void ScriptedUdev::plug(const Plug& device, bool queueEvent) {
  // As on a real machine, the bus's root hub "usbN" is there with devnum 1:
  // a device's port path is read up to it.
  const auto dash = device.sysname.find('-');
  // "1-1.2" needs the hub "usb1"; a name that starts with "usb" or has no dash needs none.
  if (device.sysname.rfind("usb", 0) != 0 && dash != std::string::npos) {
    const std::string hub = "usb" + device.sysname.substr(0, dash);
    bool missing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // insert tests and marks in one step under the lock, so of two threads plugging on the same
      // bus one makes the hub.
      missing = present_.count(hub) == 0 && hubs_.insert(hub).second;
    }
    if (missing) {
      usb::SimOptions options;
      options.hub = true;
      const int busnum = std::atoi(device.sysname.substr(0, dash).c_str());
      tree_.addDevice(hub, SimAttributes(options, busnum, 1), {});
      if (usbfs_) usbfs_->addDevice(tilo::usbfs_path(busnum, 1), options);
    }
  }
  tree_.addDevice(device.sysname, device.attributes, {});
  if (device.device && usbfs_) {
    const auto attribute = [&](const char* name) {
      const auto found = device.attributes.find(name);
      return found == device.attributes.end() ? 0 : std::atoi(found->second.c_str());
    };
    usbfs_->addDevice(tilo::usbfs_path(attribute("busnum"), attribute("devnum")), *device.device);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  present_[device.sysname] = device;
  if (queueEvent) push({"add", syspath(device.sysname).string(), device.sysname, device.parentSerial});
}

// A sysname that is not plugged still gets its directory removed and a "remove" event, with an
// empty parent serial. The Plug is copied out so that usbfs is called without mutex_ held.
void ScriptedUdev::unplug(const std::string& sysname, bool queueEvent) {
  std::optional<Plug> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = present_.find(sysname); found != present_.end()) {
      gone = found->second;
      present_.erase(found);
    }
  }
  if (gone && gone->device && usbfs_) {
    const auto attribute = [&](const char* name) {
      const auto found = gone->attributes.find(name);
      return found == gone->attributes.end() ? 0 : std::atoi(found->second.c_str());
    };
    usbfs_->unplug(tilo::usbfs_path(attribute("busnum"), attribute("devnum")));
  }
  std::error_code ignored;
  std::filesystem::remove_all(syspath(sysname), ignored);
  std::lock_guard<std::mutex> lock(mutex_);
  if (queueEvent) push({"remove", syspath(sysname).string(), sysname, gone ? gone->parentSerial : ""});
}

void ScriptedUdev::setAttribute(const std::string& sysname, const std::string& name,
                                const std::string& value) {
  tree_.setAttribute(sysname, name, value);
}

void ScriptedUdev::queue(const USB::UdevEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  push(event);
}

void ScriptedUdev::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void ScriptedUdev::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  // Held events go behind those still queued, which keeps their order. push has counted them
  // already, so pushed_ stays as it is.
  for (auto& event : heldBack_) queue_.push_back(std::move(event));
  heldBack_.clear();
  signal();
}

void ScriptedUdev::overflow() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  heldBack_.clear();
  overflowed_ = true;
  // Counted like an event, so that waitDrained, once kOverflow has been handed out, goes on
  // waiting until the monitor asks again.
  ++pushed_;
  signal();
}

void ScriptedUdev::push(const USB::UdevEvent& event) {
  ++pushed_;
  if (holding_) {
    heldBack_.push_back(event);
    return;
  }
  queue_.push_back(event);
  signal();
}

void ScriptedUdev::signal() {
  const std::uint64_t one = 1;
  (void)!::write(eventFd_, &one, sizeof one);
}

USB::UdevMonitor::Received ScriptedUdev::receive(USB::UdevEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (overflowed_) {
    overflowed_ = false;
    return USB::UdevMonitor::Received::kOverflow;
  }
  // The eventfd is reset here under the lock that push also needs, so no signal can fall between
  // finding the queue empty and the read, and be lost.
  if (queue_.empty()) {
    std::uint64_t count = 0;
    (void)!::read(eventFd_, &count, sizeof count);
    // After three pushes the third receive empties the queue, but drainedAt_ becomes 3 at the
    // fourth, which shows that the monitor has come back for more.
    if (heldBack_.empty()) drainedAt_ = pushed_;
    changed_.notify_all();
    return USB::UdevMonitor::Received::kNothing;
  }
  event = std::move(queue_.front());
  queue_.pop_front();
  return USB::UdevMonitor::Received::kEvent;
}

bool ScriptedUdev::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return queue_.empty() && heldBack_.empty() && !overflowed_ && drainedAt_ == pushed_;
  });
}

}  // namespace corvane::testing::udev
