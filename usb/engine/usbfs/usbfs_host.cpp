/*
 * Answers questions about the running machine with system calls and libudev, and holds the pointer
 * through which callers reach whichever instance answers them. That pointer starts at the built-in
 * object and is swapped atomically, so host() needs no lock. Failures come back as empty optionals
 * rather than exceptions.
 */
#include "usb/engine/usbfs/usbfs_host.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <memory>
#include <thread>

#include "usb/engine/core/log.h"

namespace tilo::usbfs {
namespace {

bool isDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

class SystemHost final : public Host {
 public:
  std::optional<std::string> kernelRelease() override {
    struct utsname name {};
    if (::uname(&name) != 0) return std::nullopt;
    return std::string(name.release);
  }

  std::string usbDirectory() override {
    if (isDirectory("/dev/bus/usb")) return "/dev/bus/usb";
    if (isDirectory("/proc/bus/usb")) return "/proc/bus/usb";
    // With neither directory present the modern path is still returned, so the caller gets a
    // usable string and not an empty one.
    return "/dev/bus/usb";
  }

  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

  std::optional<std::vector<std::string>> removableBlockDevices() override {
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) {
      Log::printf(3, "udev_new failed");
      return std::nullopt;
    }
    // Declared after the context, so it is destroyed first on each return path; both are released
    // by their unref functions.
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumeration(
        udev_enumerate_new(context.get()), &udev_enumerate_unref);
    if (!enumeration) {
      Log::printf(3, "udev_enumerate_new failed");
      return std::nullopt;
    }
    // Filters must be in place before the scan, which collects only entries that match them.
    if (int rc = udev_enumerate_add_match_subsystem(enumeration.get(), "block"); rc < 0) {
      Log::printf(3, "udev_enumerate_add_match_subsystem failed with %d", rc);
      return std::nullopt;
    }
    if (int rc = udev_enumerate_add_match_sysattr(enumeration.get(), "removable", "1"); rc < 0) {
      Log::printf(3, "udev_enumerate_add_match_sysattr failed with %d", rc);
      return std::nullopt;
    }
    if (int rc = udev_enumerate_scan_devices(enumeration.get()); rc < 0) {
      Log::printf(3, "udev_enumerate_scan_devices failed with %d", rc);
      return std::nullopt;
    }
    std::vector<std::string> paths;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
      // The name is a pointer into the enumeration's own list, so it is copied before that list is
      // released.
      if (const char* path = udev_list_entry_get_name(entry)) paths.emplace_back(path);
    }
    return paths;
  }
};

SystemHost theSystemHost;
std::atomic<Host*> current{&theSystemHost};

}  // namespace

Host& host() { return *current.load(std::memory_order_acquire); }

void setHost(Host* replacement) {
  current.store(replacement ? replacement : &theSystemHost, std::memory_order_release);
}

Host& systemHost() { return theSystemHost; }

}  // namespace tilo::usbfs
