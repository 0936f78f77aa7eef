#pragma once

#include <string>

#include <json/value.h>

namespace corvane::control {

// The command result of the account server's reply: "http_status_code" and,
// for status 200 with a JSON object, the object's members with "error" (its
// own, else its "status", else "OK"); otherwise "error"
// "http_status_error" or "http_nojson_response" with the body as
// "http_response".
Json::Value ResultOfAccountReply(unsigned int status, const std::string& body);

}  // namespace corvane::control
