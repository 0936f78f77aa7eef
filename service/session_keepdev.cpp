// Keep-device reconnection of the session's device connections, the
// remembered connections of the account, and the session's side of the
// deferred-reconnection loop.

#include <utility>

#include "core/logging.h"
#include "peers/device_connections.h"
#include "peers/nodes_manager.h"
#include "protocol/vocabulary_node.h"
#include "service/session_impl.h"

namespace corvane {

namespace node = protocolv3::node;

// ---- The session as the deferred-reconnection loop sees it.

std::string SessionImpl::AutoReconnectDelegate::GetNodeID() const {
  return session.GetNodeID();
}

// Answers about a connection come from two places: what the node reports is read from _nodes, and
// the client's connection ID from _connections. Both calls take nid before devid, while
// ForgetConnection takes devid first. All are plain strings, so a swapped pair compiles silently.
bool SessionImpl::AutoReconnectDelegate::GetConnectionInfo(const std::string& nid,
                                                           const std::string& devid,
                                                           Json::Value& out) {
  return session._nodes.GetConnectionInfo(nid, devid, out);
}

bool SessionImpl::AutoReconnectDelegate::GetClientConnectionID(const std::string& nid,
                                                               const std::string& devid,
                                                               std::string& cid) {
  return session._connections.GetClientConnectionID(nid, devid, cid);
}

// False means that nothing was sent and none of the three callbacks will be called from here. True
// means only that the request was handed to the link; its outcome arrives through the callbacks.
bool SessionImpl::AutoReconnectDelegate::SendToMaster(
    const Json::Value& request, JSON::Connection::OnAcknowledged onAcknowledged,
    JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) {
  JSON::Connection::Ptr master = session.MasterIfActivated();
  if (!master) return false;
  master->Request(request, std::move(onAcknowledged), std::move(onResponse), std::move(onError));
  return true;
}

void SessionImpl::AutoReconnectDelegate::ForgetConnection(const std::string& devid,
                                                          const std::string& nid) {
  // The saved-or-not result is dropped, and the clients are told in both cases, because the device
  // is out of the in-memory list even when the save failed.
  session.DisableAutoReconnect(devid, nid);
  session.NotifyListDevs(nid);
}

// ---- Keep-device reconnection.

JSON::Connection::Ptr SessionImpl::MasterIfActivated() {
  // Deactivate clears _activated under _state_guard before it takes the link
  // away: a link read under the same lock belongs to an activated session.
  std::lock_guard<std::mutex> lock(_state_guard);
  if (!_activated.load()) return nullptr;
  return GetMaster();
}

// Returns whether the request was handed over, not whether the reconnection worked.
// Acknowledgement and answer are only logged; an error alone leads to further action, through
// OnReconnectDevError.
bool SessionImpl::SendReconnectDev(const std::string& cid) {
  JSON::Connection::Ptr master = MasterIfActivated();
  if (!master) return false;
  Json::Value request(Json::objectValue);
  request["cmd"] = node::cmd::reconnect_dev;
  request["cid"] = cid;
  // The callback may run after the session has gone, so it holds a weak pointer and its own copy
  // of cid. A strong pointer would let a pending request keep the session alive.
  std::weak_ptr<SessionImpl> weak = weak_from_this();
  master->Request(
      request,
      [](const Json::Value&) { CV_LOGGER(0).Tag(node::cmd::reconnect_dev).Debug("ACK"); },
      [](const Json::Value&) { CV_LOGGER(0).Tag(node::cmd::reconnect_dev).Debug("OK"); },
      [weak, cid](const std::string& err, const Json::Value&) {
        if (auto self = weak.lock()) self->OnReconnectDevError(cid, err);
      });
  return true;
}

// Sorts a failed request into three outcomes: a dead link ends the attempt, an unknown connection
// is closed, and any other error asks again later. The retry runs OnKeepdevReconnect, then
// SendReconnectDev, and may come back here. No attempts are counted; the cycle ends when one of
// the checks in OnKeepdevReconnect fails or one of the first two outcomes occurs.
void SessionImpl::OnReconnectDevError(const std::string& cid, const std::string& err) {
  auto log = CV_LOGGER(0);
  log.Info("Connection %s: Reconnect error: %s", cid.c_str(), err.c_str());
  if (err == JSON::kTransportIsDead) {
    // The link to the server is gone: the next activation asks again for
    // every waiting connection.
    return;
  }
  if (err == node::error::connection_not_found) {
    log.Debug("Connection %s not found: let's close it now.", cid.c_str());
    // Closing is posted rather than done inside the error callback. The lambda copies cid, since
    // the reference passed in need not last until the task runs.
    Post([cid](SessionImpl& session) { session._connections.Close(cid); });
    return;
  }
  log.Debug("Try to reconnect connection %s again.", cid.c_str());
  // Much can change during the delay, so the task goes through OnKeepdevReconnect, which checks
  // the connection again, and does not send directly.
  Post([cid](SessionImpl& session) { session.OnKeepdevReconnect(cid); },
       _timings.keepdev_retry_ms);
}

// Sends at once, without the activity, waiting and node status checks that OnKeepdevReconnect
// makes. False means there was no activated session with a link to send on.
bool SessionImpl::DeviceConnectionWantsReconnect(const std::string& cid) {
  return SendReconnectDev(cid);
}

void SessionImpl::OnKeepdevReconnect(const std::string& cid) {
  // An early way out only, read without _state_guard. The test that counts is repeated under the
  // lock in MasterIfActivated when the request is sent.
  if (!_activated.load()) return;
  auto log = CV_LOGGER(0);
  if (!_connections.IsActive(cid)) {
    log.Debug("Connection %s is no more active", cid.c_str());
    return;
  }
  if (!_connections.IsWaitingReconnect(cid)) {
    log.Debug("Connection %s no more waiting reconnect", cid.c_str());
    return;
  }
  const std::string nid = _connections.GetPeerNodeId(cid);
  const std::string status = _nodes.GetNodeStatus(nid);
  // Any status other than "onl", an empty one included, ends this chain of retries, and no new
  // delayed task is posted.
  if (status != "onl") {
    // The node's coming online brings the next try.
    log.Debug("Connection %s with node %s: node is not online (%s)", cid.c_str(), nid.c_str(),
              status.c_str());
    return;
  }
  // The result can be ignored: if nothing was sent, no error callback follows, and so no retry is
  // posted either.
  SendReconnectDev(cid);
}

void SessionImpl::OnKeepdevReconnectAgain() { _connections.OnKeepdevReconnectAgain(); }

void SessionImpl::DeviceConnectorReconnectingOK(const std::string& cid,
                                                IO::Transport::Ptr transport,
                                                const std::string& symmetric_key) {
  // The transport is given up here, so it must not be used after this call, whatever the result. A
  // failure is logged and goes no further: the caller is not told.
  if (_connections.SetIoTransport(cid, std::move(transport), symmetric_key))
    CV_LOGGER(0).Debug("P2P: Connection #%s updated with new transport.", cid.c_str());
  else
    CV_LOGGER(0).Debug("P2P: Failed to update connection #%s with new transport.", cid.c_str());
}

bool SessionImpl::NodesManagerGetConnectionReconnectFlag(const std::string& cid) {
  return _connections.IsWaitingReconnect(cid);
}

bool SessionImpl::NodesManagerGetConnectionEnabledKeepdev(const std::string& cid) {
  return _connections.IsKeepdevEnabled(cid);
}

// ---- Remembered connections.

bool SessionImpl::ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nid,
                                                const std::string& zip) {
  CV_LOGGER(0).Info("Control enables reconnect of '%s' at node #%s", devid.c_str(), nid.c_str());
  return EnableAutoReconnect(devid, nid, zip);
}

