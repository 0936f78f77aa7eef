#pragma once

// The commands of the central server that a session understands: one row
// per command name with its handler.

#include <map>
#include <string>

#include <json/value.h>

namespace corvane {

class SessionImpl;

// An error word acknowledges the command with it at once; null sends no
// acknowledgement (none is due, the handler sent it, or a later event will).
using MasterCommandHandler = const char* (*)(SessionImpl& session, const Json::Value& message);

// Built once, before first use, and never changed; names match byte for byte.
const std::map<std::string, MasterCommandHandler>& MasterCommands();

// The connection and channel orders, joined into the table above.
const std::map<std::string, MasterCommandHandler>& ConnectionOrderCommands();

// Reads a keep-alive interval: a non-negative integer in 32 bits, a decimal
// text of one or a boolean; false for anything else.
bool ReadPingInterval(const Json::Value& value, int& seconds);

}  // namespace corvane
