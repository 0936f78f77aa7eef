/*
 * Carries proxy settings between three shapes: the service's answer with short keys, the JSON
 * given to clients whose flags are the texts "true" and "false", and the ProxySettings struct.
 * ProxyAnswerToJson turns the first into the second, and FromJson and ToJson link the second with
 * the struct. A missing section is passed over, not treated as an error. None of the conversions
 * judges the values; that is left to IsValid.
 */
#include "control/proxy_settings.h"

#include "control/word_maps.h"
#include "core/json_text.h"

namespace corvane::control {

namespace {
std::string Text(const Json::Value& object, const char* key) {
  return Core::JsonText(MemberOf(object, key));
}
}  // namespace

ProxySettings::Ptr ProxySettings::Create() { return std::make_shared<ProxySettings>(); }

ProxySettings::Ptr ProxySettings::Create(bool enabled, const std::string& type,
                                         const std::string& host, const std::string& port,
                                         const std::string& dns, bool auth_enabled,
                                         const std::string& user, const std::string& passwd) {
  auto settings = Create();
  settings->enabled = enabled;
  settings->proxy_type = type;
  settings->proxy_host = host;
  settings->proxy_port = port;
  settings->proxy_dns = dns;
  settings->auth_enabled = auth_enabled;
  settings->proxy_user = user;
  settings->proxy_passwd = passwd;
  return settings;
}

// Each section is read on its own: one that is missing leaves the struct's defaults in place, so
// JSON with neither gives a disabled proxy of type "none". A flag counts as on only when its text
// is exactly "true".
ProxySettings::Ptr ProxySettings::FromJson(const Json::Value& json) {
  auto settings = Create();
  if (HasMemberOf(json, "proxy_settings")) {
    const Json::Value& s = MemberOf(json, "proxy_settings");
    settings->enabled = Text(s, "enabled") == "true";
    settings->proxy_type = Text(s, "proxy_type");
    settings->proxy_host = Text(s, "proxy_host");
    settings->proxy_port = Text(s, "proxy_port");
    // An absent "proxy_dns" gets the struct's default, because reading it like the other members
    // would overwrite that default.
    settings->proxy_dns = HasMemberOf(s, "proxy_dns") ? Text(s, "proxy_dns") : "true";
  }
  if (HasMemberOf(json, "proxy_auth")) {
    const Json::Value& a = MemberOf(json, "proxy_auth");
    settings->auth_enabled = Text(a, "enabled") == "true";
    settings->proxy_user = Text(a, "proxy_user");
    settings->proxy_passwd = Text(a, "proxy_passwd");
  }
  return settings;
}

Json::Value ProxySettings::ToJson(const ProxySettings& settings) {
  Json::Value json(Json::objectValue);
  Json::Value& s = json["proxy_settings"];
  s["enabled"] = settings.enabled ? "true" : "false";
  s["proxy_type"] = settings.proxy_type;
  s["proxy_host"] = settings.proxy_host;
  s["proxy_port"] = settings.proxy_port;
  Json::Value& a = json["proxy_auth"];
  a["enabled"] = settings.auth_enabled ? "true" : "false";
  a["proxy_user"] = settings.proxy_user;
  a["proxy_passwd"] = settings.proxy_passwd;
  return json;
}

bool ProxySettings::IsValid() const {
  // A disabled proxy is valid whatever its type, host and port hold, but not while authentication
  // is still on.
  if (!enabled) return !auth_enabled;
  if (proxy_type != "http" && proxy_type != "socks4" && proxy_type != "socks5") return false;
  if (proxy_host.empty() || proxy_port.empty()) return false;
  if (proxy_dns != "true" && proxy_dns != "false" && !proxy_dns.empty()) return false;
  // With authentication on, a user name is required; the password is not looked at.
  return !auth_enabled || !proxy_user.empty();
}

// Writes only the members the answer has, so {"settings": {"enabled": true, "port": 1080}} gives
// {"proxy_settings": {"enabled": "true", "proxy_port": 1080}}: flags become text, while copied
// members keep their JSON type.
Json::Value ProxyAnswerToJson(const Json::Value& answer) {
  Json::Value json(Json::objectValue);
  if (HasMemberOf(answer, "settings")) {
    const Json::Value& s = MemberOf(answer, "settings");
    Json::Value out(Json::objectValue);
    FlagMember(s, "enabled", out, "enabled");
    CopyMember(s, "host", out, "proxy_host");
    CopyMember(s, "port", out, "proxy_port");
    // A type outside the map leaves "proxy_type" out of the result.
    TranslateMember(s, "type", words::proxy_type, out, "proxy_type");
    FlagMember(s, "dns", out, "proxy_dns");
    json["proxy_settings"] = out;
  }
  if (HasMemberOf(answer, "auth")) {
    const Json::Value& a = MemberOf(answer, "auth");
    Json::Value out(Json::objectValue);
    FlagMember(a, "enabled", out, "enabled");
    CopyMember(a, "user", out, "proxy_user");
    CopyMember(a, "passwd", out, "proxy_passwd");
    json["proxy_auth"] = out;
  }
  return json;
}

}  // namespace corvane::control
