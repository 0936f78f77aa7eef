// The session's side of the server's connection and channel orders: the
// "chan_info" report and what the order handlers ask of the registry.

#include <algorithm>
#include <cstdint>

#include "core/json_text.h"
#include "core/logging.h"
#include "protocol/vocabulary_node.h"
#include "service/session_impl.h"

namespace corvane {

namespace node = protocolv3::node;

namespace {

// A remote device's idle time-out above this (30 days, in seconds) is taken
// as this; a negative one as none.
constexpr int64_t kMaxIdleTimeoutSeconds = 2592000;

std::string Text(const Json::Value& record, const char* key) {
  if (!record.isObject()) return {};
  const Json::Value* found = record.find(key, key + std::char_traits<char>::length(key));
  return found ? Core::JsonText(*found) : std::string();
}

// The device and serving node the registry keeps for connection `cid`; false
// when it keeps no such connection.
bool ConnectionDevice(const Session::DeviceConnections& connections, const std::string& cid,
                      std::string& devid, std::string& nid_server) {
  Json::Value record(Json::objectValue);
  if (!connections.GetConnectionInfo(cid, record)) return false;
  devid = Text(record, "devid");
  nid_server = Text(record, "nid_server");
  return true;
}

}  // namespace

void SessionImpl::SendChannelInfo(const std::string& chid, const std::string& phase,
                                  const std::string& st, const std::string& tcp_addr) {
  JSON::Connection::Ptr master = GetMaster();
  if (!master) return;
  Json::Value info(Json::objectValue);
  info["cmd"] = node::cmd::chan_info;
  info["chid"] = chid;
  info["st"] = st;
  info["phase"] = phase;
  if (!tcp_addr.empty()) info["tcp_addr"] = tcp_addr;
  master->Request(
      info, [](const Json::Value&) {},
      [chid](const std::string& err, const Json::Value& reply) {
        CV_LOGGER(0).Error("Master refused chan_info of channel '%s': %s %s", chid.c_str(),
                           err.c_str(), Core::JsonCompact(reply).c_str());
      });
}

void SessionImpl::MarkAccountActivity() {
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    already = _user->activity;
    _user->activity = true;
  }
  // A save rewrites and syncs the whole configuration: every order of a
  // connect and every client's attach waited on the disk for a mark that was
  // already stored.
  if (already && _activity_saved.load()) return;
  // Set when the record was read: stored already unless a save failed since.
  if (already && StoredActivityMark()) {
    _activity_saved.store(true);
    return;
  }
  // Unsaved, the mark is saved again with the next order or client.
  _activity_saved.store(_user->SaveChange("the account activity mark"));
}

bool SessionImpl::StoredActivityMark() const {
  const Json::Value stored = Settings::User::GetUserInfo(_user->title, Email());
  return stored.isObject() && Core::JsonBool(stored.get("activity", false));
}

bool SessionImpl::OrderFindsDeviceLocked(const std::string& devid,
                                         const std::string& nid_server) {
  return nid_server == GetNodeID() && _user->DeviceLocked(devid);
}

Json::Value SessionImpl::OrderVisibleEndpoints(const std::string& nid) {
  return _nodes.GetVisibleEndpoints(nid);
}

const char* SessionImpl::OrderOpenConnection(const std::string& cid, Core::Logging::Logger& log,
                                             int locked_level, std::string& devid,
                                             std::string& nid_server) {
  MarkAccountActivity();
  if (!ConnectionDevice(_connections, cid, devid, nid_server)) return node::error::no_connection_id;
  if (!OrderFindsDeviceLocked(devid, nid_server)) return nullptr;
  if (log.Enabled(locked_level)) log.Log(locked_level, "Device is locked '%s'", devid.c_str());
  return node::error::access_denied;
}

const char* SessionImpl::OrderShareDevice(const std::string& cid, const std::string& phase,
                                          const Json::Value& message) {
  auto log = CV_LOGGER(0);
  std::string devid, nid_server;
  if (const char* refused =
          OrderOpenConnection(cid, log, Core::Logging::kDebug, devid, nid_server))
    return refused;
  const auto device = _devices.find(devid);
  if (device == _devices.end() || !device->second) return node::error::no_device_id;
  if (!SetDeviceOwner(devid, shared_from_this())) {
    log.Error("Failed to claim device '%s'", devid.c_str());
    return node::error::no_device_id;
  }
  const int timeout = _user->GetDisconnectTimeout(devid);
  if (_connections.StartDeviceServer(cid, phase, device->second, timeout, message) == 0) {
    log.Debug("USB Device Server for connection #%s started", cid.c_str());
    return nullptr;
  }
  ClearDeviceOwner(devid);
  return node::error::internal_error;
}

const char* SessionImpl::OrderAttachDevice(const std::string& cid, const std::string& phase,
                                           const Json::Value& message) {
  auto log = CV_LOGGER(0);
  std::string devid, nid_server;
  if (const char* refused =
          OrderOpenConnection(cid, log, Core::Logging::kError, devid, nid_server))
    return refused;
  const int64_t idle = std::clamp<int64_t>(_nodes.GetIdleTimeoutForDevice(nid_server, devid), 0,
                                           kMaxIdleTimeoutSeconds);
  const int started =
      _connections.StartDeviceClient(cid, phase, static_cast<int>(idle), message);
  if (started == 0) {
    log.Debug("USB Device Client for connection #%s started", cid.c_str());
    return nullptr;
  }
  return started == 16 ? node::error::device_busy : node::error::no_connection_id;
}

void SessionImpl::OrderStopConnection(const std::string& cid, const std::string& reason,
                                      const std::string& phase) {
  auto log = CV_LOGGER(0);
  Json::Value record(Json::objectValue);
  if (_connections.GetConnectionInfo(cid, record)) {
    const std::string devid = Text(record, "devid");
    const std::string nid_server = Text(record, "nid_server");
    const std::string kept = Text(record, "phase");
    if (!phase.empty() && phase != kept)
      log.Warning("bad connection phase (expected %s, got %s)", kept.c_str(), phase.c_str());
    if (reason == "disconnect") DisableAutoReconnect(devid, nid_server);
    if (nid_server != GetNodeID() || !_user->GetComportVirtualName(devid, nid_server).empty()) {
      _connections.Close(cid);
    } else if (_connections.IsWaitingReconnect(cid)) {
      _connections.DisableKeepdev(cid);
      _connections.Close(cid);
    } else {
      // The attaching side closes first; the device follows a little later.
      Post([cid](SessionImpl& self) { self._connections.Close(cid); }, _timings.stop_close_ms);
    }
    return;
  }
  std::string kept;
  if (_connector.IsRegistered(cid, kept)) {
    if (!phase.empty() && phase != kept)
      log.Warning("bad connection phase (expected %s, got %s)", kept.c_str(), phase.c_str());
    // The connector reports the ended attempt.
    _connector.Cancel(cid);
    return;
  }
  SendConnectionInfo(cid, phase, "aborted", reason, 0);
}

}  // namespace corvane
