// Device connections as the session sees them: link reports from the
// connector, the registry's launch and end reports, the node model's
// connection records, the statistics timer and the disconnect operations.

#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

namespace {

// The registry's start code of a connection's device side, as logged and as
// the word that acknowledges the server order that started it.
struct LaunchResult {
  int code;
  const char* log_word;
  const char* ack;
};

constexpr LaunchResult kLaunchResults[] = {
    {0, "started", "OK"},
    {2, "failed to start", "no_driver"},
    {16, "failed to start", "device_busy"},
    {19, "failed to start", "no_device_id"},
    {125, "failed to start", "canceled"},
    {-16, "failed to start", "remote_device_busy"},
};
constexpr LaunchResult kLaunchFailed{0, "failed to start", "error"};

const LaunchResult& FindLaunchResult(int code) {
  for (const auto& row : kLaunchResults)
    if (row.code == code) return row;
  return kLaunchFailed;
}

std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject() || !object.isMember(key)) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

// ---- Reports to the server.

SessionImpl::LinkSnapshot SessionImpl::SnapshotLink() {
  // Deactivate clears the flag under _state_guard and the link after it: a
  // copy of both under the lock is one consistent picture.
  std::lock_guard<std::mutex> lock(_state_guard);
  return {_activated.load(), GetMaster()};
}

void SessionImpl::SendConnectionInfo(const std::string& cid, const std::string& phase,
                                     const std::string& st, const std::string& reason,
                                     long duration) {
  SendConnectionInfo(GetMaster(), cid, phase, st, reason, duration);
}

void SessionImpl::SendConnectionInfo(const JSON::Connection::Ptr& master, const std::string& cid,
                                     const std::string& phase, const std::string& st,
                                     const std::string& reason, long duration) {
  Json::Value info(Json::objectValue);
  info["cmd"] = "conn_info";
  info["cid"] = cid;
  info["st"] = st;
  info["phase"] = phase;
  if (!reason.empty()) info["reason"] = reason;
  if (duration > 0) info["duration"] = static_cast<Json::UInt64>(duration);
  if (!master) return;
  master->Request(
      info, [](const Json::Value&) {},
      [](const std::string& err, const Json::Value&) {
        CV_LOGGER(0).Error("Failed to 'connection_info': %s", err.c_str());
      });
}

// ---- Link connector reports.

void SessionImpl::DeviceConnectorEstablishedConnection(const std::string& cid,
                                                       const Json::Value& params,
                                                       IO::Transport::Ptr transport) {
  auto log = CV_LOGGER(0);
  const std::string phase = Text(params, "phase");
  const std::string devid = Text(params, "devid");
  const std::string redid = Text(params, "redid");
  const bool server_side = transport && transport->GetDirection() == 1;
  log.Info("P2P: Device connector established %s connection #%s of device '%s'.",
           server_side ? "Server" : "Client", cid.c_str(), devid.c_str());
  // On a direct link only the connecting side reports; a relayed or
  // hole-punched link has no accepting side, so both report.
  const bool report = !(server_side && redid.empty());
  // A new registration of an id may end again; its mark goes before the
  // transport can report.
  if (!_connections.GetConnection(cid)) ForgetEnded(cid);
  if (_connections.Add(cid, params, transport)) {
    log.Debug("P2P: Connection #%s of device '%s' moved to 'device connections'.", cid.c_str(),
              devid.c_str());
    if (report) SendConnectionInfo(cid, phase, "connected", "OK", 0);
    return;
  }
  log.Error("P2P: Connection #%s was established but not saved, so terminating...", cid.c_str());
  if (transport) transport->Shutdown();
  if (report) SendConnectionInfo(cid, phase, "disconnected", "tcp_error", 0);
  log.Info("P2P: Connection #%s was terminated.", cid.c_str());
}

void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                             const std::string& /*devid*/,
                                                             const std::string& phase, int code) {
  CV_LOGGER(0).Error("P2P: Device connector faied to establish connection #%s: %d", cid.c_str(),
                     code);
  SendConnectionInfo(cid, phase, "disconnected", "tcp_error", 0);
}

// ---- Registry reports.

void SessionImpl::DeviceConnectionParametersUpdated(const std::string& cid, const std::string&,
                                                    const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("P2P: Some parameters of connection #%s were updated", cid.c_str());
}

