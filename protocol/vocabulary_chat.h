// Words of the chat protocol between two nodes.
// Header-only and free of outside includes: every program uses it without linking.
#pragma once

#include <cstdint>

namespace corvane::protocolv3::chat {

namespace cmd {
inline constexpr const char* chat_ack = "chat_ack";
inline constexpr const char* chat_hello = "chat_hello";
inline constexpr const char* chat_msg = "chat_msg";
}  // namespace cmd

namespace meta {
inline constexpr const char* tag = "tag";
inline constexpr const char* command = "cmd";
inline constexpr const char* error = "err";
}  // namespace meta

namespace obj::body {
inline constexpr const char* text = "text";
}  // namespace obj::body

namespace obj::who {
inline constexpr const char* node_id = "nid";
}  // namespace obj::who

namespace param {
inline constexpr const char* body = "body";
inline constexpr const char* supported = "supported";
inline constexpr const char* msg_from = "from";
inline constexpr const char* msg_id = "mid";
inline constexpr const char* msg_to = "to";
inline constexpr const char* protocol = "proto";
inline constexpr const char* status = "st";
}  // namespace param

namespace value::protocol {
inline constexpr std::int32_t v1 = 1;
}  // namespace value::protocol

}  // namespace corvane::protocolv3::chat
