/*
 * Builds two requests to the service and applies their answers: this computer's record goes into
 * the controller's model, the proxy settings go to the controller itself. An answer takes effect
 * only when its "err" says ok; otherwise what was known before stays. When get_local_list_dev gets
 * no answer in time, OnTimeout reports to the controller that the service does not answer.
 */
#include "control/service_commands.h"

#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/node_record.h"
#include "control/pipe_timings.h"
#include "control/proxy_settings.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane::control {

namespace {
// An "error" answer carries no record: applied, it would wipe what is known.
bool Succeeded(const Json::Value& answer) {
  return Core::JsonText(MemberOf(answer, "err")) == protocolv3::daemon::error::ok;
}
}  // namespace

Json::Value CommandMessage(const char* cmd, const std::string& tag) {
  Json::Value message(Json::objectValue);
  message["cmd"] = cmd;
  message["tag"] = tag;
  return message;
}

Json::Value CGetLocalListDevCommand::BuildRequest(const std::string& tag) {
  return CommandMessage(protocolv3::daemon::cmd::get_local_list_dev, tag);
}

void CGetLocalListDevCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  if (!Succeeded(message)) return;
  const auto model = Manager()->Controller()->GetModel();
  // The controller may have no model at this moment; the answer is then dropped.
  if (!model) return;
  model->SetLocalNode(Core::JsonText(MemberOf(message, "nid")),
                      Core::JsonText(MemberOf(message, "name")));
  model->ApplyLocalComputer(ConvertNodeRecord(message));
}

int CGetLocalListDevCommand::DefaultTimeoutMs() const {
  // Read at each call and not copied, so a value shortened before the controller starts takes
  // effect here.
  return GetPipeTimings().local_list_timeout_ms;
}

void CGetLocalListDevCommand::OnTimeout() {
  Manager()->Controller()->OnServiceTalking(CDllController::ETK_answers, false);
}

Json::Value CGetProxySettingsCommand::BuildRequest(const std::string& tag) {
  return CommandMessage(protocolv3::daemon::cmd::get_proxy_settings, tag);
}

void CGetProxySettingsCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  // A refused request leaves the settings the controller already holds as they are.
  if (!Succeeded(message)) return;
  Manager()->Controller()->OnProxySettings(ProxyAnswerToJson(message));
}

}  // namespace corvane::control