void SessionImpl::DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command,
                                              int code) {
  const LaunchResult& result = FindLaunchResult(code);
  CV_LOGGER(0).Debug("USB Device Server for connection #%s %s", cid.c_str(), result.log_word);
  AcknowledgeMasterCommand(command, result.ack);
}

bool SessionImpl::MarkEnded(const std::string& cid) {
  std::lock_guard<std::mutex> lock(_ended_guard);
  if (!_ended.insert(cid).second) return false;
  _ended_order.push_back(cid);
  // Only a late duplicate needs the mark; old ones go first.
  while (_ended_order.size() > kEndedRemembered) {
    _ended.erase(_ended_order.front());
    _ended_order.pop_front();
  }
  return true;
}

void SessionImpl::ForgetEnded(const std::string& cid) {
  std::lock_guard<std::mutex> lock(_ended_guard);
  _ended.erase(cid);
}

bool SessionImpl::ServedByAnotherConnection(const std::string& cid, const std::string& devid) {
  const std::string self = GetNodeID();
  for (const auto& other : _connections.GetKnownConnectionIDs()) {
    // One that is closing as well does not count: else two ends at once
    // would each leave the entry to the other.
    if (other == cid || !_connections.IsActive(other)) continue;
    auto record = _connections.GetConnection(other);
    if (!record || record->devid != devid) continue;
    Json::Value info(Json::objectValue);
    if (_connections.GetConnectionInfo(other, info) && Text(info, "nid_server") == self)
      return true;
  }
  return false;
}

void SessionImpl::DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                                const std::string& nid_server,
                                                const std::string& phase, int reason,
                                                int64_t seconds) {
  auto log = CV_LOGGER(0);
  // Runs on the connection's own loop.
  if (!MarkEnded(cid)) {
    log.Warning("P2P: Connection #%s was already reported as finished", cid.c_str());
    return;
  }
  std::string word;
  if (reason != 0) {
    log.Error("P2P: Connection #%s finished with error: %d", cid.c_str(), reason);
    word = "tcp_error";
  } else {
    log.Debug("P2P: Connection #%s finished after %ld seconds", cid.c_str(),
              static_cast<long>(seconds));
  }
  const LinkSnapshot link = SnapshotLink();
  SendConnectionInfo(link.master, cid, phase, "disconnected", word, static_cast<long>(seconds));
  if (nid_server == GetNodeID()) {
    // A newer connection of the same device may hold the entry by now.
    if (ServedByAnotherConnection(cid, devid))
      log.Debug("P2P: Device '%s' is shared by a newer connection, its owner stays", devid.c_str());
    else
      ClearDeviceOwner(devid);
  }
  _control.BroadcastConnectionStatus(cid, nid_server, devid, "deleted", false);
  if (!link.activated) SetOfflineMode();
}

void SessionImpl::DeviceConnectionStateChanged(const std::string& cid) {
  _nodes.OnConnectionStateChanged(cid);
}

void SessionImpl::DeviceConnectionWantsDisconnect(const std::string& cid) {
  auto log = CV_LOGGER(0);
  // Runs on the connection's own loop.
  DisconnectDevice(cid);
  log.Debug("Sending 'disconnect_remote_dev' to server...");
  if (JSON::Connection::Ptr master = SnapshotLink().master) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "disconnect_remote_dev";
    request["cid"] = cid;
    master->Request(request, nullptr, nullptr);
  }
  _connections.Close(cid);
}

// ---- Node model reports.

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string& cid,
                                                      const std::string& nid_server,
                                                      const std::string& devid,
                                                      const std::string& status, bool restore) {
  if (status == "deleted" && !_connector.Cancel(cid)) _connections.Close(cid);
  _control.BroadcastConnectionStatus(cid, nid_server, devid, status, restore);
  _control.BroadcastNotifyListDevs(nid_server);
}

void SessionImpl::NodesManagerUpdatedConnInfo(const std::string& cid, const Json::Value& record) {
  _connections.SetMasterInfo(cid, record);
}

bool SessionImpl::NodesManagerGetConnectionAliveStatus(const std::string& cid) {
  return _connections.IsActive(cid);
}

void SessionImpl::NodesManagerUpdatedConnectedDevice(const std::string& cid,
                                                     const Json::Value& device) {
  _connections.SetDeviceInfo(cid, device);
}

// ---- Session operations.

