#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace corvane::Settings {

// The configuration file "main.conf" shared by all programs: one JSON object
// whose members are the configuration keys. No cache: every read parses the
// file again, every write replaces it whole. Nothing here throws for a
// missing or bad file.
//
// The secrets ("users": the node identities, and "proxy_auth") live in a
// file of the service's own beside it ("private.conf", mode 0600) because
// main.conf is readable by every user. A secret still found in main.conf is
// read from there and moved out at the next write.
class Global {
 public:
  struct Default {
    static constexpr const char* gui_host = "127.0.0.1";
    static constexpr const char* gui_port = "11235";
    static constexpr const char* server_host = "accounts.corvane.example";
  };

  using Callback = std::function<void(const char* key)>;

  // The member's text (see Core::JsonText); `def` ("" for null) when the
  // file cannot be read, does not parse or has no such member.
  static std::string Get(const char* key, const char* def);
  static std::string Get(const char* key, const std::string& def);
  // The text read the way a stream reads an int ("12abc" gives 12, "abc" 0,
  // out of range the nearest limit); `def` when the text is empty or missing.
  static int Get(const char* key, int def);
  static double Get(const char* key, double def);
  static bool Exists(const char* key);

  // Store a JSON string under `key`; false (after logging why) when nothing
  // was written. Writers of all programs exclude each other.
  static bool Set(const char* key, const std::string& value);
  static bool Set(const char* key, const char* value) { return Set(key, std::string(value ? value : "")); }
  static bool Set(const char* key, int value);
  static bool Set(const char* key, double value);
  // Stores several keys as one change, the secret ones first and the others
  // last. The secret file notes the change until it is complete, so after a
  // crash at any point FinishInterruptedWrites finds either every key old or
  // every key new.
  using Values = std::vector<std::pair<std::string, std::string>>;
  static bool SetTogether(const Values& values);
  // Why the configuration file does not read as a JSON object, so that its
  // keys read as their defaults: the system's error, the parser's message
  // with its position, "it is empty", or the kind of value at its top.
  // Empty when it reads as one, and when there is no file (a first start).
  static std::string ConfigProblem();
  // For the service at start: removes the temporaries that a killed writer
  // left beside the configuration and the secret file, and completes or
  // undoes a SetTogether that did not finish.
  static void FinishInterruptedWrites();

  // Calls `callback` with the key's name on the watcher thread whenever the
  // key's text changes (the first pass after registering also reports every
  // key that has a value). A later registration for a key replaces the
  // earlier one. Always true.
  static bool Notify(const char* key, Callback callback);

  static std::filesystem::path def_config_path();
  // The service's own file for the secret keys, beside def_config_path().
  static std::filesystem::path def_secret_path();
  static bool IsSecretKey(const std::string& key);

  // True when the file reads as a configuration (a missing or empty file is
  // an empty one); `out` is then an object or null.
  static bool parse_config(const std::filesystem::path& path, Json::Value& out);
  // The member's text from one file, or false with `out` = `def`.
  static bool read_json(const std::filesystem::path& path, const std::string& key,
                        std::string& out, const std::string& def);
  // The write of Set on the configuration file `path` (secrets go to the
  // secret file beside it).
  static bool write_json(const std::filesystem::path& path, const std::string& key,
                         const std::string& value);
  // The writes of SetTogether and FinishInterruptedWrites on `path`.
  static bool write_values(const std::filesystem::path& path, const Values& values);
  static void finish_writes(const std::filesystem::path& path);
  // The text of `key` as the programs see it for the configuration `path`:
  // for a secret key the secret file first, then the configuration file.
  static bool read_value(const std::filesystem::path& path, const std::string& key,
                         std::string& out);
};

// Secret file that belongs with the configuration file `config`.
std::filesystem::path SecretPathFor(const std::filesystem::path& config);

// "<per-user data directory>/corvane.cfg"; false when there is no such
// directory (no home of our own).
bool GetDllSettingsPath(std::filesystem::path& out);

}  // namespace corvane::Settings

namespace corvane {
using Settings::GetDllSettingsPath;
}  // namespace corvane

// Get("gui_port", "11235").
std::string GetCorvaneDaemonPort();
