#pragma once

#include <string>

#include <json/value.h>

#include "net/io_transport.h"

namespace corvane::chat {

// Writes one chat packet carrying `command` with the transport's synchronous
// send; true when the transport took every byte.
bool Channel_SendJson(const IO::Transport::Ptr& transport, const Json::Value& command);
bool Channel_SendHelloResponse(const IO::Transport::Ptr& transport, const Json::Value& request,
                               const std::string& error);
bool Channel_SendMsgAck(const IO::Transport::Ptr& transport, const std::string& tag,
                        const std::string& mid, const std::string& status);
bool Channel_SendChatMsg(const IO::Transport::Ptr& transport, const std::string& tag,
                         const std::string& from, const std::string& to, const std::string& mid,
                         const std::string& text);

}  // namespace corvane::chat
