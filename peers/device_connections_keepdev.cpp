// Keep-device reconnection: a transport that lost its link keeps its device
// end and waits; the registry asks the session to have the link re-made and
// hands the new link over.
#include <vector>

#include "core/base64.h"
#include "core/logging.h"
#include "net/json_text.h"
#include "peers/device_connections.h"

namespace corvane {

#define DC_LOG() CV_LOGGER(0)

bool Session::DeviceConnections::UTReconnecting(unsigned id) {
  const std::string cid = std::to_string(id);
  if (Delegate* delegate = delegate_.load()) delegate->DeviceConnectionStateChanged(cid);
  return DoReconnect(cid);
}

bool Session::DeviceConnections::DoReconnect(const std::string& cid) {
  if (!IsActive(cid)) {
    DC_LOG().Warning("Unable to reconnect device connection #%s. Probably it was already "
                     "disconnected", cid.c_str());
    return false;
  }
  // The transport found itself waiting before the clients were told of its
  // state, which can take a while; the other node's ask may have brought the
  // new link meanwhile. Asking now would have the server broker a second
  // channel, whose arrival cuts the link just made.
  const ConnectionPtr record = Find(cid);
  if (record && record->transport && !record->transport->IsWaitingReconnect()) {
    DC_LOG().Debug("Device connection #%s got its new link before it asked for one",
                   cid.c_str());
    return true;
  }
  Delegate* delegate = delegate_.load();
  if (delegate != nullptr && delegate->DeviceConnectionWantsReconnect(cid)) {
    DC_LOG().Info("Trying to reconnect device connection #%s", cid.c_str());
    return true;
  }
  // Not logged in: the connection keeps waiting for the next attempt.
  DC_LOG().Warning("Failed to reconnect device connection #%s", cid.c_str());
  DC_LOG().Debug("Probably we lose connection to master server, we will try again later");
  return true;
}

void Session::DeviceConnections::Reconnect(const std::string& collectingLine,
                                           const std::string* nid) {
  DC_LOG().Debug("%s", collectingLine.c_str());
  std::vector<std::string> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [cid, record] : connections_) {
      if (nid != nullptr && record->peer != *nid) continue;
      if (!record->transport->IsWaitingReconnect()) continue;
      DC_LOG().Debug("connection %s is waiting for reconnect", cid.c_str());
      waiting.push_back(cid);
    }
  }
  for (const auto& cid : waiting) {
    DC_LOG().Debug("trying to reconnect connection %s...", cid.c_str());
    DoReconnect(cid);
  }
  DC_LOG().Debug("done");
}

void Session::DeviceConnections::OnKeepdevReconnectAgain() {
  Reconnect("collecting connections waiting for reconnect...", nullptr);
}

void Session::DeviceConnections::OnKeepdevReconnectToNode(const std::string& nid) {
  Reconnect("collecting connections related to node " + nid + " waiting for reconnect...", &nid);
}

bool Session::DeviceConnections::SetIoTransport(const std::string& cid, IO::Transport::Ptr link,
                                                const std::string& key) {
  if (!launched_) {
    DC_LOG().Debug("DeviceConnections is dead.");
    return false;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Info("Connection #%s not found", cid.c_str());
    return false;
  }
  std::vector<unsigned char> bytes;
  if (!key.empty() && !Core::Tools::Base64::Decode(key, bytes)) {
    DC_LOG().Warning("The transport of connection #%s gets its new link without a usable "
                     "symmetric key", cid.c_str());
    bytes.clear();
  }
  // No lock here: the transport replays its unacknowledged packets onto the
  // new link, which may block on the network.
  const bool reading = record->transport->SetIoTransport(std::move(link), bytes);
  if (Delegate* delegate = delegate_.load()) delegate->DeviceConnectionStateChanged(cid);
  return reading;
}

bool Session::DeviceConnections::DisableKeepdev(const std::string& cid) {
  if (!launched_) {
    DC_LOG().Error("DeviceConnections is dead.");
    return false;
  }
  ConnectionPtr record = Find(cid);
  if (!record) return false;
  record->transport->DisableKeepdev();
  return true;
}

bool Session::DeviceConnections::IsWaitingReconnect(const std::string& cid) const {
  ConnectionPtr record = Find(cid);
  return record && record->transport->IsWaitingReconnect();
}

bool Session::DeviceConnections::IsKeepdevEnabled(const std::string& cid) const {
  ConnectionPtr record = Find(cid);
  return record && record->transport->IsKeepdevEnabled();
}

std::map<std::string, Json::Value> Session::DeviceConnections::GetKeepdevConnectionsByNode(
    const std::string& nid) const {
  std::map<std::string, Json::Value> result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [cid, record] : connections_) {
    if (JSON::MaybeGetStrFromJson(record->params, "nid_server", "") != nid) continue;
    Json::Value device = record->device;
    if (!device.isObject() || device.empty()) continue;
    Json::Value conn = record->master.isObject() ? record->master : Json::Value(Json::objectValue);
    conn["cid"] = cid;
    if (record->transport->IsWaitingReconnect()) conn["st"] = "reconnecting";
    device["conn"] = conn;
    result[JSON::MaybeGetStrFromJson(record->params, "devid", "")] = device;
  }
  return result;
}

}  // namespace corvane
