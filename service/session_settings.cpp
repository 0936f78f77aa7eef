// Device settings changed by the account's control clients: each is stored
// in the account record and saved, then passed on to whoever depends on it.
// A change that cannot be saved is undone before anyone hears of it, so that
// clients, the server and the next start all see the same setting.
#include "service/session_impl.h"

#include <optional>

#include "core/base_device.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/serial_port_checks.h"

namespace corvane {

namespace {

constexpr int kBusy = 16;     // the name is taken
constexpr int kRefused = 22;  // no usable name

// The match is exact: "LZ4" and an empty word are refused.
bool IsCompressionWord(const std::string& zip) {
  return zip == "no" || zip == "lz4" || zip == "zlib";
}

// The entry of `key`, or none.
template <class Map>
std::optional<typename Map::mapped_type> Entry(const Map& map, const std::string& key) {
  // Returns a copy, which stays valid after the caller releases the map's mutex. None is kept
  // distinct from a stored empty, false or zero value, because PutBack treats the two differently.
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Puts an entry back as Entry gave it; the caller holds the map's mutex.
template <class Map>
void PutBack(Map& map, const std::string& key,
             const std::optional<typename Map::mapped_type>& old) {
  // None means the key was absent before the change, so it is erased. Undoing the first lock of a
  // device leaves no entry at all, rather than one that says false.
  if (old)
    map[key] = *old;
  else
    map.erase(key);
}

std::string OfDevice(const char* what, const std::string& devid) {
  return std::string(what) + " of device '" + devid + "'";
}

}  // namespace

// The pattern of the device settings here: compare and store under the map's mutex, save with the
// mutex released, undo if the save fails, and report last. kNotDone means nothing was changed,
// kNotSaved that the old entry was put back.
SessionImpl::Change SessionImpl::ControlUpdatesDeviceDescription(const std::string& devid,
                                                                 const std::string& description) {
  auto log = CV_LOGGER(0);
  std::optional<std::string> old;
  {
    std::lock_guard<std::mutex> lock(_user->device_descriptions_mutex);
    auto& descriptions = _user->device_descriptions;
    old = Entry(descriptions, devid);
    // A device without an entry counts as having an empty description, so clearing one that was
    // never set changes nothing.
    if (old.value_or("") == description) {
      log.Warning("Description of device '%s' was not updated.", devid.c_str());
      return Change::kNotDone;
    }
    descriptions[devid] = description;
  }
  // The undo step locks the mutex itself, and std::mutex is not recursive: calling SaveChange
  // inside the block above would deadlock when the undo runs.
  if (!_user->SaveChange(OfDevice("the description", devid), [&] {
        std::lock_guard<std::mutex> lock(_user->device_descriptions_mutex);
        PutBack(_user->device_descriptions, devid, old);
      }))
    return Change::kNotSaved;
  log.Info("Description of device '%s' changed from '%s' to '%s'", devid.c_str(),
           old.value_or("").c_str(), description.c_str());
  // A locked device is not reported, but its new description is stored and saved all the same.
  if (!_user->DeviceLocked(devid)) ReportDeviceSetting(devid, false);
  return Change::kDone;
}

SessionImpl::Change SessionImpl::ControlUpdatesDeviceStatus(const std::string& devid,
                                                            bool locked) {
  auto log = CV_LOGGER(0);
  std::optional<bool> old;
  bool first_sight = false;
  {
    // Read and written under one hold, so two clients cannot both change it.
    std::lock_guard<std::mutex> lock(_user->locked_devices_mutex);
    auto& map = _user->locked_devices;
    old = Entry(map, devid);
    // No entry counts as unlocked: unlocking an unknown device is refused as no change, while
    // locking it creates the entry.
    if (old.value_or(false) == locked) {
      log.Warning("Status of device '%s' was not changed.", devid.c_str());
      return Change::kNotDone;
    }
    map[devid] = locked;
    // An explicit choice ends the first-sight mark. Whether there was one is remembered, so that a
    // failed save can restore it together with the lock, under one hold of the mutex.
    first_sight = _user->first_sight_locks.erase(devid) != 0;
  }
  if (!_user->SaveChange(OfDevice("the lock", devid), [&] {
        std::lock_guard<std::mutex> lock(_user->locked_devices_mutex);
        PutBack(_user->locked_devices, devid, old);
        if (first_sight) _user->first_sight_locks.insert(devid);
      }))
    return Change::kNotSaved;
  log.Info("Device '%s' became '%s'", devid.c_str(), locked ? "Locked" : "Unlocked");
  // For the server a lock is a removal and an unlock an addition, so `locked` serves directly as
  // `removed`.
  ReportDeviceSetting(devid, locked);
  return Change::kDone;
}

bool SessionImpl::ControlFindsDeviceLockedOnFirstSight(const std::string& devid) {
  return _user->DeviceLockedOnFirstSight(devid);
}

SessionImpl::Change SessionImpl::ControlUpdatesDisconnectTimeout(const std::string& devid,
                                                                 int timeout) {
  auto log = CV_LOGGER(0);
  std::optional<int32_t> old;
  {
    std::lock_guard<std::mutex> lock(_user->disconnect_timeouts_mutex);
    auto& map = _user->disconnect_timeouts;
    old = Entry(map, devid);
    // No entry counts as 0. Setting 0 on a device without one is no change, while going from 30 to
    // 0 stores a 0 and keeps the entry.
    if (old.value_or(0) == timeout) {
      log.Warning("Disconnect time-out of device '%s' was not changed.", devid.c_str());
      return Change::kNotDone;
    }
    map[devid] = timeout;
  }
  if (!_user->SaveChange(OfDevice("the disconnect time-out", devid), [&] {
        std::lock_guard<std::mutex> lock(_user->disconnect_timeouts_mutex);
        PutBack(_user->disconnect_timeouts, devid, old);
      }))
    return Change::kNotSaved;
  log.Info("Disconnect time-out of device '%s' became %d s", devid.c_str(), timeout);
  // A locked device stays out of the server's list.
  if (!_user->DeviceLocked(devid)) ReportDeviceSetting(devid, false);
  return Change::kDone;
}

// Returns 0 when the name is set or was already in place, kBusy or kRefused when it cannot be
// used, and kNameNotSaved when the save failed and the old name was put back. The checks come
// before the first write, so a refusal leaves the record untouched.
int SessionImpl::ControlUpdatesComportVirtualName(const std::string& nid,
                                                  const std::string& devid,
                                                  const std::string& requested) {
  auto log = CV_LOGGER(0);
  const std::string stored = _user->GetComportVirtualName(devid, nid);
  std::string name = requested;
  // An empty request asks for the default name: the one in the device's record if it is a string,
  // otherwise the one SplitDeviceId takes from the device id.
  if (name.empty()) {
    Json::Value record;
    if (_nodes.GetDeviceInfo(nid, devid, record) && record.isObject() &&
        record["info"].isObject() && record["info"]["name"].isString())
      name = record["info"]["name"].asString();
    else
      BaseDevice::SplitDeviceId(devid, name);
  }
  // Another port this node attaches under the same name.
  const std::string own = GetNodeID();
  // Looks just at connections where this node is the client, and compares the names stored for
  // their ports. The port being renamed is passed over, or its own stored name would make it look
  // taken.
  for (const auto& cid : _connections.GetKnownConnectionIDs()) {
    Json::Value info(Json::objectValue);
    if (!_connections.GetConnectionInfo(cid, info) || !info.isObject()) continue;
    if (Core::JsonText(info["nid_client"]) != own) continue;
    const std::string server = Core::JsonText(info["nid_server"]);
    const std::string port = Core::JsonText(info["devid"]);
    if (server == nid && port == devid) continue;  // the port itself
    if (_user->GetComportVirtualName(port, server) == name) return kBusy;
  }
  if (name.empty() || IsVComNameValid(name) != 0) return kRefused;
  // Must come before VerifyPortBusy: a name this port already uses could be found busy because of
  // the port itself.
  if (name == stored) return 0;
  if (VerifyPortBusy(name)) return kBusy;
  std::optional<std::string> old;
  {
    std::lock_guard<std::mutex> lock(_user->comport_virtual_names_mutex);
    old = Entry(_user->comport_virtual_names[nid], devid);
  }
  _user->SetComportVirtualName(devid, nid, name);
  if (!_user->SaveChange("the name of COM port '" + devid + "' on node '" + nid + "'", [&] {
        std::lock_guard<std::mutex> lock(_user->comport_virtual_names_mutex);
        PutBack(_user->comport_virtual_names[nid], devid, old);
      }))
    return Session::Control::Delegate::kNameNotSaved;
  log.Info("COM port '%s' on node '%s' became '%s'", devid.c_str(), nid.c_str(), name.c_str());
  _control.BroadcastNotifyListDevs(nid);
  // The running connection gets the name later, on the session's loop, so 0 may be returned before
  // it is applied. The strings are captured by value for that reason.
  Post([nid, devid, name](SessionImpl& self) { self._connections.SetComportName(nid, devid, name); });
  return 0;
}

// Changes two things: the remembered connection in the account record, if there is one, and the
// running connection. An unknown word or connection id is turned away before either is touched.
SessionImpl::Change SessionImpl::ControlUpdatesConnectionParameters(
    const std::string& cid, const std::string& compression) {
  auto log = CV_LOGGER(0);
  if (!IsCompressionWord(compression)) {
    log.Error("Parameter 'compress' is invalid: '%s'", compression.c_str());
    return Change::kNotDone;
  }
  log.Info("Compression of connection #%s will be changed to: %s", cid.c_str(),
           compression.c_str());
  Json::Value info(Json::objectValue);
  if (!_connections.GetConnectionInfo(cid, info) || !info.isObject()) {
    log.Error("Unable to find connection #%s", cid.c_str());
    return Change::kNotDone;
  }
  const std::string devid = Core::JsonText(info["devid"]);
  const std::string nid_server = Core::JsonText(info["nid_server"]);
  // Turns false when either of the two refuses the change. The running connection is still tried
  // after the remembered one refuses, so kNotDone does not prove that nothing changed.
  bool result = true;
  // The remembered connection is saved first: a compression it cannot keep
  // is not given to the running connection either.
  Json::Value pending;
  // `pending` keeps the record as it was before the update and is what the undo step writes back.
  if (_user->GetPendingConnection(devid, nid_server, pending)) {
    if (!_user->UpdatePendingConnection(devid, nid_server, compression,
                                        Core::JsonText(info["redid"])))
      result = false;
    else if (!_user->SaveChange("the compression of connection #" + cid, [&] {
               _user->PutPendingConnection(devid, nid_server, pending);
             }))
      return Change::kNotSaved;
  }
  if (!_connections.SetCompression(cid, compression)) result = false;
  ReportConnectionSetting(cid, compression);
  return result ? Change::kDone : Change::kNotDone;
}

// `name` is overwritten in both cases; false comes with an empty one.
bool SessionImpl::DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                                          const std::string& nid_server,
                                                          std::string& name) {
  name = _user->GetComportVirtualName(devid, nid_server);
  return !name.empty();
}

// Wraps the one device in a list of its own, so the server gets a diff of a single entry. The
// early returns also skip the broadcast to local clients that SendDevicesDiff makes.
void SessionImpl::ReportDeviceSetting(const std::string& devid, bool removed) {
  // Before login the list sent with the next login carries the setting.
  if (!_activated.load()) return;
  const auto found = _devices.find(devid);
  if (found == _devices.end()) return;  // not a device of this node
  const Devices one{*found};
  if (removed)
    SendDevicesDiff(nullptr, &one);
  else
    SendDevicesDiff(&one, nullptr);
}

void SessionImpl::ReportConnectionSetting(const std::string& cid, const std::string& compression) {
  if (_activated.load()) SendConnectionDiff(cid, compression);
}

}  // namespace corvane
