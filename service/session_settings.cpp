// Device settings changed by the account's control clients: each is stored
// in the account record and saved, then passed on to whoever depends on it.
#include "service/session_impl.h"

#include "core/base_device.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/serial_port_checks.h"

namespace corvane {

namespace {

constexpr int kBusy = 16;     // the name is taken
constexpr int kRefused = 22;  // no usable name

bool IsCompressionWord(const std::string& zip) {
  return zip == "no" || zip == "lz4" || zip == "zlib";
}

}  // namespace

bool SessionImpl::ControlUpdatesDeviceDescription(const std::string& devid,
                                                  const std::string& description) {
  auto log = CV_LOGGER(0);
  std::string old;
  {
    std::lock_guard<std::mutex> lock(_user->device_descriptions_mutex);
    auto& descriptions = _user->device_descriptions;
    const auto found = descriptions.find(devid);
    if (found != descriptions.end()) old = found->second;
    if (old == description) {
      log.Warning("Description of device '%s' was not updated.", devid.c_str());
      return false;
    }
    descriptions[devid] = description;
  }
  _user->Save();
  log.Info("Description of device '%s' changed from '%s' to '%s'", devid.c_str(), old.c_str(),
           description.c_str());
  if (!_user->DeviceLocked(devid)) ReportDeviceSetting(devid, false);
  return true;
}

bool SessionImpl::ControlUpdatesDeviceStatus(const std::string& devid, bool locked) {
  auto log = CV_LOGGER(0);
  {
    // Read and written under one hold, so two clients cannot both change it.
    std::lock_guard<std::mutex> lock(_user->locked_devices_mutex);
    auto& map = _user->locked_devices;
    const auto found = map.find(devid);
    const bool was = found != map.end() && found->second;
    if (was == locked) {
      log.Warning("Status of device '%s' was not changed.", devid.c_str());
      return false;
    }
    map[devid] = locked;
    _user->first_sight_locks.erase(devid);
  }
  _user->Save();
  log.Info("Device '%s' became '%s'", devid.c_str(), locked ? "Locked" : "Unlocked");
  ReportDeviceSetting(devid, locked);
  return true;
}

bool SessionImpl::ControlFindsDeviceLockedOnFirstSight(const std::string& devid) {
  return _user->DeviceLockedOnFirstSight(devid);
}

bool SessionImpl::ControlUpdatesDisconnectTimeout(const std::string& devid, int timeout) {
  auto log = CV_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(_user->disconnect_timeouts_mutex);
    auto& map = _user->disconnect_timeouts;
    const auto found = map.find(devid);
    const int old = found == map.end() ? 0 : found->second;
    if (old == timeout) {
      log.Warning("Disconnect time-out of device '%s' was not changed.", devid.c_str());
      return false;
    }
    map[devid] = timeout;
  }
  _user->Save();
  log.Info("Disconnect time-out of device '%s' became %d s", devid.c_str(), timeout);
  // A locked device stays out of the server's list.
  if (!_user->DeviceLocked(devid)) ReportDeviceSetting(devid, false);
  return true;
}

int SessionImpl::ControlUpdatesComportVirtualName(const std::string& nid,
                                                  const std::string& devid,
                                                  const std::string& requested) {
  auto log = CV_LOGGER(0);
  const std::string stored = _user->GetComportVirtualName(devid, nid);
  std::string name = requested;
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
  if (name == stored) return 0;
  if (VerifyPortBusy(name)) return kBusy;
  _user->SetComportVirtualName(devid, nid, name);
  _user->Save();
  log.Info("COM port '%s' on node '%s' became '%s'", devid.c_str(), nid.c_str(), name.c_str());
  _control.BroadcastNotifyListDevs(nid);
  Post([nid, devid, name](SessionImpl& self) { self._connections.SetComportName(nid, devid, name); });
  return 0;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string& cid,
                                                     const std::string& compression) {
  auto log = CV_LOGGER(0);
  if (!IsCompressionWord(compression)) {
    log.Error("Parameter 'compress' is invalid: '%s'", compression.c_str());
    return false;
  }
  log.Info("Compression of connection #%s will be changed to: %s", cid.c_str(),
           compression.c_str());
  Json::Value info(Json::objectValue);
  if (!_connections.GetConnectionInfo(cid, info) || !info.isObject()) {
    log.Error("Unable to find connection #%s", cid.c_str());
    return false;
  }
  const std::string devid = Core::JsonText(info["devid"]);
  const std::string nid_server = Core::JsonText(info["nid_server"]);
  bool result = _connections.SetCompression(cid, compression);
  Json::Value pending;
  if (_user->GetPendingConnection(devid, nid_server, pending)) {
    if (!_user->UpdatePendingConnection(devid, nid_server, compression,
                                        Core::JsonText(info["redid"])) ||
        !_user->Save())
      result = false;
  }
  ReportConnectionSetting(cid, compression);
  return result;
}

bool SessionImpl::DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                                          const std::string& nid_server,
                                                          std::string& name) {
  name = _user->GetComportVirtualName(devid, nid_server);
  return !name.empty();
}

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
