/*
 * Turns an account reply's HTTP status and body into one JSON object in which "error" is set on
 * every path, with "OK" for a plain success.
 */
#include "control/account_reply.h"

#include "core/json_text.h"

namespace corvane::control {

Json::Value ResultOfAccountReply(unsigned int status, const std::string& body) {
  Json::Value result(Json::objectValue);
  result["http_status_code"] = status;
  if (status != 200) {
    result["error"] = "http_status_error";
    result["http_response"] = body;
    return result;
  }
  Json::Value reply;
  if (!Core::ParseJson(body, reply) || !reply.isObject()) {
    result["error"] = "http_nojson_response";
    result["http_response"] = body;
    return result;
  }
  // Reply members overwrite those already set, http_status_code included.
  for (const std::string& key : reply.getMemberNames()) result[key] = reply[key];
  if (!result.isMember("error")) {
    // A reply's "status" becomes "error" only if it brought no "error" itself.
    if (result.isMember("status")) {
      result["error"] = result["status"];
      result.removeMember("status");
    } else {
      result["error"] = "OK";
    }
  }
  return result;
}

}  // namespace corvane::control
