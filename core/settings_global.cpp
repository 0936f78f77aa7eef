/*
 * Keeps a JSON configuration in two files, split by a fixed list of secret keys. Reads take no
 * lock, since a write swaps in a whole file. Set and SetTogether both end in write_values, which
 * locks, loads, sorts the new values by file and replaces the secret file before the main one. A
 * change that touches both files leaves a note in the secret file; Settle uses it to finish or
 * undo the change, at the end of that write, at a later write of secrets or in finish_writes.
 */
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

// A key listed here is read from the secret file first, and a copy left in main.conf moves over at
// a later write that can replace the secret file.
constexpr const char* kSecretKeys[] = {"users", "proxy_auth"};
constexpr mode_t kConfigMode = 0644;
constexpr mode_t kSecretMode = 0600;

// The text goes through Get, so an empty stored value also yields `def`. Reading stops at the
// first character that does not fit: "2.7" read as int gives 2.
template <typename Number>
Number ReadNumber(const char* key, Number def) {
  const std::string text = Global::Get(key, "");
  if (text.empty()) return def;
  std::istringstream in(text);
  Number value = def;
  in >> value;
  return value;
}

// In the secret file while a SetTogether is under way: the new texts of the
// other keys, and the values the secret keys had before (null: none).
constexpr const char* kUnfinishedKey = "unfinished_write";
// With old users "A", storing users "B" and gui_port "9000" together notes public {gui_port:
// "9000"} and before {users: "A"}. If main.conf then holds gui_port "9000", "B" stays; otherwise
// users returns to "A".
constexpr const char* kNotePublic = "public";
constexpr const char* kNoteBefore = "before";

// Completes a noted change when `config` holds all its other keys, else
// puts the secret keys back; false when there was no note.
bool Settle(const Json::Value& config, Json::Value& secrets) {
  // isMember throws on a JSON string or number, hence the isObject test first. True means that
  // `secrets` was changed in memory only; the caller has to write it.
  if (!secrets.isObject() || !secrets.isMember(kUnfinishedKey)) return false;
  const Json::Value note = secrets[kUnfinishedKey];
  secrets.removeMember(kUnfinishedKey);
  if (!note.isObject()) return true;
  const Json::Value& expected = note[kNotePublic];
  bool complete = expected.isObject() && config.isObject();
  if (complete)
    for (const auto& name : expected.getMemberNames())
      complete &= config.isMember(name) &&
                  Core::JsonText(config[name]) == Core::JsonText(expected[name]);
  const Json::Value& before = note[kNoteBefore];
  if (!complete && before.isObject())
    for (const auto& name : before.getMemberNames()) {
      if (before[name].isNull())
        secrets.removeMember(name);
      else
        secrets[name] = before[name];
    }
  return true;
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
  // When the secret file is missing, unreadable or lacks the key, the search falls through to
  // main.conf.
  if (IsSecretKey(key) && read_json(SecretPathFor(path), key, out, "")) return true;
  return read_json(path, key, out, "");
}

// A stored empty text counts as a value: with gui_port "" the result is "", not "11235".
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

bool Global::SetTogether(const Values& values) { return write_values(def_config_path(), values); }

void Global::FinishInterruptedWrites() { finish_writes(def_config_path()); }

std::string Global::ConfigProblem() {
  const auto path = def_config_path();
  Json::Value config;
  std::string why;
  if (Core::ConfigFile::Read(path, config, &why) != ReadResult::kOk) return why;
  if (config.isObject()) return {};
  // Read as an empty configuration: no file, an empty one or a null.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  return size == 0 ? "it is empty" : "its top level is null, not an object";
}

bool Global::write_json(const std::filesystem::path& path, const std::string& key,
                        const std::string& value) {
  return write_values(path, {{key, value}});
}

