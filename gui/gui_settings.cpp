/*
 * Reads and writes one user's settings as a JSON object, with the shared configuration as a
 * fallback for reading. Reads open the file anew each time, so nothing is cached between calls.
 * The single-value writers end in the map version, which merges the new values into the stored
 * object under a lock.
 */
#include "gui/gui_settings.h"

#include <climits>

#include <json/value.h>

#include "core/config_file.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"
#include "core/settings_paths.h"

namespace {

using corvane::Core::ConfigFile::ReadResult;

constexpr mode_t kMode = 0600;

// Returns false alike for no directory, an unreadable file, a document that is no object and a
// missing key, so the caller falls back in each case.
bool ReadStored(const char* key, std::string& out) {
  const std::filesystem::path path = GuiSettings::Path();
  Json::Value document;
  if (path.empty() || corvane::Core::ConfigFile::Read(path, document) != ReadResult::kOk ||
      !document.isObject() || !document.isMember(key))
    return false;
  out = corvane::Core::JsonText(document[key]);
  return true;
}

}  // namespace

std::filesystem::path GuiSettings::Path() {
  const std::string directory = corvane::Settings::Paths::GetData(false);
  if (directory.empty()) return {};
  return std::filesystem::path(directory) / "gui.conf";
}

std::string GuiSettings::Get(const char* key, const std::string& def) {
  std::string value;
  if (key == nullptr) return def;
  if (ReadStored(key, value)) return value;
  return corvane::Settings::Global::Get(key, def);
}

int GuiSettings::Get(const char* key, int def) {
  // The empty default marks a key found nowhere; a stored empty text is therefore treated as
  // missing too.
  const std::string text = Get(key, std::string());
  if (text.empty()) return def;
  // The limits are those of int, so the cast cannot cut the number.
  return static_cast<int>(corvane::Core::JsonInt(Json::Value(text), def, INT_MIN, INT_MAX));
}

bool GuiSettings::Set(const char* key, const std::string& value) {
  if (key == nullptr) return false;
  return Set(std::map<std::string, std::string>{{key, value}});
}

bool GuiSettings::Set(const char* key, int value) { return Set(key, std::to_string(value)); }

bool GuiSettings::Set(const std::map<std::string, std::string>& values) {
  auto log = CV_LOGGER(0);
  const std::filesystem::path path = Path();
  if (path.empty()) {
    log.Error("GUI settings not written: no per-user data directory");
    return false;
  }
  // Taken before the read and held until the replacement is done; otherwise two writers could
  // start from the same content and the later one would drop the other's keys.
  corvane::Core::ConfigFile::Lock lock(path);
  if (!lock.Held()) {
    log.Error("GUI settings not written: %s is not locked", path.c_str());
    return false;
  }
  Json::Value document;
  if (corvane::Core::ConfigFile::Read(path, document) != ReadResult::kOk) {
    log.Error("GUI settings not written: %s does not read as a settings object", path.c_str());
    return false;
  }
  if (document.isNull()) document = Json::Value(Json::objectValue);
  // Only the given keys change; the others in the document are written back as they were read.
  for (const auto& [key, value] : values) document[key] = value;
  return corvane::Core::ConfigFile::Replace(path, corvane::Core::ConfigFile::WrittenForm(document),
                                            kMode, kMode);
}
