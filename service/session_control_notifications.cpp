// What the control clients of a session are told: the status every new
// client gets and each later change, built from what the session gives.

#include <json/value.h>

#include "core/json_text.h"
#include "core/logging.h"
#include "protocol/vocabulary_daemon.h"
#include "service/session_control.h"

namespace corvane {

namespace daemon = protocolv3::daemon;

namespace {

// Sets the command only. The tag is given to each client's copy when it is queued, since each
// client's outbox counts its own tags.
Json::Value Notification(const char* cmd) {
  Json::Value message(Json::objectValue);
  message[daemon::meta::command] = cmd;
  return message;
}

// Shared by the builder of the initial status and the two chat broadcasts, so the members have the
// same names in each. Callers that have the history add it as "msg"; without that member the
// message reports the status alone.
Json::Value ChatStatus(const std::string& nid, const std::string& status) {
  Json::Value message = Notification(daemon::cmd::chat_status_gui);
  message["nid"] = nid;
  message["status"] = status;
  return message;
}

}  // namespace

Session::Control::Message Session::Control::MakeServiceStatus(Delegate* delegate) const {
  Json::Value status(Json::objectValue);
  // A null message stands for "nothing to send" in all the builders: the initial status skips it,
  // so a missing part does not hold back the others.
  if (!delegate->ControlWantsServiceStatus(status)) return Message();
  Json::Value message = Notification(daemon::cmd::service_status);
  message["status"] = status;
  return message;
}

Session::Control::Message Session::Control::MakeNodeInfo(Delegate* delegate) const {
  const Session::Info::Data info = delegate->GetInfo();
  Json::Value message = Notification(daemon::cmd::node_info);
  message["nid"] = info.nid;
  message["name"] = info.name;
  message["server"] = info.server;
  message["email"] = info.email;
  message["level"] = info.level;
  if (!info.nick.empty()) message["nick"] = info.nick;
  // The first append turns the null member into an array, so a node that knows no others sends no
  // "nodes" member at all, not an empty array.
  for (const auto& nid : info.nodes) message["nodes"].append(nid);
  // What the client library keeps of the account.
  Json::Value account(Json::objectValue);
  std::string id_user;
  // Without user settings "id_user" is sent as an empty text. The id is copied out under the lock
  // of the settings, which is released before the delegate is asked for the team below.
  if (Settings::User::Ptr user = delegate->GetUserSettings()) {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    id_user = user->id_user;
  }
  account["id_user"] = id_user;
  account["username"] = info.email;
  // A team account: the server has named a team or listed its members (a
  // session holds an empty team object until then).
  Json::Value team(Json::objectValue);
  // isObject has to come before the lookups, which JsonCpp refuses on other types. An empty team
  // object gives false, while {"m": ["x"]} gives true even without a name. Looking up a missing
  // member adds it as null, but only to this local `team`, which is not sent.
  account["subacc"] = delegate->ControlWantsTeamInfo(team) && team.isObject() &&
                      (!Core::JsonText(team["name"]).empty() || !team["m"].empty());
  message["account"] = account;
  return message;
}

Session::Control::Message Session::Control::MakeNotifyListDevs(Delegate* delegate,
                                                               const std::string& nid) const {
  Json::Value record(Json::objectValue);
  // The delegate's record itself becomes the message, so anything but an object is dropped: a
  // command could not be set on it.
  if (!delegate->ControlWantsNodeInfo(nid, record) || !record.isObject()) return Message();
  // Set after the delegate has filled the record, so it replaces a command the record may have
  // brought along.
  record[daemon::meta::command] = daemon::cmd::notify_list_devs;
  return record;
}

std::vector<Session::Control::Message> Session::Control::MakeAllNotifyListDevs(
    Delegate* delegate) const {
  std::vector<Message> messages;
  for (const auto& nid : delegate->GetInfo().nodes) {
    Message message = MakeNotifyListDevs(delegate, nid);
    // Nodes for which the delegate has no record are left out, so there can be fewer messages than
    // nodes.
    if (!message.isNull()) messages.push_back(std::move(message));
  }
  return messages;
}

Session::Control::Message Session::Control::MakeConnectionStatus(
    Delegate* delegate, const std::string& cid, const std::string& nid, const std::string& devid,
    const std::string& status, bool auto_connect) const {
  Json::Value message = Notification(daemon::cmd::connection_status);
  message["id_connection"] = cid;
  message["id_comp"] = nid;
  message["id_device"] = devid;
  // An empty status leaves the member out instead of sending an empty text. "auto_connect" is
  // always present, and "stats" only when the delegate has figures for the connection.
  if (!status.empty()) message["status"] = status;
  message["auto_connect"] = auto_connect;
  Json::Value stats(Json::objectValue);
  if (delegate->ControlWantsDeviceConnectionStats(cid, stats)) message["stats"] = stats;
  return message;
}

Session::Control::Message Session::Control::MakeBanners(Delegate* delegate) const {
  Json::Value banners(Json::objectValue);
  // `inner` refers to the object inside `banners`, so the delegate fills it in place. The client
  // gets two levels, "x_banners" holding "banners"; assigning to `banners` before the delegate is
  // done would leave the reference dangling.
  Json::Value& inner = banners["banners"] = Json::Value(Json::objectValue);
  if (!delegate->ControlWantsBanners(inner)) {
    CV_LOGGER(0).Warning("Banners were not sent to client");
    return Message();
  }
  Json::Value message = Notification(daemon::cmd::banner);
  message["x_banners"] = banners;
  return message;
}

Session::Control::Message Session::Control::MakeChatStatusAndHistory(
    Delegate* delegate, const std::string& nid) const {
  std::string status;
  Json::Value history;
  // A node for which the delegate reports no chat gives no message. Where there is one, "msg" is
  // sent even if the history was left null.
  if (!delegate->ControlWantsChatStatusAndHistory(nid, status, history)) return Message();
  Json::Value message = ChatStatus(nid, status);
  message["msg"] = history;
  return message;
}

Session::Control::Message Session::Control::MakeMulticonnBwlist(Delegate* delegate) const {
  Json::Value lists(Json::objectValue);
  if (!delegate->ControlWantsMulticonnBwlist(lists)) {
    CV_LOGGER(0).Error("Unable to get multiconn bwlist");
    return Message();
  }
  Json::Value message = Notification(daemon::cmd::multiconn_bwlist);
  message["multiconn"] = lists;
  return message;
}

Session::Control::Message Session::Control::MakeTeamInfo(Delegate* delegate) const {
  Json::Value team(Json::objectValue);
  // A team object that is still empty counts as success and is sent; only a refusal by the
  // delegate is logged and dropped.
  if (!delegate->ControlWantsTeamInfo(team)) {
    CV_LOGGER(0).Error("Unable to get team info");
    return Message();
  }
  Json::Value message = Notification(daemon::cmd::team);
  message["team"] = team;
  return message;
}

// Collects what a new client needs in the order it will hear it: service status, this node, the
// devices of the other nodes, banners, chats, bandwidth lists, team, and last one message per
// device connection. The delegate is asked with mutex_ free. Add may run this on any thread.
std::vector<Session::Control::Message> Session::Control::MakeInitialStatus(
    Delegate* delegate) const {
  std::vector<Message> messages;
  auto push = [&messages](Message message) {
    if (!message.isNull()) messages.push_back(std::move(message));
  };
  push(MakeServiceStatus(delegate));
  const bool logged = delegate->ControlWantsServerLoginStatus();
  UpgradeFlag upgrade_required;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, as launching or terminating may change the pointer on another thread,
    // and called only after the lock is released.
    upgrade_required = upgrade_required_;
  }
  // A client of a node that must be upgraded gets just two things, the service status and this
  // notice. A session that is logged in gets the full status even when the mark is set, and a null
  // function counts as no mark.
  if (upgrade_required && upgrade_required() && !logged) {
    push(Notification(daemon::cmd::required_software_upgrade));
    return messages;
  }
  push(MakeNodeInfo(delegate));
  for (auto& message : MakeAllNotifyListDevs(delegate)) push(std::move(message));
  push(MakeBanners(delegate));
  for (const auto& nid : delegate->GetInfo().nodes) push(MakeChatStatusAndHistory(delegate, nid));
  push(MakeMulticonnBwlist(delegate));
  push(MakeTeamInfo(delegate));
  Json::Value connections(Json::arrayValue);
  if (delegate->ControlWantsDeviceConnectionsInfo(connections) && connections.isArray()) {
    for (const auto& connection : connections) {
      // A row that is not an object is skipped, since its members could not be looked up.
      if (!connection.isObject()) continue;
      const Json::Value& restore = connection["restore"];
      // The row's short names become the notification's longer ones here: "cid" goes out as
      // "id_connection", "nid_server" as "id_comp" and "devid" as "id_device". A "restore" that is
      // missing or not a boolean counts as false.
      push(MakeConnectionStatus(delegate, Core::JsonText(connection["cid"]),
                                Core::JsonText(connection["nid_server"]),
                                Core::JsonText(connection["devid"]),
                                Core::JsonText(connection["st"]),
                                restore.isBool() && restore.asBool()));
    }
  }
  return messages;
}

