/*
 * Claims the hub port a USB device is plugged into, and gives it back on request or at
 * destruction. A claim resolves the device name to a hub and port, reuses or opens that hub, takes
 * ownership, and records both under the device name. Ports on one hub share its proxy, so a
 * release closes the hub only when no other recorded claim has the same path. The public class
 * forwards to Impl, which exists only when claiming is enabled.
 */
#include "usb/engine/usbfs/claimed_ports.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "usb/engine/core/bus_ports.h"
#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/pnp_info.h"
#include "usb/engine/usbfs/usb_device_proxy.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace tilo {

class ClaimedPorts::Impl {
 public:
  ~Impl() {
    // Destructors are noexcept by default, so an exception escaping here would terminate the
    // process.
    try {
      release_all();
    } catch (...) {
    }
  }

  void claim(const std::string& deviceName) {
    // Held through the hub call, so two claims of one name cannot both pass the check below.
    // getHub and findHub rely on this lock and must not take it again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_.count(deviceName)) {
      Log::printf(7, "%s(%s): port already claimed", "claim", deviceName.c_str());
      return;
    }
    int port = 0;
    USBDeviceProxy hub = getHub(deviceName, port);
    if (!hub) return;
    if (const int rc = hub.hub_port_ownership(static_cast<unsigned>(port), true)) {
      Log::printf(3, "%s(%s): hub %s, port #%d claim error #%d %s", "claim", deviceName.c_str(),
                  hub.cpath(), port, rc, std::strerror(rc));
      return;
    }
    Log::printf(7, "%s(%s): hub %s, port #%d claimed", "claim", deviceName.c_str(), hub.cpath(),
                port);
    claimed_.emplace(deviceName, Entry{port, hub});
  }

  void release(const std::string& deviceName) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = claimed_.find(deviceName);
    if (found == claimed_.end()) {
      Log::printf(3, "%s(%s): port was not claimed", "release", deviceName.c_str());
      return;
    }
    Entry entry = found->second;
    // Erased before findHub runs below, otherwise this port's own entry would match and the hub
    // would never be closed.
    claimed_.erase(found);
    const std::string path = entry.hub.path();
    if (const int rc = entry.hub.hub_port_ownership(static_cast<unsigned>(entry.port), false))
      Log::printf(3, "%s(%s): hub %s, port #%d release error #%d %s", "release",
                  deviceName.c_str(), path.c_str(), entry.port, rc, std::strerror(rc));
    else
      Log::printf(7, "%s(%s): hub %s, port #%d released", "release", deviceName.c_str(),
                  path.c_str(), entry.port);
    if (!findHub(path)) {
      Log::printf(7, "%s(%s): hub %s closed", "release", deviceName.c_str(), path.c_str());
      entry.hub.close();
    }
  }

  void release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_.empty()) return;
    // Drops the entries and their hub proxies without a hub_port_ownership call per port.
    claimed_.clear();
    Log::printf(7, "%s: hub(s) closed, claimed port(s) released", "release_all");
  }

 private:
  struct Entry {
    int port;
    USBDeviceProxy hub;
  };

  // Sets port through getHubPort; a failed lookup returns an empty proxy, which makes claim stop
  // without recording anything.
  USBDeviceProxy getHub(const std::string& deviceName, int& port) {
    std::string hubName;
    if (!quenmark::getHubPort(hubName, port, deviceName) || hubName.empty()) {
      Log::printf(3, "%s(%s): getHubPort() error", "getHub", deviceName.c_str());
      return {};
    }
    PnPInfo info;
    if (!initPnPInfo(info, hubName, false)) {
      Log::printf(3, "%s(%s): cannot get PnP info of hub %s", "getHub", deviceName.c_str(),
                  hubName.c_str());
      return {};
    }
    const std::string path = usbfs_path(info.busnum, info.devnum);
    if (USBDeviceProxy hub = findHub(path)) return hub;
    USBDeviceProxy hub = open(path);
    if (hub)
      Log::printf(7, "%s(%s): hub %s opened", "getHub", deviceName.c_str(), path.c_str());
    return hub;
  }

  USBDeviceProxy findHub(const std::string& path) {
    for (const auto& entry : claimed_)
      if (entry.second.hub.path() == path) return entry.second.hub;
    return {};
  }

  std::unordered_map<std::string, Entry> claimed_;
  std::mutex mutex_;
};

ClaimedPorts::ClaimedPorts(bool enable) {
  Log::printf(7, "%s(enable=%d)", "ClaimedPorts", enable ? 1 : 0);
  // When disabled, impl_ stays null and the calls below do nothing.
  if (enable) impl_ = std::make_unique<Impl>();
}

// Defaulted here, where Impl is a complete type, as deleting it requires.
ClaimedPorts::~ClaimedPorts() = default;

void ClaimedPorts::claim(const std::string& deviceName) {
  if (impl_) impl_->claim(deviceName);
}

void ClaimedPorts::release(const std::string& deviceName) {
  if (impl_) impl_->release(deviceName);
}

void ClaimedPorts::release_all() {
  if (impl_) impl_->release_all();
}

}  // namespace tilo
