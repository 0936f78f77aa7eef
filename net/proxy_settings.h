#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace corvane {

// The proxy configuration that "set_proxy_settings" carries.
struct ProxySettings {
  using Ptr = std::shared_ptr<ProxySettings>;

  bool enabled = false;
  std::string type = "none";
  std::string host;
  std::string port;
  bool dns = true;  // the proxy resolves the target's name
  bool auth_enabled = false;
  std::string user;
  std::string passwd;

  static Ptr Create();
  static Ptr Create(bool enabled, const std::string& type, const std::string& host,
                    const std::string& port, bool dns, bool authEnabled, const std::string& user,
                    const std::string& passwd);

  // Reads the message form {"settings": {...}, "auth": {...}}. Members of the
  // wrong type never throw: booleans that are neither boolean, number nor null
  // read as false, containers as empty text (see HasWellTypedMembers).
  static Ptr JsonToProxySettings(const Json::Value& message);
  static Json::Value ProxySettingsToJson(const Ptr& record);

  // False when "settings" or "auth" is present but not an object, or one of
  // their members has a JSON type the message form does not allow.
  static bool HasWellTypedMembers(const Json::Value& message);

  // A disabled proxy's texts are not looked at; an enabled one needs a known
  // type, a host and a port that Core::ParsePort takes.
  bool IsValid() const;
};

// The parameters of one device connection.
struct ConnectParameters {
  using Ptr = std::shared_ptr<ConnectParameters>;

  std::string devid;
  std::string nid_server;
  std::string nid_client;
  std::string zip;
  std::string restore;

  static Ptr Create();
  static Ptr Create(const std::string& devid, const std::string& nid_server,
                    const std::string& nid_client, const std::string& zip,
                    const std::string& restore);
  static Ptr CreateFromJson(const Json::Value& value);
};

}  // namespace corvane