void Session::Control::BroadcastServiceStatus() {
  if (Delegate* delegate = GetDelegate()) SendToAll(MakeServiceStatus(delegate));
}

// Asks the delegate for nothing and adds nothing: the given message must already be a whole
// notification with its command, not just the status object.
void Session::Control::BroadcastServiceStatus(const Json::Value& message) {
  if (GetDelegate()) SendToAll(message);
}

void Session::Control::BroadcastNodeInfo() {
  if (Delegate* delegate = GetDelegate()) SendToAll(MakeNodeInfo(delegate));
}

void Session::Control::BroadcastNotifyListDevs(const std::string& nid) {
  if (Delegate* delegate = GetDelegate()) SendToAll(MakeNotifyListDevs(delegate, nid));
}

void Session::Control::BroadcastConnectionStatus(const std::string& cid, const std::string& nid,
                                                 const std::string& devid,
                                                 const std::string& status, bool auto_connect) {
  Delegate* delegate = GetDelegate();
  // With nobody listening, the statistics are not gathered. A client that joins later finds the
  // connection in its initial status.
  if (!delegate || !HasClients()) return;
  SendToAll(MakeConnectionStatus(delegate, cid, nid, devid, status, auto_connect));
}

void Session::Control::BroadcastBanners(const Json::Value& banners) {
  if (!GetDelegate()) return;
  Json::Value message = Notification(daemon::cmd::banner);
  // Stored without the extra level that MakeBanners adds, so `banners` has to contain the
  // "banners" member already for clients to see the same shape both ways.
  message["x_banners"] = banners;
  SendToAll(message);
}

