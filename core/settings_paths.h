#pragma once

#include <string>

namespace corvane::Settings {

// System-wide and per-user data and log directories. Each getter makes sure
// its directory exists (creating missing parents) and returns the path even
// when that fails; the file operations on it then fail where they happen.
class Paths {
 public:
  // The home directory as "~" expands (HOME, else the user database) when it
  // is an existing directory; "/tmp" otherwise. The flag has no effect.
  static std::string GetHome(bool system = false);
  // "/etc/Quenmark/corvane/" (system) or "<home>/.corvane/".
  static std::string GetData(bool system);
  // "/var/log/corvane/" (system) or "<home>/.corvane/logs".
  static std::string GetLogs(bool system);
};

}  // namespace corvane::Settings
