/*
 * Handles the commands the master sends to a session. OnMasterCommand drops what needs no
 * handling, looks the command up in a table built once and runs its handler. A handler returns
 * null when no answer is due, or a result text that AcknowledgeMasterCommand sends back with the
 * command's own tag. Handlers pass the real work on to the session or its steps.
 */
#include "service/master_commands.h"

#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>

#include "core/json_text.h"
#include "core/logging.h"
#include "protocol/node_schemas.h"
#include "protocol/validator.h"
#include "protocol/vocabulary_node.h"
#include "service/session_impl.h"

namespace corvane {

namespace node = protocolv3::node;

namespace {

// Logs every violation of the schema; true when there was one.
bool has_errors(const protocolv3::validate::Cmd& schema, const Json::Value& message) {
  // Violations are only reported; the handlers here carry on with the message whatever the result.
  protocolv3::validate::Validator validator("", false, {});
  schema.validate(message, validator);
  for (const auto& text : validator.messages()) CV_LOGGER(0).Error("***: %s", text.c_str());
  return !validator.messages().empty();
}

// Gives a shared null value for a missing key or a message that is no object, so callers need no
// check of their own. The reference points into `message` and must not outlive it.
const Json::Value& Member(const Json::Value& message, const char* key) {
  static const Json::Value null;
  if (!message.isObject()) return null;
  const Json::Value* found = message.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : null;
}

// Sets the keep-alive first, if the master asked for a usable interval, and then starts the node's
// login. Null is returned, so no separate acknowledgement goes out.
const char* OnMaster_hello(SessionImpl& session, const Json::Value& message) {
  has_errors(protocolv3::node_val::cmd::hello::request, message);
  if (message.isMember("ping")) {
    int seconds = 0;
    JSON::Connection::Ptr master = session.GetMaster();
    if (ReadPingInterval(message["ping"], seconds) && master)
      master->Ping(std::chrono::seconds(seconds), true);
  }
  if (message.isMember("proto"))
    CV_LOGGER(0).Debug("supported protocols: %s", Core::JsonText(message["proto"]).c_str());
  session.LoginNode();
  return nullptr;
}

const char* OnMaster_goodbye(SessionImpl& session, const Json::Value& message) {
  has_errors(protocolv3::node_val::cmd::goodbye::request, message);
  const std::string reason = Core::JsonText(Member(message, "reason"));
  // The logout runs after this dispatch has returned.
  session.Post([reason](SessionImpl& self) { self.NotifyLogout(reason); });
  return nullptr;
}

// Answers with a result, unlike the other handlers in this file, so the master gets a response to
// its ping.
const char* OnMaster_ping(SessionImpl&, const Json::Value&) { return node::error::ok; }

const char* OnMaster_banner(SessionImpl& session, const Json::Value& message) {
  session.GetSteps().UpdateBanners(session, Member(message, "x_banners"));
  return nullptr;
}

const char* OnMaster_team(SessionImpl& session, const Json::Value& message) {
  session.GetSteps().UpdateTeamInfo(session, Member(message, "team"));
  return nullptr;
}

const char* OnMaster_inf_acc(SessionImpl& session, const Json::Value& message) {
  session.GetSteps().UpdateAccounts(session, Member(message, "x_accs"));
  return nullptr;
}

const char* OnMaster_multiconn(SessionImpl&, const Json::Value& message) {
  // The multi-connection lists stay as they are.
  (void)Member(message, "multiconn");
  return nullptr;
}

}  // namespace

// Accepts a boolean, a whole number or a decimal string, and leaves `seconds` untouched when it
// returns false. So true gives 1, 30 and "30" give 30, while -5, "30s" and "" are refused.
bool ReadPingInterval(const Json::Value& value, int& seconds) {
  if (value.isBool()) {
    seconds = value.asBool() ? 1 : 0;
    return true;
  }
  // isInt also keeps out whole numbers too large for an int, such as 3000000000, which asInt could
  // not convert.
  if (value.isIntegral()) {
    // A negative interval would expire the pong wait at once and fail the link.
    if (value.isInt() && value.asInt() >= 0) {
      seconds = value.asInt();
      return true;
    }
    return false;
  }
  if (value.isString()) {
    const std::string text = value.asString();
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long read = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || read < 0 || read > INT_MAX)
      return false;
    seconds = static_cast<int>(read);
    return true;
  }
  return false;
}

const std::map<std::string, MasterCommandHandler>& MasterCommands() {
  static const std::map<std::string, MasterCommandHandler> table = [] {
    std::map<std::string, MasterCommandHandler> rows = {
      {node::cmd::hello, &OnMaster_hello},
      {node::cmd::goodbye, &OnMaster_goodbye},
      {node::cmd::banner, &OnMaster_banner},
      {node::cmd::multiconn, &OnMaster_multiconn},
      {node::cmd::team, &OnMaster_team},
      {node::cmd::inf_acc, &OnMaster_inf_acc},
      {node::cmd::ping, &OnMaster_ping},
    };
    // Insert keeps existing keys: if a command were in both tables, the handler listed above would
    // win.
    rows.insert(ConnectionOrderCommands().begin(), ConnectionOrderCommands().end());
    return rows;
  }();
  return table;
}

void SessionImpl::OnMasterCommand(const std::string& cmd, const std::string& tag,
                                  const Json::Value& message) {
  auto log = CV_LOGGER(0);
  if (_terminating.load()) {
    log.Info("terminating: ignoring incoming command: %s", cmd.c_str());
    return;
  }
  // A message with "err" is an answer, not a request; answering it in turn would confuse the
  // exchange.
  if (message.isObject() && message.isMember("err")) {
    log.Warning(
        "Incoming cmd <%s> tag <%s> with 'error' field.\nMost likely it's an answer to a command "
        "issued before daemon had reconnected to master.",
        cmd.c_str(), tag.c_str());
    return;
  }
  const auto& table = MasterCommands();
  const auto row = table.find(cmd);
  // An unknown command still gets an answer, so the master learns that it is not supported.
  const char* result =
      row == table.end() ? node::error::not_supported : row->second(*this, message);
  if (result) AcknowledgeMasterCommand(message, result);
}

// Echoes the connection's id so that the master can match the answer: "cid" if present, otherwise
// "chid", never both.
void SessionImpl::AcknowledgeMasterCommand(const Json::Value& message, const std::string& err) {
  const std::string cmd = Core::JsonText(Member(message, "cmd"));
  const std::string tag = Core::JsonText(Member(message, "tag"));
  // Response writes "cmd", "tag" and "err" over the parameters.
  JSON::Object params("cmd", cmd);
  if (message.isObject() && message.isMember("cid"))
    params["cid"] = message["cid"];
  else if (message.isObject() && message.isMember("chid"))
    params["chid"] = message["chid"];
  // Without a master connection the answer is dropped; the local reference keeps the connection
  // alive during the call.
  if (JSON::Connection::Ptr master = GetMaster()) master->Response(cmd, tag, err, params);
}

}  // namespace corvane
