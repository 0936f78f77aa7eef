/*
 * Turns proxy settings and connect parameters from JSON into plain records, and proxy settings
 * back into JSON. Reading is lenient and reports no errors: a member of the wrong type becomes
 * false, an empty text or some other text. Strictness is therefore split in two:
 * HasWellTypedMembers looks at the message before it is read, IsValid at the record afterwards. A
 * caller that takes settings from outside needs both, in that order.
 */
#include "net/proxy_settings.h"

#include "core/json_text.h"
#include "core/tcp_endpoint.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane {

namespace {

namespace daemon = protocolv3::daemon;
namespace type_word = protocolv3::daemon::value::proxy::settings::type;

// A JSON boolean unchanged, a number as true when not zero, null as false.
bool ReadBool(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isIntegral()) return value.asLargestInt() != 0;
  // Reached by fractions: 0.5 counts as true, although cut to an integer it would be 0.
  if (value.isDouble()) return value.asDouble() != 0.0;
  // Null ends here, and so do texts and objects: the text "true" reads as false.
  return false;
}

// These two state which types ReadBool and ReadText are meant to get; a change to one pair needs
// the same change in the other. Numbers fit both, a boolean is not text.
bool IsBoolLike(const Json::Value& value) { return value.isBool() || value.isNumeric() || value.isNull(); }
bool IsTextLike(const Json::Value& value) { return value.isString() || value.isNumeric() || value.isNull(); }

std::string ReadText(const Json::Value& value) {
  return value.isObject() || value.isArray() ? std::string() : Core::JsonText(value);
}

}  // namespace

ProxySettings::Ptr ProxySettings::Create() { return std::make_shared<ProxySettings>(); }

// The values are taken as they come; IsValid is not run here.
ProxySettings::Ptr ProxySettings::Create(bool enabled, const std::string& type,
                                         const std::string& host, const std::string& port,
                                         bool dns, bool authEnabled, const std::string& user,
                                         const std::string& passwd) {
  auto record = Create();
  record->enabled = enabled;
  record->type = type;
  record->host = host;
  record->port = port;
  record->dns = dns;
  record->auth_enabled = authEnabled;
  record->user = user;
  record->passwd = passwd;
  return record;
}

ProxySettings::Ptr ProxySettings::JsonToProxySettings(const Json::Value& message) {
  auto record = Create();
  // Anything but an object gives a record with its defaults, not a null pointer, so callers may
  // use the result at once.
  if (!message.isObject()) return record;
  if (message.isMember(daemon::obj::proxy::settings)) {
    const Json::Value& settings = message[daemon::obj::proxy::settings];
    // Declared outside the lambda because the lambda returns a reference to it; a local inside
    // would be gone by the time it is read.
    const Json::Value none;
    auto member = [&](const char* name) -> const Json::Value& {
      return settings.isObject() && settings.isMember(name) ? settings[name] : none;
    };
    // Once "settings" is present, a missing member overwrites the record's default: "enabled"
    // becomes false. Without "settings" the defaults stay.
    record->enabled = ReadBool(member(daemon::obj::settings::enabled));
    record->type = ReadText(member(daemon::obj::settings::type));
    record->host = ReadText(member(daemon::obj::settings::host));
    record->port = ReadText(member(daemon::obj::settings::port));
    // The exception to that: {"settings": {}} keeps the default of dns, while {"settings": {"dns":
    // null}} sets it to false.
    if (settings.isObject() && settings.isMember(daemon::obj::settings::dns))
      record->dns = ReadBool(settings[daemon::obj::settings::dns]);
  }
  // Read independently of the settings above, so a message may carry either part alone.
  if (message.isMember(daemon::obj::proxy::auth)) {
    const Json::Value& auth = message[daemon::obj::proxy::auth];
    const Json::Value none;
    auto member = [&](const char* name) -> const Json::Value& {
      return auth.isObject() && auth.isMember(name) ? auth[name] : none;
    };
    record->auth_enabled = ReadBool(member(daemon::obj::auth::enabled));
    record->user = ReadText(member(daemon::obj::auth::user));
    record->passwd = ReadText(member(daemon::obj::auth::passwd));
  }
  return record;
}

