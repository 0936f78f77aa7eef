/*
 * Stores and answers the proxy configuration, kept in the global settings as two JSON texts.
 * SetProxySettings checks the types, swaps a password placeholder for the stored password,
 * validates the result and writes both texts together. GetProxySettings reads them back and puts
 * the placeholder in.
 */
#include "net/proxy_config.h"

#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"
#include "net/proxy_settings.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane::Net {

namespace {

namespace daemon = protocolv3::daemon;
constexpr const char* kSettingsKey = "proxy_settings";
constexpr const char* kAuthKey = "proxy_auth";

Json::Value ReadStored(const char* key) {
  Json::Value value;
  const std::string text = Settings::Global::Get(key, "");
  // A text that does not parse counts as nothing stored; the fresh null drops whatever the parser
  // left in value.
  if (text.empty() || !Core::ParseJson(text, value)) return Json::Value();
  return value;
}

std::string StoredPassword() {
  const Json::Value auth = ReadStored(kAuthKey);
  if (!auth.isObject() || !auth.isMember(daemon::obj::auth::passwd)) return {};
  return Core::JsonText(auth[daemon::obj::auth::passwd]);
}

}  // namespace

std::string SetProxySettings(const Json::Value& parameters) {
  auto log = CV_LOGGER(0);
  // Must come first: the indexing below needs "auth" to be an object.
  if (!ProxySettings::HasWellTypedMembers(parameters)) {
    log.Error("Proxy settings rejected: members of the wrong type");
    return daemon::error::bad_parameter;
  }
  Json::Value message = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
  if (message.isMember(daemon::obj::proxy::auth)) {
    // operator[] adds a null member when the password is missing; the isNull test below takes it
    // out again.
    Json::Value& passwd = message[daemon::obj::proxy::auth][daemon::obj::auth::passwd];
    // With nothing stored the placeholder becomes the empty text, so it is not saved as a password
    // itself.
    if (passwd.isString() && passwd.asString() == kPasswordPlaceholder) passwd = StoredPassword();
    if (passwd.isNull()) message[daemon::obj::proxy::auth].removeMember(daemon::obj::auth::passwd);
  }
  if (!ProxySettings::JsonToProxySettings(message)->IsValid()) {
    log.Error("Proxy settings rejected: not a valid configuration");
    return daemon::error::bad_parameter;
  }
  auto text = [&](const char* name) {
    // The empty text replaces what was stored: a message with "settings" alone also clears the
    // stored credentials.
    return message.isMember(name) ? Core::JsonCompact(message[name]) : std::string();
  };
  // One change: a crash never pairs the host of one setting with the
  // credentials of another.
  if (!Settings::Global::SetTogether({{kSettingsKey, text(daemon::obj::proxy::settings)},
                                      {kAuthKey, text(daemon::obj::proxy::auth)}}))
    return daemon::error::error;
  return daemon::error::ok;
}

Json::Value GetProxySettings(bool credentials) {
  Json::Value answer(Json::objectValue);
  answer[daemon::obj::proxy::settings] = ReadStored(kSettingsKey);
  Json::Value auth = ReadStored(kAuthKey);
  // An empty password is left as it is, so the placeholder tells the client that one is really
  // set.
  if (auth.isObject() && auth.isMember(daemon::obj::auth::passwd) &&
      !Core::JsonText(auth[daemon::obj::auth::passwd]).empty())
    auth[daemon::obj::auth::passwd] = kPasswordPlaceholder;
  if (!credentials && auth.isObject()) {
    auth.removeMember(daemon::obj::auth::user);
    auth.removeMember(daemon::obj::auth::passwd);
  }
  answer[daemon::obj::proxy::auth] = auth;
  return answer;
}

}  // namespace corvane::Net