bool SessionImpl::DisconnectDevice(const std::string& cid) {
  if (!_connections.DisableKeepdev(cid)) return false;
  Json::Value info(Json::objectValue);
  if (!_connections.GetConnectionInfo(cid, info)) return false;
  // Only the attaching side forgets the remembered connection.
  if (Text(info, "nid_client") != GetNodeID()) return false;
  const std::string devid = Text(info, "devid");
  const std::string nid_server = Text(info, "nid_server");
  if (devid.empty() || nid_server.empty()) return false;
  // The user ended it: it is not made again automatically.
  DisableAutoReconnect(devid, nid_server);
  return true;
}

void SessionImpl::SetOfflineMode() {
  Session::NodesManager::NodeIDs changed;
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(_nodes_guard);
    any = _nodes.SetOfflineMode(changed);
  }
  if (!any) return;
  for (const auto& nid : changed) _control.BroadcastNotifyListDevs(nid);
}

void SessionImpl::CancelIncompleteConnections() { _connections.CancelIncomplete(); }

void SessionImpl::OnDeviceConnectionsStatsTimer() {
  if (!_activated.load()) return;
  if (_control.HasClients()) {
    const auto ids = _connections.GetKnownConnectionIDs();
    if (!ids.empty()) {
      CV_LOGGER(0).Debug("Sending 'connection_status' to all Control clients by timer");
      for (const auto& cid : ids) {
        Json::Value info(Json::objectValue);
        if (!_connections.GetConnectionInfo(cid, info)) continue;
        _control.BroadcastConnectionStatus(cid, Text(info, "nid_server"), Text(info, "devid"), "",
                                           false);
      }
    }
  }
  Post([](SessionImpl& session) { session.OnDeviceConnectionsStatsTimer(); },
       _timings.stats_interval_ms);
}

// ---- Control operations.

bool SessionImpl::ControlDisconnectsDevice(const std::string& cid) { return DisconnectDevice(cid); }

bool SessionImpl::ControlForcesDisconnectDevice(const std::string& cid) {
  if (!_connections.Close(cid)) return false;
  // No server reports the end of a connection it does not know or was not
  // asked about: the node model lets it go here, or the clients would list
  // it for good.
  std::string nid, devid;
  if (_nodes.GetConnectionOwner(cid, nid, devid)) {
    Json::Value account(Json::objectValue);
    account["conns"][cid]["st"] = "deleted";
    _nodes.ProcessConnections(account);
  }
  return true;
}

bool SessionImpl::ControlWantsDisconnectAll() {
  auto log = CV_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(_state_guard);
    if (_activated.load()) {
      log.Info("disconnect all supported only in offline mode");
      return false;
    }
  }
  // Not under _state_guard: the registry waits for its connections' end
  // reports, which take it on their own loops. Activation runs on this loop,
  // so it cannot start meanwhile.
  {
    std::lock_guard<std::mutex> lock(_nodes_guard);
    log.Debug("Terminating Nodes Manager...");
    _nodes.Terminate();
    log.Debug("Nodes Manager terminated.");
  }
  log.Debug("Terminating Device Connections...");
  _connections.Terminate();
  log.Debug("Device Connections terminated.");
  return true;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string& devid) {
  auto log = CV_LOGGER(0);
  log.Info("Control closes connection of device '%s'", devid.c_str());
  std::string cid;
  if (!_connections.GetServedConnectionID(GetNodeID(), devid, cid)) {
    log.Error("Unable to find Connection ID of local device '%s'.", devid.c_str());
    return false;
  }
  log.Info("We'll close connection with id #%s.", cid.c_str());
  return _connections.Close(cid);
}

bool SessionImpl::ControlWantsDeviceConnectionStats(const std::string& cid, Json::Value& stats) {
  if (!_connections.IsActive(cid)) return false;
  return _connections.GetConnectionStats(cid, stats);
}

bool SessionImpl::ControlWantsDeviceConnectionsInfo(Json::Value& list) {
  const auto ids = _nodes.GetKnownConnectionIDs();
  if (ids.empty()) return false;
  list = Json::Value(Json::arrayValue);
  for (const auto& cid : ids) {
    std::string nid, devid;
    if (!_nodes.GetConnectionOwner(cid, nid, devid)) continue;
    Json::Value record(Json::objectValue);
    if (!_nodes.GetConnectionInfo(nid, devid, record)) continue;
    // The link's key stays inside the service.
    record.removeMember("symmetric_key");
    list.append(record);
  }
  return true;
}

}  // namespace corvane
