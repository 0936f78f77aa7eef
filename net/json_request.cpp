/*
 * Sends commands and answers over a connection that may be null, and writes the log lines for
 * their outcome. SendRequest fills in missing callbacks with the two Log functions, so a caller
 * that passes none still gets a trace of success or failure. Nothing is kept between calls.
 */
#include "net/json_request.h"

#include "core/json_text.h"
#include "core/logging.h"
#include "net/json_passwords.h"
#include "protocol/vocabulary.h"

namespace corvane::JSON {

namespace meta = protocolv3::node::meta;

namespace {

// With the label "master" the line reads "No master connection", with an empty one "No
// connection", without a double space.
const char* Space(const std::string& label) { return label.empty() ? "" : " "; }
const char* Possessive(const std::string& label) { return label.empty() ? "" : "'s "; }

// Json::Value::get is only allowed on an object or null, hence the test before it.
std::string MemberText(const Json::Value& message, const char* key) {
  return message.isObject() ? Core::JsonText(message.get(key, Json::Value())) : std::string();
}

}  // namespace

bool SendRequest(const std::string& label, Connection::Ptr connection, const Parameters& params,
                 Connection::OnResponse onResponse, Connection::OnError onError) {
  // Taken out of params up front: the default callbacks hold their own copies of label and cmd and
  // do not depend on arguments that end with this call.
  const std::string cmd = MemberText(params, meta::command);
  if (!onResponse)
    onResponse = [label, cmd](const Json::Value& response) { LogOkResponse(label, cmd, response); };
  if (!onError)
    onError = [label, cmd](const std::string& err, const Json::Value&) {
      LogErrorResponse(label, cmd, err);
    };
  if (!connection) {
    CV_LOGGER(0).Error("No %s%sconnection to send the command '%s' to.", label.c_str(),
                       Space(label), cmd.c_str());
    return false;
  }
  connection->Request(params, std::move(onResponse), std::move(onError));
  return true;
}

bool SendResponse(const std::string& label, Connection::Ptr connection, const Json::Value& request,
                  const std::string& err, const Parameters& params) {
  if (!connection) {
    CV_LOGGER(0).Error("No %s%sconnection to send the answer to command '%s' to.", label.c_str(),
                       Space(label), MemberText(request, meta::command).c_str());
    return false;
  }
  // The members set below replace any of the same name in params. A request without a tag is
  // answered with a null one.
  Json::Value answer = params;
  const auto copy = [&](const char* key) {
    answer[key] = request.isObject() ? request.get(key, Json::Value()) : Json::Value();
  };
  copy(meta::command);
  copy(meta::tag);
  answer[meta::error] = err;
  connection->Send(answer);
  return true;
}

void LogOkResponse(const std::string& label, const std::string& cmd, const Json::Value& response) {
  Core::Logging::Logger logger = CV_LOGGER(0);
  // Tested first, because the copy, the masking and the styled text are wasted work when the line
  // is not written.
  if (!logger.Enabled(Core::Logging::kDebug)) return;
  // Replies can carry secrets too.
  Json::Value masked = response;
  MaskPasswords(masked);
  // toStyledString ends its text with a line feed, which would leave a blank line in the log.
  std::string styled = masked.toStyledString();
  while (!styled.empty() && styled.back() == '\n') styled.pop_back();
  logger.Debug("%s%s'%s' request completed successfuly. response: %s", label.c_str(),
               Possessive(label), cmd.c_str(), styled.c_str());
}

void LogErrorResponse(const std::string& label, const std::string& cmd, const std::string& err) {
  CV_LOGGER(0).Error("%s%s'%s' request failed with error: %s", label.c_str(), Possessive(label),
                     cmd.c_str(), err.c_str());
}

}  // namespace corvane::JSON