void Session::Control::BroadcastRequiredSoftwareUpgrade() {
  if (GetDelegate()) SendToAll(Notification(daemon::cmd::required_software_upgrade));
}

void Session::Control::BroadcastChatStatus(const std::string& nid, const std::string& status) {
  if (GetDelegate()) SendToAll(ChatStatus(nid, status));
}

// Uses the same command word a client sends its own chat messages with; here it carries one from
// the session to the clients, with the node's nid beside it.
void Session::Control::BroadcastChatMessage(const std::string& nid, const Json::Value& message) {
  if (!GetDelegate()) return;
  Json::Value notification = Notification(daemon::cmd::chat_msg);
  notification["nid"] = nid;
  notification["msg"] = message;
  SendToAll(notification);
}

// Has the same shape as the chat part of the initial status, so a client can treat a history alike
// whether it has just joined or not.
void Session::Control::BroadcastChatHistory(const std::string& nid, const std::string& status,
                                            const Json::Value& history) {
  if (!GetDelegate()) return;
  Json::Value message = ChatStatus(nid, status);
  message["msg"] = history;
  SendToAll(message);
}

void Session::Control::BroadcastMulticonnBwlist() {
  // Testing for clients first also keeps the builder's error out of the log when there is nobody
  // to tell.
  if (Delegate* delegate = GetDelegate(); delegate && HasClients())
    SendToAll(MakeMulticonnBwlist(delegate));
}

void Session::Control::BroadcastTeamInfo() {
  if (Delegate* delegate = GetDelegate(); delegate && HasClients())
    SendToAll(MakeTeamInfo(delegate));
}

}  // namespace corvane
