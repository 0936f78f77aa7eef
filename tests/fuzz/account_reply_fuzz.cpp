// The account server's reply to a signed request, as the HTTPS client hands
// it over: the first byte picks the status (even: 200, odd: the next two
// bytes), the rest is the body. The command result keeps the status; a
// JSON object's members all reach it unchanged, with "error" its own, else
// its "status" (which then goes), else "OK"; anything else is an error word
// with the body kept whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "control/account_reply.h"
#include "core/json_text.h"
#include "tests/fuzz/support/fault.h"

using corvane::fuzz::Fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned status = data[0] % 2 == 0 ? 200u : static_cast<unsigned>(data[1] << 8 | data[2]);
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  const Json::Value result = corvane::control::ResultOfAccountReply(status, body);
  if (!result.isObject() || !result.isMember("error")) Fault("no error word", result);
  Json::Value reply;
  if (status != 200 || !corvane::Core::ParseJson(body, reply) || !reply.isObject()) {
    const char* word = status != 200 ? "http_status_error" : "http_nojson_response";
    if (result.size() != 3 || result["http_status_code"] != status || result["error"] != word ||
        result["http_response"] != body)
      Fault("a failed reply not told as such", result);
    return 0;
  }
  const bool own_error = reply.isMember("error");
  const bool moved = !own_error && reply.isMember("status");
  for (const auto& name : reply.getMemberNames()) {
    if (moved && name == "status") continue;
    if (!(result[name] == reply[name])) Fault("a member of the reply changed", result);
  }
  if (moved && (result.isMember("status") || !(result["error"] == reply["status"])))
    Fault("the status did not become the error word", result);
  if (!own_error && !moved && result["error"] != "OK") Fault("a plain reply is no success", result);
  if (!reply.isMember("http_status_code") && result["http_status_code"] != status)
    Fault("the status is lost", result);
  const size_t members =
      reply.size() + (reply.isMember("http_status_code") ? 0 : 1) + (own_error || moved ? 0 : 1);
  if (result.size() != members) Fault("members added or lost", result);
  return 0;
}
