#pragma once

#include <string>

#include <json/value.h>

namespace corvane::Net {

// Stands in for a stored proxy password in what GetProxySettings answers; a
// "set" that carries it keeps the stored password.
inline constexpr const char* kPasswordPlaceholder = "*****";

// The "set_proxy_settings" command: "bad_parameter" (nothing stored) when the
// parameters are mistyped or not a valid configuration; else stores the
// "settings" and "auth" objects under "proxy_settings" and "proxy_auth" (the
// empty text for a missing one) and answers "OK", or "error" when the
// configuration could not be written.
std::string SetProxySettings(const Json::Value& parameters);

// The "get_proxy_settings" answer: {"settings": ..., "auth": ...}, each null
// when its stored text is empty or does not parse. A stored password is
// replaced by kPasswordPlaceholder; without `credentials` (a client that may
// not change the setting) "auth" keeps neither user name nor password.
Json::Value GetProxySettings(bool credentials);

}  // namespace corvane::Net