// Remembers a device for later reconnection. It needs both a known device description and a
// connection now being served, because the redirector and keep-device settings are taken from that
// connection. The new record stays only if the account could be saved.
bool SessionImpl::EnableAutoReconnect(const std::string& devid, const std::string& nid,
                                      const std::string& zip) {
  auto log = CV_LOGGER(0);
  Json::Value device;
  if (!_nodes.GetDeviceInfo(nid, devid, device)) {
    log.Error("Unable to get information about device '%s' at node #%s", devid.c_str(),
              nid.c_str());
    return false;
  }
  std::string cid;
  Json::Value master;
  // If the lookup fails, master stays a null value and the test below rejects it, so one check
  // covers both a missing connection and missing information.
  if (_connections.GetServedConnectionID(nid, devid, cid))
    master = _connections.GetMasterInfo(cid);
  if (cid.empty() || !master.isObject() || master.empty()) {
    log.Error("There is no connection established with device '%s' at node #%s; so we won't "
              "store this connection.", devid.c_str(), nid.c_str());
    return false;
  }
  const Json::Value& redid = master[node::obj::conn_info::redirector_id];
  const Json::Value& keepdev = master[node::obj::conn_info::keepdev];
  Json::Value old;
  // Must be read before AddPendingConnection replaces the record, so that a failed save can put
  // back what was there.
  _user->GetPendingConnection(devid, nid, old);
  // A missing or non-string redirector becomes "". The keep-device flag may be a boolean or a
  // number: true and 1 enable it, 0 does not, and a string such as "1" counts as false.
  _user->AddPendingConnection(device, devid, nid, zip, redid.isString() ? redid.asString() : "",
                              keepdev.isBool() ? keepdev.asBool()
                                               : keepdev.isIntegral() && keepdev.asInt64() != 0);
  if (!_user->SaveChange("the auto-reconnect of device '" + devid + "' at node #" + nid,
                         [&] { _user->PutPendingConnection(devid, nid, old); }))
    return false;
  log.Debug("Enabled auto-reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
  return true;
}

SessionImpl::Change SessionImpl::ControlDisablesDeviceReconnect(const std::string& devid,
                                                                const std::string& nid) {
  CV_LOGGER(0).Info("Disable auto-reconnect to device '%s' at node #%s", devid.c_str(),
                    nid.c_str());
  // The result is kept until after the broadcast, so a failed save changes only the returned
  // value, not what the clients are told.
  const bool saved = DisableAutoReconnect(devid, nid);
  // Forgotten either way: the clients see it so.
  NotifyListDevs(nid);
  return saved ? Change::kDone : Change::kNotSaved;
}

void SessionImpl::NotifyListDevs(const std::string& nid) { _control.BroadcastNotifyListDevs(nid); }

// False means only that the save failed; a device that was not remembered gives true without
// touching the account record. Unlike EnableAutoReconnect, a failed save is not rolled back.
bool SessionImpl::DisableAutoReconnect(const std::string& devid, const std::string& nid) {
  auto log = CV_LOGGER(0);
  // Nothing to forget is nothing to save.
  Json::Value pending;
  bool saved = true;
  if (_user->GetPendingConnection(devid, nid, pending)) {
    // Never put back when unsaved: the next sight of the device would
    // connect again what the user let go.
    _user->RemovePendingConnection(devid, nid);
    saved = _user->Save();
    if (!saved)
      log.Warning("The account record of '%s' could not be saved: device '%s' at node #%s is "
                  "forgotten until the service restarts, then remembered again.",
                  _user->title.c_str(), devid.c_str(), nid.c_str());
  }
  log.Debug("Disabled auto reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
  return saved;
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string& devid,
                                                      const std::string& nid) {
  // Neither reports the save result nor notifies the clients here, unlike the path taken by
  // ControlDisablesDeviceReconnect.
  DisableAutoReconnect(devid, nid);
}

// ---- The deferred-reconnection loop.

void SessionImpl::AutoReconnectAppearedDevice(const std::string& nid, const std::string& devid) {
  // The session's own node is never a target. The running check also creates the loop object if
  // this is its first use.
  if (nid == GetNodeID() || !AutoReconnectRunning()) return;
  // Turns a missing or non-string field into "", so the comparisons below simply fail instead of
  // meeting a wrong type.
  auto text = [](const Json::Value& value) { return value.isString() ? value.asString() : ""; };
  Json::Value pending;
  if (!_user->GetPendingConnection(devid, nid, pending)) return;
  Json::Value device;
  if (!_nodes.GetDeviceInfo(nid, devid, device) || text(device["st"]) != "onl") return;
  if (!_nodes.FromMyAccount(nid)) {
    // Another account's device: only while its first invite stands accepted.
    Json::Value invites;
    if (!_nodes.GetInviteInfo(nid, devid, invites) || !invites.isObject() || invites.empty())
      return;
    // The emptiness test above makes begin() valid to read. Only this one entry counts: if it is
    // "pending" and a second is "accepted", the device is still skipped.
    if (text((*invites.begin())["st"]) != "accepted") return;
  }
  auto log = CV_LOGGER(0);
  log.Info("Look like we should auto-reconnect device '%s' at Node#%s", devid.c_str(),
           nid.c_str());
  // One of three conditions is enough to schedule now: a visible node, an external address on this
  // side, or a remembered redirector. With neither of the first two, a non-empty redirector still
  // schedules, while "" defers the device.
  if (_nodes.IsVisible(nid) || GetStatusFlag(EXTERNAL_IP) ||
      !text(pending[node::obj::conn_info::redirector_id]).empty()) {
    log.Info("Auto-reconnect of device '%s' at Node#%s will be scheduled.", devid.c_str(),
             nid.c_str());
    PostAutoReconnect(devid, nid);
  } else {
    log.Info("Auto-reconnect of device '%s' at Node#%s will be deferred.", devid.c_str(),
             nid.c_str());
    PostDeferAutoReconnect(devid, nid);
  }
}

// Builds the loop on first use, under a lock so that two threads cannot create it twice. _user and
// the timings are handed over at that moment, so they must be set before the first call; later
// changes to _timings do not reach the loop.
AutoReconnect& SessionImpl::AutoReconnects() {
  std::lock_guard<std::mutex> lock(_auto_reconnect_guard);
  if (!_auto_reconnect) {
    AutoReconnect::Timings timings;
    timings.defer_ms = _timings.auto_defer_ms;
    timings.retry_step_ms = _timings.auto_retry_step_ms;
    timings.answer_wait_ms = _timings.auto_answer_wait_ms;
    // The delegate comes first because the loop receives it as a raw pointer. It must stay alive
    // for as long as the loop may use it.
    _auto_reconnect_delegate = std::make_unique<AutoReconnectDelegate>(*this);
    _auto_reconnect =
        std::make_unique<AutoReconnect>(_auto_reconnect_delegate.get(), _user, timings);
  }
  return *_auto_reconnect;
}

void SessionImpl::LaunchAutoReconnect() {
  // A session that is ending starts nothing that Deactivate would have to stop.
  if (_terminating.load()) return;
  AutoReconnects().Launch();
}

// No null check is needed: if the loop was never used, it is created here and then terminated.
void SessionImpl::TerminateAutoReconnect() { AutoReconnects().Terminate(); }

bool SessionImpl::AutoReconnectRunning() { return AutoReconnects().IsRunning(); }

bool SessionImpl::PostAutoReconnect(const std::string& devid, const std::string& nid) {
  return AutoReconnects().PostAutoReconnect(devid, nid);
}

bool SessionImpl::PostDeferAutoReconnect(const std::string& devid, const std::string& nid) {
  return AutoReconnects().PostDeferAutoReconnect(devid, nid);
}

// Takes a node alone, with no device, whereas deferring names both.
bool SessionImpl::PostUnDeferAutoReconnect(const std::string& nid) {
  return AutoReconnects().PostUnDeferAutoReconnect(nid);
}

void SessionImpl::DoAutoReconnect(const std::string& devid, const std::string& nid) {
  AutoReconnects().DoAutoReconnect(devid, nid);
}

void SessionImpl::DoDeferAutoReconnect(const std::string& devid, const std::string& nid) {
  AutoReconnects().DoDeferAutoReconnect(devid, nid);
}

void SessionImpl::DoUnDeferAutoReconnect(const std::string& nid) {
  AutoReconnects().DoUnDeferAutoReconnect(nid);
}

}  // namespace corvane
