#pragma once

// Which session shares a local device now, when one service runs sessions of
// several accounts: only one node may offer a device at a time. An entry whose
// session is gone counts as no owner, so a session's end frees its devices.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/logging.h"

namespace corvane {

// `Owner` answers GetNodeID() from any thread.
template <class Owner>
class DeviceOwners {
 public:
  // True when `owner`'s node owns the device now (also when it already did).
  bool Set(const std::string& devid, const std::shared_ptr<Owner>& owner) {
    auto log = CV_LOGGER(0);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string nid = owner->GetNodeID();
    std::weak_ptr<Owner>& entry = owners_[devid];
    if (auto current = entry.lock()) {
      const std::string current_nid = current->GetNodeID();
      if (current_nid != nid) {
        log.Info("Device '%s' is wanted by node #%s but it's already owned by node #%s",
                 devid.c_str(), nid.c_str(), current_nid.c_str());
        return false;
      }
      log.Debug("Device '%s' re-claimed by Node #%s", devid.c_str(), nid.c_str());
      return true;
    }
    log.Debug("Device '%s' is claimed by Node #%s", devid.c_str(), nid.c_str());
    entry = owner;
    return true;
  }

  std::shared_ptr<Owner> Get(const std::string& devid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = owners_.find(devid);
    return found == owners_.end() ? nullptr : found->second.lock();
  }

  void Clear(const std::string& devid) {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_[devid].reset();
    CV_LOGGER(0).Debug("Device '%s' was released", devid.c_str());
  }

 private:
  std::mutex mutex_;
  // Entries are emptied, never erased: the ids of a machine's devices are few.
  std::map<std::string, std::weak_ptr<Owner>> owners_;
};

}  // namespace corvane