// A null record gives an empty object. The password goes out in clear, so the result has to be
// masked before it is logged.
Json::Value ProxySettings::ProxySettingsToJson(const Ptr& record) {
  Json::Value message(Json::objectValue);
  if (!record) return message;
  Json::Value& settings = message[daemon::obj::proxy::settings] = Json::Value(Json::objectValue);
  settings[daemon::obj::settings::enabled] = record->enabled;
  settings[daemon::obj::settings::type] = record->type;
  settings[daemon::obj::settings::host] = record->host;
  settings[daemon::obj::settings::port] = record->port;
  settings[daemon::obj::settings::dns] = record->dns;
  Json::Value& auth = message[daemon::obj::proxy::auth] = Json::Value(Json::objectValue);
  auth[daemon::obj::auth::enabled] = record->auth_enabled;
  auth[daemon::obj::auth::user] = record->user;
  auth[daemon::obj::auth::passwd] = record->passwd;
  return message;
}

bool ProxySettings::HasWellTypedMembers(const Json::Value& message) {
  // Null stands for a command without parameters, which has no member of a wrong type.
  if (message.isNull()) return true;
  if (!message.isObject()) return false;
  struct Rule {
    const char* object;
    const char* member;
    bool boolean;
  };
  // One row for each member that JsonToProxySettings reads; a new member needs a row here, or its
  // type goes unchecked.
  static constexpr Rule kRules[] = {
      {daemon::obj::proxy::settings, daemon::obj::settings::enabled, true},
      {daemon::obj::proxy::settings, daemon::obj::settings::type, false},
      {daemon::obj::proxy::settings, daemon::obj::settings::host, false},
      {daemon::obj::proxy::settings, daemon::obj::settings::port, false},
      {daemon::obj::proxy::settings, daemon::obj::settings::dns, true},
      {daemon::obj::proxy::auth, daemon::obj::auth::enabled, true},
      {daemon::obj::proxy::auth, daemon::obj::auth::user, false},
      {daemon::obj::proxy::auth, daemon::obj::auth::passwd, false},
  };
  // Has to precede the loop below, whose isMember calls need objects. A missing "auth" passes, but
  // "auth": null does not.
  for (const char* name : {daemon::obj::proxy::settings, daemon::obj::proxy::auth})
    if (message.isMember(name) && !message[name].isObject()) return false;
  for (const Rule& rule : kRules) {
    // A missing member is no type error; whether it is needed is for IsValid to decide.
    if (!message.isMember(rule.object) || !message[rule.object].isMember(rule.member)) continue;
    const Json::Value& value = message[rule.object][rule.member];
    // For example, port 1080 and dns 1 pass, while port true and dns "yes" are refused.
    if (rule.boolean ? !IsBoolLike(value) : !IsTextLike(value)) return false;
  }
  return true;
}

bool ProxySettings::IsValid() const {
  // Compared exactly, so another spelling or letter case is unknown. The result counts only while
  // the proxy is enabled: a disabled record may have any type, host and port.
  const bool known_type =
      type == type_word::http || type == type_word::socks4 || type == type_word::socks5;
  // A port that is none would send every later outgoing connection to a
  // proxy it cannot reach.
  if (enabled && (!known_type || host.empty() || !Core::ParsePort(port))) return false;
  // Applies even when the proxy itself is disabled. An empty password is accepted, an empty user
  // name is not.
  if (auth_enabled && user.empty()) return false;
  return true;
}

ConnectParameters::Ptr ConnectParameters::Create() { return std::make_shared<ConnectParameters>(); }

// Five strings in a row: swapped arguments still compile, so check the order at each call.
ConnectParameters::Ptr ConnectParameters::Create(const std::string& devid,
                                                 const std::string& nid_server,
                                                 const std::string& nid_client,
                                                 const std::string& zip,
                                                 const std::string& restore) {
  auto record = Create();
  record->devid = devid;
  record->nid_server = nid_server;
  record->nid_client = nid_client;
  record->zip = zip;
  record->restore = restore;
  return record;
}

ConnectParameters::Ptr ConnectParameters::CreateFromJson(const Json::Value& value) {
  auto record = Create();
  // As with the proxy settings, the result is an unfilled record and not a null pointer.
  if (!value.isObject()) return record;
  auto text = [&](const char* name) {
    // The isMember test makes a missing member an empty text. Unlike ReadText, this passes objects
    // and arrays on to JsonText as well.
    return value.isMember(name) ? Core::JsonText(value[name]) : std::string();
  };
  record->devid = text(daemon::param::dev_id);
  record->nid_server = text(daemon::obj::conn_info::node_id_server);
  record->nid_client = text(daemon::obj::conn_info::node_id_client);
  record->zip = text(daemon::obj::conn_info::compression);
  record->restore = text(daemon::obj::conn_info::restore);
  return record;
}

}  // namespace corvane
