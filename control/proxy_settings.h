#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace corvane::control {

// The service's proxy configuration as the library hands it to clients.
struct ProxySettings {
  using Ptr = std::shared_ptr<ProxySettings>;

  bool enabled = false;
  std::string proxy_type = "none";  // "none", "http", "socks4", "socks5"
  std::string proxy_host;
  std::string proxy_port;
  std::string proxy_dns = "true";  // "true", "false" or empty
  bool auth_enabled = false;
  std::string proxy_user;
  std::string proxy_passwd;

  static Ptr Create();
  static Ptr Create(bool enabled, const std::string& type, const std::string& host,
                    const std::string& port, const std::string& dns, bool auth_enabled,
                    const std::string& user, const std::string& passwd);
  // {"proxy_settings": {...}, "proxy_auth": {...}}, values as JSON strings.
  static Ptr FromJson(const Json::Value& json);
  static Json::Value ToJson(const ProxySettings& settings);
  bool IsValid() const;
};

// The service's get_proxy_settings answer ("settings", "auth" with short keys
// and JSON booleans) in the library's JSON form above.
Json::Value ProxyAnswerToJson(const Json::Value& answer);

}  // namespace corvane::control
