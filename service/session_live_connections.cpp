// The device connections this node still carries, seen against what the
// server says: a complete account record that does not name one of them (a
// server that lost its table) gets it back in the node model and reported, and
// a device this node attaches already is not attached a second time.

#include <set>

#include "core/json_text.h"
#include "core/logging.h"
#include "service/session_impl.h"

namespace corvane {

namespace {

std::string LiveText(const Json::Value& record, const char* key) {
  if (!record.isObject() || !record.isMember(key)) return {};
  return Core::JsonText(record[key]);
}

// The server's record that the registry kept for a connection that stood,
// as the node model holds it; null for one the server never confirmed.
Json::Value LiveRecord(const Session::DeviceConnections& connections, const std::string& cid) {
  Json::Value record = connections.GetMasterInfo(cid);
  const std::string st = LiveText(record, "st");
  if (st != "shared" && st != "reconnecting") return Json::Value();
  Json::Value params(Json::objectValue);
  if (connections.GetConnectionInfo(cid, params) && params.isMember("restore"))
    record["restore"] = params["restore"];
  // Whether it waits for a new link the node model asks the registry.
  record["st"] = "shared";
  return record;
}

}  // namespace

void SessionImpl::ReenterLiveConnections() {
  auto log = CV_LOGGER(0);
  // In id order, as the server's lists come.
  const auto active = _connections.GetActiveConnectionIDs();
  const std::set<std::string> ids(active.begin(), active.end());
  Json::Value conns(Json::objectValue);
  for (const auto& cid : ids) {
    std::string nid, devid;
    if (_nodes.GetConnectionOwner(cid, nid, devid)) continue;  // the server named it
    Json::Value record = LiveRecord(_connections, cid);
    if (record.isNull()) continue;
    log.Info("P2P: Connection #%s of device '%s' is still carried but the server did not name "
             "it: it is kept and reported again.",
             cid.c_str(), LiveText(record, "devid").c_str());
    conns[cid] = record;
  }
  if (conns.empty()) return;
  Json::Value account(Json::objectValue);
  account["conns"] = conns;
  _nodes.ProcessConnections(account);
  // The report made when a connection's link stands, so that the server
  // takes it into its table again. Both ends send it: which end accepted the
  // first link no longer tells (a kept connection may run on a later one),
  // and a relayed link has the server take two such reports anyway.
  for (const auto& cid : conns.getMemberNames()) {
    Json::Value params(Json::objectValue);
    _connections.GetConnectionInfo(cid, params);
    SendConnectionInfo(cid, LiveText(params, "phase"), "connected", "OK", 0);
  }
}

std::string SessionImpl::LiveClientConnection(const std::string& nid_server,
                                              const std::string& devid) const {
  const std::string own = GetNodeID();
  if (nid_server.empty() || devid.empty() || nid_server == own) return {};
  for (const auto& cid : _connections.GetActiveConnectionIDs()) {
    Json::Value params(Json::objectValue);
    if (!_connections.GetConnectionInfo(cid, params)) continue;
    if (LiveText(params, "nid_client") == own && LiveText(params, "nid_server") == nid_server &&
        LiveText(params, "devid") == devid)
      return cid;
  }
  return {};
}

bool SessionImpl::ControlFindsDeviceAttached(const std::string& devid,
                                             const std::string& nid_server) {
  const std::string cid = LiveClientConnection(nid_server, devid);
  if (cid.empty()) return false;
  CV_LOGGER(0).Info("Device '%s' at node #%s is attached already by connection #%s",
                    devid.c_str(), nid_server.c_str(), cid.c_str());
  return true;
}

bool SessionImpl::OrderFindsDeviceAttached(const std::string& cid, const std::string& devid,
                                           const std::string& nid_server) {
  const std::string live = LiveClientConnection(nid_server, devid);
  if (live.empty() || live == cid) return false;
  CV_LOGGER(0).Error("Connection #%s refused: device '%s' at node #%s is attached already by "
                     "connection #%s",
                     cid.c_str(), devid.c_str(), nid_server.c_str(), live.c_str());
  return true;
}

}  // namespace corvane