bool Global::write_values(const std::filesystem::path& path, const Values& values) {
  auto log = CV_LOGGER(0);
  const std::string what = values.size() == 1 ? values.front().first : "settings";
  // Held to the end of the function, so the reads and both replacements form one step for other
  // writers; a second writer working from the same old text would drop this one's keys.
  Core::ConfigFile::Lock lock(path);
  if (!lock.Held()) {
    log.Error("%s not written: the configuration is not locked", what.c_str());
    return false;
  }
  Json::Value config;
  ReadResult result = Core::ConfigFile::Read(path, config);
  // The file is replaced whole, so starting from an empty object after a failed read would erase
  // every other key.
  if (result != ReadResult::kOk) {
    log.Error("%s not written: %s %s", what.c_str(), path.c_str(), Describe(result));
    return false;
  }
  if (config.isNull()) config = Json::Value(Json::objectValue);

  Values secret, plain;
  for (const auto& entry : values) (IsSecretKey(entry.first) ? secret : plain).push_back(entry);
  // Only a change that spans both files needs the note: a change to one file is complete with its
  // single replacement.
  const bool noted = !secret.empty() && !plain.empty();
  bool secrets_in_config = false;
  for (const char* name : kSecretKeys) secrets_in_config |= config.isMember(name);

  const auto secret_path = SecretPathFor(path);
  Json::Value secrets;
  if (!secret.empty() || secrets_in_config) {
    result = Core::ConfigFile::Read(secret_path, secrets);
    if (result != ReadResult::kOk) {
      if (!secret.empty()) {
        log.Error("%s not written: %s %s", what.c_str(), secret_path.c_str(), Describe(result));
        return false;
      }
      // Moving the secrets out waits for a write that can read the file.
      secrets_in_config = false;
    } else {
      if (secrets.isNull()) secrets = Json::Value(Json::objectValue);
      // An earlier change left unfinished is settled first, or its undo
      // would be lost under this one's note.
      Settle(config, secrets);
      // A value already in the secret file wins over the copy in main.conf. This runs before the
      // note is built, so `before` also records a secret that until now stood only in main.conf,
      // and an undo can restore it.
      for (const char* name : kSecretKeys)
        if (config.isMember(name) && !secrets.isMember(name)) secrets[name] = config[name];
      if (noted) {
        Json::Value note(Json::objectValue);
        for (const auto& entry : plain) note[kNotePublic][entry.first] = entry.second;
        for (const auto& entry : secret)
          note[kNoteBefore][entry.first] = secrets.get(entry.first, Json::Value());
        secrets[kUnfinishedKey] = note;
      }
      for (const auto& entry : secret) secrets[entry.first] = entry.second;
      // The new secrets and the note reach the disk in one replacement, before main.conf changes.
      // If it fails, a change with secret keys ends here; one without goes on and leaves the old
      // secrets in main.conf.
      if (!Core::ConfigFile::Replace(secret_path, Core::ConfigFile::WrittenForm(secrets),
                                     kSecretMode, kSecretMode)) {
        if (!secret.empty()) return false;
        secrets_in_config = false;
      }
    }
    // Removed only once the secret file holds them: a crash between the two writes leaves a secret
    // in both files, not in neither.
    if (secrets_in_config)
      for (const char* name : kSecretKeys) config.removeMember(name);
  }

  if (plain.empty() && !secrets_in_config) return true;
  for (const auto& entry : plain) config[entry.first] = entry.second;
  const bool written =
      Core::ConfigFile::Replace(path, Core::ConfigFile::WrittenForm(config), kConfigMode);
  if (noted) {
    // Written: the change is complete. Not: the secret keys go back. Should
    // this last write fail too, the next start settles the note the same way.
    Settle(written ? config : Json::Value(), secrets);
    Core::ConfigFile::Replace(secret_path, Core::ConfigFile::WrittenForm(secrets), kSecretMode,
                              kSecretMode);
  }
  return written;
}

void Global::finish_writes(const std::filesystem::path& path) {
  Core::ConfigFile::Lock lock(path);
  if (!lock.Held()) return;
  const auto secret_path = SecretPathFor(path);
  // Removing temporaries needs the lock, since one found now could otherwise belong to a writer
  // still at work.
  Core::ConfigFile::RemoveLeftovers(path);
  Core::ConfigFile::RemoveLeftovers(secret_path);
  Json::Value secrets, config;
  // If either file cannot be read, the note stays for another start: undoing without knowing
  // main.conf's keys could revert a complete change.
  if (Core::ConfigFile::Read(secret_path, secrets) != ReadResult::kOk ||
      Core::ConfigFile::Read(path, config) != ReadResult::kOk || !Settle(config, secrets))
    return;
  CV_LOGGER(0).Info("An interrupted change of settings was settled");
  Core::ConfigFile::Replace(secret_path, Core::ConfigFile::WrittenForm(secrets), kSecretMode,
                            kSecretMode);
}

bool Global::Notify(const char* key, Callback callback) {
  if (key) Notifier::Instance().Register(key, std::move(callback));
  return true;
}

// `out` keeps its old content when the result is false.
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
