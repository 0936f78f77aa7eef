/*
 * Keeps the invites in a two-level map under one mutex, with count_ holding the total over all
 * devices. Set and Remove must keep that count equal to the entries, because the ceiling is
 * checked against it.
 */
#include "service/device_invites.h"

#include "service/server_list_limits.h"

namespace corvane {

bool DeviceInvites::Set(const std::string& devid, const std::string& email,
                        const std::string& invid, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto device = devices_.find(devid);
  if (device != devices_.end()) {
    auto known = device->second.find(email);
    if (known != device->second.end()) {
      // Replacing leaves the count alone, so a known invite can be updated even when the table is
      // full.
      known->second = Entry(invid, status);
      return true;
    }
  }
  // Changes from the server add up: the table stays within what one list
  // may carry.
  if (count_ >= ServerListLimits::kInvites) return false;
  // Reached only past the ceiling check, so a refused invite leaves no empty device entry behind.
  devices_[devid][email] = Entry(invid, status);
  ++count_;
  return true;
}

void DeviceInvites::Remove(const std::string& devid, const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto device = devices_.find(devid);
  if (device == devices_.end()) return;
  // Erase returns 0 or 1, so removing an unknown e-mail leaves the count unchanged.
  count_ -= device->second.erase(email);
  if (device->second.empty()) devices_.erase(device);
}

bool DeviceInvites::Has(const std::string& devid, const std::string& email) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto device = devices_.find(devid);
  return device != devices_.end() && device->second.count(email) != 0;
}

void DeviceInvites::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.clear();
  count_ = 0;
}

Json::Value DeviceInvites::List(const std::string& devid) const {
  Json::Value list(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mutex_);
  auto device = devices_.find(devid);
  if (device == devices_.end()) return list;
  for (const auto& [email, entry] : device->second) {
    Json::Value invite(Json::objectValue);
    invite["invid"] = entry.first;
    invite["to"] = email;
    invite["st"] = entry.second;
    list.append(invite);
  }
  return list;
}

}  // namespace corvane
