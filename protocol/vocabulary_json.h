// Result vocabulary of the client control library: error words and the field
// names of the results it reports to its programs.
// Header-only and free of outside includes: every program uses it without linking.
#pragma once

namespace corvane::IO::Protocol::JSON {

namespace error {
// Same text as ok at the end of this table, so a result tested against either name gives the same
// outcome. Change both together or the two tests drift apart.
inline constexpr const char* OK = "OK";
inline constexpr const char* WRONG_VERSION = "WRONG_VERSION";
// Many of these words, such as this one, answer_timeout and no_driver, are spelled identically in
// the node error table, so such a word can be passed on without translation. The http_ words,
// offline, pipe_error and wrong_local_time have no equal there.
inline constexpr const char* already_exists = "already_exists";
inline constexpr const char* answer_timeout = "answer_timeout";
inline constexpr const char* bad_certificate = "bad_certificate";
inline constexpr const char* device_busy = "device_busy";
inline constexpr const char* driver_error = "driver_error";
inline constexpr const char* http_connection_error = "http_connection_error";
inline constexpr const char* http_nojson_response = "http_nojson_response";
inline constexpr const char* http_status_error = "http_status_error";
inline constexpr const char* internal_error = "internal_error";
inline constexpr const char* invites_disabled = "invites_disabled";
inline constexpr const char* invites_master_disabled = "invites_master_disabled";
inline constexpr const char* invites_outside_disabled = "invites_outside_disabled";
inline constexpr const char* name_exist = "name_exist";
inline constexpr const char* no_driver = "no_driver";
inline constexpr const char* offline = "offline";
inline constexpr const char* pipe_error = "pipe_error";
inline constexpr const char* redirector_disabled = "redirector_disabled";
inline constexpr const char* remote_device_busy = "remote_device_busy";
inline constexpr const char* unsupported_protocol = "unsupported_protocol";
inline constexpr const char* user_not_found = "user_not_found";
inline constexpr const char* wrong_local_time = "wrong_local_time";
// Upper case, unlike node::error::error, which is "error"; a generic node error therefore does not
// match this constant.
inline constexpr const char* error = "ERROR";
inline constexpr const char* ok = "OK";
}  // namespace error

namespace field {
inline constexpr const char* command = "command";
// This is the member's name, in lower case; the words it is compared with live in the error
// namespace above, where the generic failure is "ERROR".
inline constexpr const char* error = "error";
inline constexpr const char* http_error = "http_error";
inline constexpr const char* http_response = "http_response";
inline constexpr const char* http_status_code = "http_status_code";
inline constexpr const char* tag = "tag";
// Spelled the same as command, so both names address one member. An object cannot hold a command
// and an answer side by side under these keys: a second write replaces or duplicates the first.
inline constexpr const char* answer = "command";
}  // namespace field

}  // namespace corvane::IO::Protocol::JSON
