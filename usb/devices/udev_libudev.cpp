// The udev seam's real back end: libudev.
#include <libudev.h>

#include <atomic>
#include <cerrno>

#include "core/logging.h"
#include "usb/devices/udev.h"

namespace corvane::USB {
namespace {

constexpr int kChannel = 5;

// Copies libudev's strings, so the event stays valid after the device is released. Each getter may
// return null, which must not be assigned to a std::string; the field then stays empty.
UdevEvent EventOf(udev_device* device) {
  UdevEvent event;
  if (const char* action = udev_device_get_action(device)) event.action = action;
  if (const char* path = udev_device_get_syspath(device)) event.syspath = path;
  if (const char* name = udev_device_get_sysname(device)) event.sysname = name;
  // The parent belongs to the device and is released with it.
  if (udev_device* parent = udev_device_get_parent(device))
    if (const char* serial = udev_device_get_sysattr_value(parent, "serial"))
      event.parentSerial = serial;
  return event;
}

class LibUdevMonitor final : public UdevMonitor {
 public:
  // Takes over the caller's reference, which the destructor drops.
  explicit LibUdevMonitor(udev_monitor* monitor) : monitor_(monitor) {}
  ~LibUdevMonitor() override { udev_monitor_unref(monitor_); }

  int FilterUsbDevices() override {
    return udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
  }
  int EnableReceiving() override { return udev_monitor_enable_receiving(monitor_); }
  int Descriptor() override { return udev_monitor_get_fd(monitor_); }

  Received Receive(UdevEvent& event) override {
    // A null device can mean an empty queue or lost events, and only errno tells them apart.
    // Cleared first, or an ENOBUFS left by an earlier call would read as a fresh overflow.
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) return errno == ENOBUFS ? Received::kOverflow : Received::kNothing;
    event = EventOf(device);
    udev_device_unref(device);
    return Received::kEvent;
  }

 private:
  udev_monitor* monitor_;
};

class LibUdev final : public Udev {
 public:
  // The context lives as long as the process: the monitor thread may use it
  // while the process ends.
  bool Open() override {
    // Later calls keep the first context; after a failure the pointer is still null, so the next
    // call tries again.
    if (!context_) context_ = udev_new();
    return context_ != nullptr;
  }

  std::optional<bool> DaemonActive() override {
    // Without a context the question cannot be asked, which callers must be able to tell from a
    // daemon that is not running.
    if (!context_) return std::nullopt;
    udev_queue* queue = udev_queue_new(context_);
    if (!queue) return std::nullopt;
    const bool active = udev_queue_get_udev_is_active(queue) != 0;
    udev_queue_unref(queue);
    return active;
  }

  std::unique_ptr<UdevMonitor> NewMonitor(const std::string& source) override {
    if (!context_) return nullptr;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context_, source.c_str());
    if (!monitor) return nullptr;
    return std::make_unique<LibUdevMonitor>(monitor);
  }

  bool Enumerate(std::vector<UdevEvent>& devices) override {
    auto log = CV_LOGGER(kChannel);
    if (!context_) return false;
    udev_enumerate* enumerate = udev_enumerate_new(context_);
    if (!enumerate) return false;
    bool ok = false;
    // The chain runs each step only if the one before returned 0, and rc stays in scope through
    // all its branches. A failed step falls through to the unref at the end with ok still false.
    if (int rc = udev_enumerate_add_match_subsystem(enumerate, "usb"); rc != 0) {
      log.Debug("udev_enumerate_add_match_subsystem usb error %d\n", rc);
    } else if (rc = udev_enumerate_add_match_sysattr(enumerate, "maxchild", "0"); rc != 0) {
      log.Debug("udev_enumerate_add_match_subsystem maxchild error %d\n", rc);
    } else if (rc = udev_enumerate_scan_devices(enumerate); rc != 0) {
      log.Debug("udev_enumerate_scan_devices error %d\n", rc);
    } else {
      ok = true;
      udev_list_entry* entry = nullptr;
      // The list entries belong to the enumeration, so it is released only after this loop.
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device =
            udev_device_new_from_syspath(context_, udev_list_entry_get_name(entry));
        // A device unplugged since the scan has no sysfs entry to open; it is skipped and the
        // enumeration still succeeds.
        if (!device) continue;
        UdevEvent event = EventOf(device);
        // An enumerated device carries no action of its own, so EventOf leaves the field empty.
        event.action = "add";
        devices.push_back(std::move(event));
        udev_device_unref(device);
      }
    }
    udev_enumerate_unref(enumerate);
    return ok;
  }

 private:
  ::udev* context_ = nullptr;
};

// Atomic because setUdev may run while another thread is calling udev(). Only the pointer is
// guarded: an installed object must outlive every reference udev() has handed out.
std::atomic<Udev*> replacement{nullptr};

}  // namespace

Udev& udev() {
  if (Udev* installed = replacement.load()) return *installed;
  static Udev* real = new LibUdev;  // never destroyed: the monitor thread may outlive exit
  return *real;
}

void setUdev(Udev* other) { replacement.store(other); }

}  // namespace corvane::USB
