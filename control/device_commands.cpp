/*
 * Builds the JSON request of each client command and turns the service's answer into a result.
 * BuildRequest starts from CommandMessage with the given tag and adds the members its command
 * needs. For record commands, OnAnswer passes the renamed answer to the controller and OnTimeout
 * reports the time-out; the two naming commands then also refresh what the library knows. The
 * certificate command reports to its own callbacks instead, and chat items handle no answer.
 */
#include "control/device_commands.h"

#include "control/command_manager.h"
#include "control/dll_model.h"
#include "control/service_commands.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "protocol/compression.h"

namespace corvane::control {

namespace {
// The match is exact: "ok" or an error text counts as failure.
bool Ok(const Json::Value& answer) { return Core::JsonText(MemberOf(answer, "err")) == "OK"; }

// Gives a real JSON boolean for a setting kept as text; a text other than "true", such as "TRUE",
// becomes false.
Json::Value Flag(const Json::Value& value) { return Json::Value(Core::JsonText(value) == "true"); }
}  // namespace

// An answer's "nid" of "n5" arrives as "id_comp" "n5". Members outside this list, such as "name",
// have to be read from the raw answer, as CSetCompNameCommand does.
Json::Value RenameAnswer(const Json::Value& answer) {
  Json::Value result(Json::objectValue);
  CopyMember(answer, "cmd", result, "command");
  CopyMember(answer, "tag", result, "tag");
  CopyMember(answer, "err", result, "error");
  CopyMember(answer, "cid", result, "id_connection");
  CopyMember(answer, "invid", result, "id_invite");
  CopyMember(answer, "nid", result, "id_comp");
  return result;
}

// Refusals end the record too: the service's "err" goes along as "error", whatever its text.
void CRecordCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  Manager()->Controller()->SetCommandResult(command_id_, RenameAnswer(message));
}

void CRecordCommand::OnTimeout() { Manager()->Controller()->OnCommandTimeout(command_id_); }

Json::Value CSetCompNameCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("node_set_name", tag);
  m["nid"] = nid_;
  m["name"] = name_;
  return m;
}

void CSetCompNameCommand::OnAnswer(const JSON::Connection::Ptr& connection,
                                   const Json::Value& message) {
  // The record gets its result first, also on failure; only an "OK" goes on to change the model.
  CRecordCommand::OnAnswer(connection, message);
  if (!Ok(message)) return;
  std::string name = Core::JsonText(MemberOf(message, "name"));
  // The service's spelling of the name wins; the requested one stands in when the answer carries
  // none.
  if (name.empty()) name = name_;
  if (const auto model = Manager()->Controller()->GetModel()) model->SetComputerName(nid_, name);
}

Json::Value CSetDevNameCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("set_dev_name", tag);
  m["devid"] = devid_;
  m["nick"] = nick_;
  return m;
}

void CSetDevNameCommand::OnAnswer(const JSON::Connection::Ptr& connection,
                                  const Json::Value& message) {
  CRecordCommand::OnAnswer(connection, message);
  // The nickname is not written to the model here; a fresh device list is requested on the link
  // that answered.
  if (Ok(message)) Manager()->RequestLocalListDev(connection);
}

Json::Value CSetAccessDeviceCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("set_access_device", tag);
  m["devid"] = devid_;
  m["st"] = lock_ ? "lok" : "onl";
  return m;
}

Json::Value CSetDisconnectTimeoutCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("set_disconnect_timeout", tag);
  m["devid"] = devid_;
  // This is the device's own setting, not how long the command waits for its answer.
  m["timeout"] = seconds_;
  return m;
}

Json::Value CConnectRemoteDevCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("connect_remote_dev", tag);
  m["devid"] = parameters_->id_device;
  m["nid_client"] = parameters_->id_comp_client;
  m["nid_server"] = parameters_->id_comp_server;
  // An empty choice is replaced by the library's default, so "zip" is filled in either way.
  m["zip"] = parameters_->compress.empty() ? protocolv3::daemon::GetDefaultCompressionAsStr()
                                           : parameters_->compress;
  // Three cases: an empty text leaves "restore" out, "true" sends true, and any other text sends
  // false.
  if (!parameters_->reconnect.empty()) m["restore"] = parameters_->reconnect == "true";
  if (parameters_->keepdev) m["keepdev"] = true;
  return m;
}

Json::Value CSimpleRecordCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage(cmd_, tag);
  // Members are assigned in order, so a key given twice keeps its last value.
  for (const auto& [key, value] : members_) m[key] = value;
  return m;
}

Json::Value CChangeConnectionParametersCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("change_connection_parameters", tag);
  m["cid"] = cid_;
  // Of all the parameters given, only "compress" reaches the service.
  m["zip"] = MemberOf(params_, "compress");
  return m;
}

Json::Value CAddInviteCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("invite_add", tag);
  // A reference into m: the assignments below fill the nested object in place.
  Json::Value& invite = m["invite3"];
  invite["nid"] = nid_;
  invite["devid"] = devid_;
  invite["to"] = to_;
  return m;
}

Json::Value CSetProxySettingsCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("set_proxy_settings", tag);
  // Works from the JSON form, so a section missing there is left out of the request. s and a refer
  // into form, which has to stay alive while they are used.
  const Json::Value form = ProxySettings::ToJson(*settings_);
  if (HasMemberOf(form, "proxy_settings")) {
    const Json::Value& s = form["proxy_settings"];
    Json::Value out(Json::objectValue);
    if (s.isMember("enabled")) out["enabled"] = Flag(s["enabled"]);
    CopyMember(s, "proxy_host", out, "host");
    CopyMember(s, "proxy_port", out, "port");
    TranslateMember(s, "proxy_type", words::proxy_type, out, "type");
    // Taken from the settings object itself, so "dns" is present whenever "settings" is sent.
    out["dns"] = settings_->proxy_dns == "true";
    m["settings"] = out;
  }
  if (HasMemberOf(form, "proxy_auth")) {
    const Json::Value& a = form["proxy_auth"];
    Json::Value out(Json::objectValue);
    if (a.isMember("enabled")) out["enabled"] = Flag(a["enabled"]);
    CopyMember(a, "proxy_user", out, "user");
    CopyMember(a, "proxy_passwd", out, "passwd");
    m["auth"] = out;
  }
  return m;
}

Json::Value CSetCertificateCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage("set_certificate", tag);
  m["email"] = email_;
  m["certificate"] = certificate_;
  return m;
}

void CSetCertificateCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  // An empty callback is skipped; the id tells the receiver which login the answer belongs to.
  if (on_result_) on_result_(id_, RenameAnswer(message));
}

void CSetCertificateCommand::OnTimeout() {
  if (on_timeout_) on_timeout_(id_);
}

Json::Value CChatItemCommand::BuildRequest(const std::string& tag) {
  Json::Value m = CommandMessage(cmd_, tag);
  m["nid"] = nid_;
  m["mid"] = mid_;
  // The member's name varies with the command, so one class can carry a text or a status.
  m[key_] = value_;
  return m;
}

}  // namespace corvane::control
