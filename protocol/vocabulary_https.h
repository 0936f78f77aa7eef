// Words of the account server's HTTPS interface: paths, form fields, reply
// members, status words, feature words and HTTP status ranges.
// Header-only and free of outside includes: every program uses it without linking.
#pragma once

#include <cstdint>

namespace corvane::IO::Protocol::HTTPS {

namespace astatus {
// These constants are pointers, so compare a received status by its characters, with strcmp or
// std::string_view; == against a parsed buffer compares addresses and fails even when the text is
// equal.
inline constexpr const char* ALREADY_CONFIRMED = "ALREADY_CONFIRMED";
inline constexpr const char* BAD_NODENAME = "BAD_NODENAME";
inline constexpr const char* CONFIRM_REQUIRED = "CONFIRM_REQUIRED";
inline constexpr const char* FAIL = "FAIL";
inline constexpr const char* KEY_DISABLED = "KEY_DISABLED";
inline constexpr const char* KEY_REVOKED = "KEY_REVOKED";
inline constexpr const char* KEY_UNKNOWN = "KEY_UNKNOWN";
inline constexpr const char* KEY_USED = "KEY_USED";
inline constexpr const char* NODE_EXISTS = "NODE_EXISTS";
inline constexpr const char* NOT_REGISTERED = "NOT_REGISTERED";
inline constexpr const char* OK = "OK";
inline constexpr const char* PERMISSION_DENIED = "PERMISSION_DENIED";
inline constexpr const char* SHORT_PASSWORD = "SHORT_PASSWORD";
inline constexpr const char* USER_EXISTS = "USER_EXISTS";
inline constexpr const char* WRONG_PASSWORD = "WRONG_PASSWORD";
// From here the status words are lower case, and a byte-wise comparison respects that: "disabled"
// and "DISABLED" are different answers. Apart from node_blocked, these words are spelled the same
// in the node protocol's error table.
inline constexpr const char* disabled = "disabled";
inline constexpr const char* master_cant_login = "master_cant_login";
inline constexpr const char* node_blocked = "node_blocked";
inline constexpr const char* only_token_allowed = "only_token_allowed";
inline constexpr const char* wrong_platform = "wrong_platform";
// The trailing underscore belongs to the identifier only; the word itself is "ERROR". On Windows,
// wingdi.h defines a macro named ERROR, which would rewrite an identifier spelled that way.
inline constexpr const char* ERROR_ = "ERROR";
}  // namespace astatus

namespace feature {
inline constexpr const char* subacc = "subacc";
inline constexpr const char* token1t = "token1t";
}  // namespace feature

namespace http_status_code {
// An integer, unlike astatus::OK, which is text. The two answer different questions: a reply can
// arrive with HTTP 200 and still carry a failing status word.
inline constexpr std::int32_t OK = 200;
inline constexpr std::int32_t client_error_begin = 400;
// The end values belong to their ranges, so test with code <= client_error_end. With < instead,
// 499 would fall into neither error class, since the server range starts at 500.
inline constexpr std::int32_t client_error_end = 499;
inline constexpr std::int32_t server_error_begin = 500;
inline constexpr std::int32_t server_error_end = 599;
}  // namespace http_status_code

namespace json {
inline constexpr const char* certificate = "certificate";
inline constexpr const char* status = "status";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* url = "url";
inline constexpr const char* user_email = "user_email";
inline constexpr const char* user_id = "user_id";
inline constexpr const char* version = "version";
// The member is spelled "level" here but "lvl" in the node protocol, so the two api_level
// constants are not interchangeable.
inline constexpr const char* api_level = "level";
}  // namespace json

namespace param {
inline constexpr const char* csr = "csr";
inline constexpr const char* email = "email";
inline constexpr const char* hid = "hid";
inline constexpr const char* key = "key";
inline constexpr const char* name = "name";
inline constexpr const char* password = "password";
inline constexpr const char* platform = "platform";
inline constexpr const char* supported = "supported";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* token = "token";
// The form field is "ver", while the reply member json::version is "version".
inline constexpr const char* ver = "ver";
}  // namespace param

namespace url {
// Each path starts with a slash and has no host, so it is appended to a base address that does not
// end in one.
inline constexpr const char* add_node = "/nodes/add";
inline constexpr const char* add_node_by_key = "/nodes/addbykey";
inline constexpr const char* del_node_by_key = "/nodes/deletebykey";
inline constexpr const char* delete_all_nodes = "/nodes/deleteall";
inline constexpr const char* delete_all_nodes_by_key = "/nodes/deleteallbykey";
inline constexpr const char* delete_node = "/nodes/delete";
inline constexpr const char* version_info = "/version/info";
}  // namespace url

// Interface versions are text here, not numbers; value::protocol in the node vocabulary holds
// integers.
inline constexpr const char* v1 = "1";
inline constexpr const char* v2 = "2";

}  // namespace corvane::IO::Protocol::HTTPS
