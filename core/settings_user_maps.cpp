// The member operations on an account record's maps. Each takes only its own
// map's mutex and changes memory only; the caller saves the record.
#include <climits>

#include "core/base_device.h"
#include "core/json_text.h"
#include "core/settings_user.h"
#include "protocol/vocabulary_node.h"

namespace corvane::Settings {

namespace {

namespace conn = protocolv3::node::obj::conn_info;
namespace device = protocolv3::node::obj::device;
// The count is a member of the entry itself, so it travels with the registration when that is
// copied out or put back.
constexpr const char* kRetries = "retries";

// The stored registration of (`nid`, `key`), or null.
Json::Value* FindPending(std::map<std::string, std::map<std::string, Json::Value>>& pending,
                         const std::string& nid, const std::string& key) {
  // Searches with find at both levels, so a lookup leaves no empty node behind. The pointer
  // returned points into the map and holds only while the caller keeps pending_connections_mutex.
  auto node = pending.find(nid);
  if (node == pending.end()) return nullptr;
  auto entry = node->second.find(key);
  return entry == node->second.end() ? nullptr : &entry->second;
}

}  // namespace

// Builds a complete entry and replaces whatever was under the key, so registering again resets the
// count to 0. Two device ids that differ only in their serial part share one slot, and the later
// one wins.
void User::AddPendingConnection(const Json::Value& params, const std::string& devid,
                                const std::string& nid, const std::string& zip,
                                const std::string& redid, bool keepdev) {
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  Json::Value entry(Json::objectValue);
  // Indexing a Json::Value by name is an error on a string, number or array, hence the isObject
  // test. An object without the member gives null.
  entry[device::dev_info] = params.isObject() ? params[device::dev_info] : Json::Value();
  // The entry keeps the full id, since the key has lost the serial part.
  entry[conn::dev_id] = devid;
  entry[conn::node_id_server] = nid;
  entry[conn::compression] = zip;
  entry[conn::redirector_id] = redid;
  entry[kRetries] = 0;
  // Present only when true; an entry without the member stands for false.
  if (keepdev) entry[conn::keepdev] = true;
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  pending_connections[nid][key] = std::move(entry);
}

bool User::GetPendingConnection(const std::string& devid, const std::string& nid,
                                Json::Value& out) {
  // Cleared first, so a miss leaves null in `out`. PutPendingConnection takes null as a removal,
  // so a caller can take a copy here before a change and hand it back to undo it, whether or not
  // an entry existed.
  out = Json::Value();
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  const Json::Value* entry = FindPending(pending_connections, nid, key);
  if (!entry) return false;
  out = *entry;
  return true;
}

// Returns copies, which stay usable after the lock is gone. They are ordered by value, not by key,
// and entries that compare equal would appear once.
std::set<Json::Value> User::GetPendingConnections(const std::string& nid) {
  std::set<Json::Value> out;
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  auto node = pending_connections.find(nid);
  if (node != pending_connections.end())
    for (const auto& [devid, entry] : node->second) out.insert(entry);
  return out;
}

// Changes two members in place and leaves the device information, the count and the keepdev mark
// alone. An unknown registration is not created.
bool User::UpdatePendingConnection(const std::string& devid, const std::string& nid,
                                   const std::string& zip, const std::string& redid) {
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  Json::Value* entry = FindPending(pending_connections, nid, key);
  if (!entry) return false;
  (*entry)[conn::compression] = zip;
  (*entry)[conn::redirector_id] = redid;
  return true;
}

bool User::UpdatePendingConnectionDevInfo(const std::string& devid, const std::string& nid,
                                          const Json::Value& info) {
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  Json::Value* entry = FindPending(pending_connections, nid, key);
  if (!entry) return false;
  (*entry)[device::dev_info] = info;
  return true;
}

// Reads, adds and stores under one lock, so two concurrent calls cannot return the same count. The
// upper bound of INT_MAX - 1 leaves room for the addition. After AddPendingConnection stored 0,
// the first call returns 1 and the second 2.
int User::IncrementReconnections(const std::string& devid, const std::string& nid) {
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  Json::Value* entry = FindPending(pending_connections, nid, key);
  if (!entry) return 0;
  // A hand-edited count of another type starts again from 0.
  const int retries =
      static_cast<int>(Core::JsonInt((*entry)[kRetries], 0, INT_MIN, INT_MAX - 1)) + 1;
  (*entry)[kRetries] = retries;
  return retries;
}

void User::RemovePendingConnection(const std::string& devid, const std::string& nid) {
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  auto node = pending_connections.find(nid);
  // The node's inner map stays even when its last entry goes; the lookups treat an empty map like
  // a missing node.
  if (node != pending_connections.end()) node->second.erase(key);
}

void User::PutPendingConnection(const std::string& devid, const std::string& nid,
                                const Json::Value& entry) {
  // Handled before the lock is taken, because RemovePendingConnection locks the same non-recursive
  // mutex.
  if (entry.isNull()) {
    RemovePendingConnection(devid, nid);
    return;
  }
  const std::string key = BaseDevice::GetDeviceIdNoSerial(devid);
  std::lock_guard<std::mutex> lock(pending_connections_mutex);
  // Overwrites the whole entry, its count included, and creates the node when it is missing.
  pending_connections[nid][key] = entry;
}

// Keyed by the full device id, serial part included, unlike the pending connections. An empty name
// erases the entry, which brings back the fallback in GetComportVirtualName.
void User::SetComportVirtualName(const std::string& devid, const std::string& nid,
                                 const std::string& name) {
  std::lock_guard<std::mutex> lock(comport_virtual_names_mutex);
  auto& names = comport_virtual_names[nid];
  if (name.empty())
    names.erase(devid);
  else
    names[devid] = name;
}

std::string User::GetComportVirtualName(const std::string& devid, const std::string& nid) {
  {
    // The block ends the lock before the device id is split, which needs nothing from the map.
    std::lock_guard<std::mutex> lock(comport_virtual_names_mutex);
    auto node = comport_virtual_names.find(nid);
    if (node != comport_virtual_names.end()) {
      auto entry = node->second.find(devid);
      if (entry != node->second.end()) return entry->second;
    }
  }
  std::string port;
  BaseDevice::SplitDeviceId(devid, port);
  return port;
}

// An unchanged name returns early without touching the flag, so a node repeating its name gives no
// reason to save. A first name counts as a change even when it is empty.
bool User::SetCachedNodeName(const std::string& nid, const std::string& name) {
  std::lock_guard<std::mutex> lock(node_names_mutex);
  auto entry = node_names.find(nid);
  if (entry != node_names.end() && entry->second == name) return false;
  node_names[nid] = name;
  node_names_changed = true;
  return true;
}

std::string User::GetCachedNodeName(const std::string& nid) const {
  std::lock_guard<std::mutex> lock(node_names_mutex);
  auto entry = node_names.find(nid);
  return entry == node_names.end() ? std::string() : entry->second;
}

// Uses find because an entry's mere presence has meaning: one created here by operator[] would
// make SetDeviceLocked skip the first-sight lock.
bool User::DeviceLocked(const std::string& devid) const {
  std::lock_guard<std::mutex> lock(locked_devices_mutex);
  auto entry = locked_devices.find(devid);
  return entry != locked_devices.end() && entry->second;
}

// For an unknown device, (true, true) stores a marked lock. A client's (false, false) then stores
// false and drops the mark. A later (true, true) returns at once, because the entry exists
// although it is unlocked, so the client's choice survives the device being seen again.
void User::SetDeviceLocked(const std::string& devid, bool locked, bool keepExisting) {
  std::lock_guard<std::mutex> lock(locked_devices_mutex);
  if (keepExisting && locked_devices.count(devid)) return;
  locked_devices[devid] = locked;
  if (keepExisting && locked)
    first_sight_locks.insert(devid);
  else
    first_sight_locks.erase(devid);
}

bool User::DeviceLockedOnFirstSight(const std::string& devid) const {
  std::lock_guard<std::mutex> lock(locked_devices_mutex);
  auto entry = locked_devices.find(devid);
  // The mark alone is not enough: the device must also be locked now.
  return entry != locked_devices.end() && entry->second && first_sight_locks.count(devid);
}

std::string User::GetDeviceDescription(const std::string& devid) {
  std::lock_guard<std::mutex> lock(device_descriptions_mutex);
  auto entry = device_descriptions.find(devid);
  return entry == device_descriptions.end() ? std::string() : entry->second;
}

int32_t User::GetDisconnectTimeout(const std::string& devid) const {
  std::lock_guard<std::mutex> lock(disconnect_timeouts_mutex);
  auto entry = disconnect_timeouts.find(devid);
  // A stored 0 and a missing entry look the same to the caller.
  return entry == disconnect_timeouts.end() ? 0 : entry->second;
}

}  // namespace corvane::Settings
