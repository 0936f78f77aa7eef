/*
 * Reacts to the messages the local service sends unasked. MakeNotificationHandlers ties each
 * message name to a handler object, and the handler's OnNotification gets the connection and the
 * parsed message. Handlers reach the controller and its model through their command manager; they
 * store what the message says in the model, tell the controller, and then usually acknowledge the
 * message on the same connection. Where both are involved the order matters, because controller
 * calls without arguments leave the model as the place to find the new data.
 */
#include "control/notification_handlers.h"

#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/node_record.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "net/json_text.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane::control {

namespace {

namespace cmd = protocolv3::daemon::cmd;

std::string Text(const Json::Value& message, const char* key) {
  return Core::JsonText(MemberOf(message, key));
}

// Passes false as the fallback, so a flag the service leaves out counts as not set.
bool Bool(const Json::Value& object, const char* key) {
  return JSON::MaybeGetBoolFromJson(object, key, false);
}

// True for null, {} and []. Scalars are never empty here, not even 0 or an empty string.
bool Empty(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// Dereferences without a check: a handler may only run while its manager has a controller.
CDllController& Controller(const CCommandWithManager& handler) {
  return *handler.Manager()->Controller();
}

}  // namespace

// Comes first among the computer messages in effect: it records which node is this computer, and
// CNotifyListDevsCommand relies on that to tell local from remote records. Without a model the
// manager and controller are still updated.
void CNodeInfoCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                      const Json::Value& message) {
  const std::string nid = Text(message, "nid");
  const auto model = Controller(*this).GetModel();
  if (model) model->SetLocalNode(nid, Text(message, "name"));
  Manager()->SetLocalNodeId(nid);
  const Json::Value& account = MemberOf(message, kAccountRecordMember);
  if (model) {
    // The records the service sends after this one; readiness waits for them.
    std::vector<std::string> announced;
    const Json::Value& nodes = MemberOf(message, "nodes");
    if (nodes.isArray())
      for (const Json::Value& id : nodes) announced.push_back(Core::JsonText(id));
    // Called even when "nodes" is missing or no array; the model then gets an empty list, with no
    // records to wait for.
    model->SetAnnouncedComputers(announced);
  }
  // An empty account leaves the model's record untouched. Otherwise just these three members are
  // taken over, not the whole account.
  if (model && !Empty(account)) {
    Json::Value record(Json::objectValue);
    CopyMember(account, "username", record, "username");
    CopyMember(account, "id_user", record, "id_user");
    CopyMember(account, "subacc", record, "subacc");
    model->SetAccountRecord(record);
  }
  Controller(*this).SetMiscInfo(Text(message, "email"), Text(message, "server"),
                                Text(message, "nick"));
  // Sent after the local id is stored in both model and manager, so the id is known by the time
  // the answer comes.
  Manager()->RequestLocalListDev(connection);
  AcknowledgeNotification(connection, message);
}

// Splits by node id. For this computer only the "eip" flag is used and a fresh device list is
// requested; another computer's record is converted and applied directly. Without a model the
// message is just acknowledged.
void CNotifyListDevsCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                            const Json::Value& message) {
  const std::string nid = Text(message, "nid");
  if (const auto model = Controller(*this).GetModel()) {
    if (model->IsLocal(nid)) {
      // This computer's record comes only from get_local_list_dev.
      model->SetExternalIpConfirmed(Bool(message, "eip"));
      Manager()->RequestLocalListDev(connection);
    } else {
      model->ApplyRemoteComputer(ConvertNodeRecord(message));
    }
  }
  AcknowledgeNotification(connection, message);
}

// Only the "x_banners" member goes to the controller, not the whole message.
void CNotifyBannerCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                          const Json::Value& message) {
  Controller(*this).OnBanner(MemberOf(message, "x_banners"));
  AcknowledgeNotification(connection, message);
}

// The controller gets the whole message, as a login needs several facts from it, such as the name,
// hardware id and certificate request.
void CRequestLoginCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                          const Json::Value& message) {
  Controller(*this).OnRequestLogin(message);
  AcknowledgeNotification(connection, message);
}

void CRequiredSoftwareUpgradeCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                                     const Json::Value& message) {
  Controller(*this).OnRequiredSoftwareUpgrade();
  AcknowledgeNotification(connection, message);
}

void CServiceStatusCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                           const Json::Value& message) {
  if (const auto model = Controller(*this).GetModel()) {
    const Json::Value& status = MemberOf(message, "status");
    const Json::Value& server = MemberOf(status, "server");
    const Json::Value& ssl = MemberOf(status, "ssl");
    const Json::Value& usb = MemberOf(status, "usb");
    // The server state is set only while a valid certificate exists, and it then needs both flags:
    // "connected" true with "logged" false counts as not connected.
    if (Bool(ssl, "crt_exists") && Bool(ssl, "crt_valid"))
      model->SetServerConnected(Bool(server, "connected") && Bool(server, "logged"));
    // The driver flags do not depend on the certificate and are updated with each status message.
    model->SetUsbDriverOk(Bool(usb, "driver_usb_ok"));
    model->SetSerialDriverOk(Bool(usb, "driver_serial_ok"));
  }
  // Last: whoever sees the pipe connected finds the status in the model.
  Controller(*this).OnServiceStatus(connection);
  AcknowledgeNotification(connection, message);
}

// Passes the converted record to the controller and does not touch the model itself.
void CConnectionStatusCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                              const Json::Value& message) {
  Json::Value record = ConvertConnectionStatus(message);
  // The tag makes the event's id: a repeated message is held once.
  CopyMember(message, "tag", record, "tag");
  Controller(*this).OnConnectionStatus(record);
  AcknowledgeNotification(connection, message);
}

// Chat messages, like the chat status below, go to the controller in the service's own form,
// without renaming keys.
void CChatNotifyMessage::OnNotification(const JSON::Connection::Ptr& connection,
                                        const Json::Value& message) {
  Controller(*this).OnChatMessage(message);
  AcknowledgeNotification(connection, message);
}

void CChatNotifyStatus::OnNotification(const JSON::Connection::Ptr& connection,
                                       const Json::Value& message) {
  Controller(*this).OnChatStatus(message);
  AcknowledgeNotification(connection, message);
}

void CMulticonnBwlistCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                             const Json::Value& message) {
  const auto model = Controller(*this).GetModel();
  if (!model) return;
  // Stored before the controller is told: OnMulticonnBwlist takes no data, so whoever reacts to it
  // has to find the new list in the model.
  model->SetMulticonn(MemberOf(message, "multiconn"));
  Controller(*this).OnMulticonnBwlist();
  AcknowledgeNotification(connection, message);
}

void CTeamInfoCommand::OnNotification(const JSON::Connection::Ptr& connection,
                                      const Json::Value& message) {
  const auto model = Controller(*this).GetModel();
  if (!model) return;
  // Same order as for the connection list: the team must be in the model before OnTeamInfo
  // announces it.
  model->SetTeam(MemberOf(message, "team"));
  Controller(*this).OnTeamInfo();
  AcknowledgeNotification(connection, message);
}

void CUserUnknownCommand::OnNotification(const JSON::Connection::Ptr&, const Json::Value&) {
  // The service closes the link next; there is nobody to acknowledge to.
  CV_LOGGER(0).Warning("The local service could not identify this user");
  // Keeps the reason in the model, where it can still be read after the link has closed.
  if (const auto model = Controller(*this).GetModel()) model->SetPipeUserUnknown();
}

// A new notification needs an entry here besides its class. Names must be distinct, because a
// second assignment to the same key would silently replace the first handler. The manager is
// passed as a bare pointer and used on each message, so it has to outlive the handlers.
std::unordered_map<std::string, ICommand::Ptr> MakeNotificationHandlers(CCommandManager* manager) {
  std::unordered_map<std::string, ICommand::Ptr> handlers;
  handlers[cmd::node_info] = std::make_shared<CNodeInfoCommand>(manager);
  handlers[cmd::notify_list_devs] = std::make_shared<CNotifyListDevsCommand>(manager);
  handlers[cmd::banner] = std::make_shared<CNotifyBannerCommand>(manager);
  handlers[cmd::request_login] = std::make_shared<CRequestLoginCommand>(manager);
  handlers[cmd::required_software_upgrade] =
      std::make_shared<CRequiredSoftwareUpgradeCommand>(manager);
  handlers[cmd::service_status] = std::make_shared<CServiceStatusCommand>(manager);
  handlers[cmd::connection_status] = std::make_shared<CConnectionStatusCommand>(manager);
  handlers[cmd::chat_msg] = std::make_shared<CChatNotifyMessage>(manager);
  handlers[cmd::chat_status_gui] = std::make_shared<CChatNotifyStatus>(manager);
  handlers[cmd::multiconn_bwlist] = std::make_shared<CMulticonnBwlistCommand>(manager);
  handlers[cmd::team] = std::make_shared<CTeamInfoCommand>(manager);
  handlers[cmd::user_unknown] = std::make_shared<CUserUnknownCommand>(manager);
  return handlers;
}

}  // namespace corvane::control
