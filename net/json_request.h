#pragma once

#include <string>

#include <json/value.h>

#include "net/json_connection.h"
#include "net/json_object.h"

namespace corvane::JSON {

// Requests and answers over a connection that may be missing. `label` names
// the peer in log lines ("client", "master"); it may be empty.

// Sends params (with "cmd") as a request. Empty callbacks become the log
// lines below. False, after an error line, without a connection.
bool SendRequest(const std::string& label, Connection::Ptr connection, const Parameters& params,
                 Connection::OnResponse onResponse, Connection::OnError onError);
// Sends params with the request's "cmd" and "tag" and the given "err"; not
// written to the message log. False, after an error line, without a connection.
bool SendResponse(const std::string& label, Connection::Ptr connection, const Json::Value& request,
                  const std::string& err, const Parameters& params);

void LogOkResponse(const std::string& label, const std::string& cmd, const Json::Value& response);
void LogErrorResponse(const std::string& label, const std::string& cmd, const std::string& err);

}  // namespace corvane::JSON
