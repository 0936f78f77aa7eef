#include "core/settings_global.h"

#include <sstream>

#include "core/config_file.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_notifier.h"
#include "core/settings_paths.h"

namespace corvane::Settings {

namespace {

using Core::ConfigFile::ReadResult;

constexpr const char* kSecretKeys[] = {"users", "proxy_auth"};
constexpr mode_t kConfigMode = 0644;
constexpr mode_t kSecretMode = 0600;

template <typename Number>
Number ReadNumber(const char* key, Number def) {
  const std::string text = Global::Get(key, "");
  if (text.empty()) return def;
  std::istringstream in(text);
  Number value = def;
  in >> value;
  return value;
}

const char* Describe(ReadResult result) {
  return result == ReadResult::kUnreadable ? "cannot be read" : "is not a configuration object";
}

}  // namespace

std::filesystem::path SecretPathFor(const std::filesystem::path& config) {
  return config.parent_path() / "private.conf";
}

std::filesystem::path Global::def_config_path() {
  return std::filesystem::path(Paths::GetData(true)) / "main.conf";
}

std::filesystem::path Global::def_secret_path() { return SecretPathFor(def_config_path()); }

bool Global::IsSecretKey(const std::string& key) {
  for (const char* secret : kSecretKeys)
    if (key == secret) return true;
  return false;
}

bool Global::parse_config(const std::filesystem::path& path, Json::Value& out) {
  return Core::ConfigFile::Read(path, out) == ReadResult::kOk;
}

bool Global::read_json(const std::filesystem::path& path, const std::string& key,
                       std::string& out, const std::string& def) {
  Json::Value document;
  if (parse_config(path, document) && document.isObject() && document.isMember(key)) {
    out = Core::JsonText(document[key]);
    return true;
  }
  out = def;
  return false;
}

bool Global::read_value(const std::filesystem::path& path, const std::string& key,
                        std::string& out) {
  if (IsSecretKey(key) && read_json(SecretPathFor(path), key, out, "")) return true;
  return read_json(path, key, out, "");
}

std::string Global::Get(const char* key, const char* def) {
  std::string out;
  if (key && read_value(def_config_path(), key, out)) return out;
  return def ? def : "";
}

std::string Global::Get(const char* key, const std::string& def) { return Get(key, def.c_str()); }

int Global::Get(const char* key, int def) { return ReadNumber<int>(key, def); }

double Global::Get(const char* key, double def) { return ReadNumber<double>(key, def); }

bool Global::Exists(const char* key) {
  std::string ignored;
  return key && read_value(def_config_path(), key, ignored);
}

bool Global::Set(const char* key, const std::string& value) {
  return key && write_json(def_config_path(), key, value);
}

bool Global::Set(const char* key, int value) { return Set(key, std::to_string(value)); }

bool Global::Set(const char* key, double value) {
  std::ostringstream text;
  text << value;
  return Set(key, text.str());
}

bool Global::write_json(const std::filesystem::path& path, const std::string& key,
                        const std::string& value) {
  auto log = CV_LOGGER(0);
  Core::ConfigFile::Lock lock(path);
  if (!lock.Held()) {
    log.Error("%s not written: the configuration is not locked", key.c_str());
    return false;
  }
  Json::Value config;
  ReadResult result = Core::ConfigFile::Read(path, config);
  if (result != ReadResult::kOk) {
    log.Error("%s not written: %s %s", key.c_str(), path.c_str(), Describe(result));
    return false;
  }
  if (config.isNull()) config = Json::Value(Json::objectValue);

  const bool secret = IsSecretKey(key);
  bool secrets_in_config = false;
  for (const char* name : kSecretKeys) secrets_in_config |= config.isMember(name);

  if (secret || secrets_in_config) {
    const auto secret_path = SecretPathFor(path);
    Json::Value secrets;
    result = Core::ConfigFile::Read(secret_path, secrets);
    if (result != ReadResult::kOk) {
      if (secret) {
        log.Error("%s not written: %s %s", key.c_str(), secret_path.c_str(), Describe(result));
        return false;
      }
      // Moving the secrets out waits for a write that can read the file.
      secrets_in_config = false;
    } else {
      if (secrets.isNull()) secrets = Json::Value(Json::objectValue);
      for (const char* name : kSecretKeys)
        if (config.isMember(name) && !secrets.isMember(name)) secrets[name] = config[name];
      if (secret) secrets[key] = value;
      if (!Core::ConfigFile::Replace(secret_path, Core::ConfigFile::WrittenForm(secrets),
                                     kSecretMode, kSecretMode)) {
        if (secret) return false;
        secrets_in_config = false;
      }
    }
    if (secrets_in_config)
      for (const char* name : kSecretKeys) config.removeMember(name);
  }

  if (secret && !secrets_in_config) return true;
  if (!secret) config[key] = value;
  return Core::ConfigFile::Replace(path, Core::ConfigFile::WrittenForm(config), kConfigMode);
}

bool Global::Notify(const char* key, Callback callback) {
  if (key) Notifier::Instance().Register(key, std::move(callback));
  return true;
}

bool GetDllSettingsPath(std::filesystem::path& out) {
  const std::string directory = Paths::GetData(false);
  // Without a directory of our own there is no per-user file, never one in
  // the working directory.
  if (directory.empty()) return false;
  out = std::filesystem::path(directory) / "corvane.cfg";
  return true;
}

}  // namespace corvane::Settings

std::string GetCorvaneDaemonPort() { return corvane::Settings::Global::Get("gui_port", "11235"); }
