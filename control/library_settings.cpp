// The library settings file "corvane.cfg": the client's default connect
// parameters, per user (the system one for root).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "control/dll_model.h"
#include "core/config_file.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/settings_paths.h"
#include "net/json_text.h"

namespace corvane::control {

namespace {

// ReadSettingsForClient writes this in place of the stored password and MergeSettings recognises
// it on the way back, so both must use the same constant.
constexpr const char* kPasswordPlaceholder = "*****";

// The values are text, "true" included, not JSON booleans. ReadSettings adds whichever of these
// keys the file lacks.
Json::Value Defaults() {
  Json::Value defaults(Json::objectValue);
  defaults["compress"] = "bestspeed";
  defaults["reconnect"] = "true";
  return defaults;
}

// The whole file; false when it cannot be read. An empty file reads as "".
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // Inserting an empty buffer sets failbit on the output stream, not on the input, so an empty
  // file still passes here.
  if (in.bad()) return false;
  out = text.str();
  return true;
}

std::string Styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, value) + "\n";
}

// False for empty text, for text that does not parse and for valid JSON that is no object, such as
// [1].
bool ParseObject(const std::string& text, Json::Value& out) {
  return !text.empty() && Core::ParseJson(text, out) && out.isObject();
}

}  // namespace

std::string CDllModel::GetSettingsPath() {
  std::string dir = Settings::Paths::GetData(Platform::IsLaunchedAsRoot());
  // With no data directory the current one is used. The error_code overload does not throw; if it
  // fails as well, the result is the bare file name.
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  return (std::filesystem::path(dir) / "corvane.cfg").string();
}

// An unreadable or unusable file yields the defaults, which are not written to disk. A file
// holding only "compress" keeps that value and gains "reconnect": "true" in the returned text.
std::string CDllModel::ReadSettings() const {
  std::string text;
  Json::Value object;
  if (!ReadFile(GetSettingsPath(), text) || !ParseObject(text, object))
    return JSON::ValueToString(Defaults());
  const Json::Value defaults = Defaults();
  for (const std::string& key : defaults.getMemberNames())
    if (!object.isMember(key)) object[key] = defaults[key];
  return Styled(object);
}

std::string CDllModel::GetDefaultCompress() const {
  Json::Value settings;
  if (!ParseObject(ReadSettings(), settings)) return {};
  return Core::JsonText(settings["compress"]);
}

std::string CDllModel::GetDefaultReconnect() const {
  Json::Value settings;
  if (!ParseObject(ReadSettings(), settings)) return {};
  return Core::JsonText(settings["reconnect"]);
}

// Null unless a proxy user is stored. "enabled" does not come from the file: a nonempty user is
// what sets it.
Json::Value CDllModel::GetProxyAuth() const {
  Json::Value settings;
  if (!ParseObject(ReadSettings(), settings)) return Json::Value();
  const Json::Value stored = settings.get("proxy_auth", Json::Value());
  if (!stored.isObject()) return Json::Value();
  const std::string user = Core::JsonText(stored.get("proxy_user", ""));
  if (user.empty()) return Json::Value();
  Json::Value auth(Json::objectValue);
  auth["enabled"] = true;
  auth["user"] = user;
  auth["passwd"] = Core::JsonText(stored.get("proxy_passwd", ""));
  return auth;
}

// An empty password is shown as empty and not masked, so the client can tell that none is stored.
std::string CDllModel::ReadSettingsForClient() const {
  Json::Value settings;
  const std::string text = ReadSettings();
  if (!ParseObject(text, settings)) return text;
  if (!settings.isMember("proxy_auth") || !settings["proxy_auth"].isObject() ||
      Core::JsonText(settings["proxy_auth"].get("proxy_passwd", "")).empty())
    return text;
  settings["proxy_auth"]["proxy_passwd"] = kPasswordPlaceholder;
  return Styled(settings);
}

bool CDllModel::MergeSettings(const std::string& json) const {
  const std::string path = GetSettingsPath();
  // Two clients of one user merge one after the other, never into a file
  // the other is replacing.
  Core::ConfigFile::Lock lock(path);
  std::string text;
  if (!ReadFile(path, text)) text = JSON::ValueToString(Defaults());
  Json::Value object;
  // A file that cannot be read starts from the defaults, but one that reads and holds no object,
  // even an empty one, is refused and left as it is.
  if (!ParseObject(text, object)) {
    CV_LOGGER(0).Info("settings file '%s' holds no object; not merged", path.c_str());
    return false;
  }
  Json::Value given;
  if (!ParseObject(json, given)) return false;
  // The placeholder the client was shown stands for the stored password.
  if (given.isMember("proxy_auth") && given["proxy_auth"].isObject() &&
      Core::JsonText(given["proxy_auth"]["proxy_passwd"]) == kPasswordPlaceholder) {
    // Must run before the merge below, while object still holds the old password; otherwise the
    // asterisks would be saved as the password.
    const Json::Value stored = object.get("proxy_auth", Json::Value());
    given["proxy_auth"]["proxy_passwd"] =
        stored.isObject() ? stored.get("proxy_passwd", "") : Json::Value("");
  }
  // The merge is one level deep: a given "proxy_auth" replaces the stored object as a whole, while
  // top-level keys that are not given stay.
  for (const std::string& key : given.getMemberNames()) object[key] = given[key];
  return Core::ConfigFile::Replace(path, Styled(object), 0600);
}

}  // namespace corvane::control
