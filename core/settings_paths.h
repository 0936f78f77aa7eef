#pragma once

#include <string>

namespace corvane::Settings {

// System-wide and per-user data and log directories. Each getter makes sure
// its directory exists (creating missing parents, each with the directory's
// mode: per-user data 0700, logs 0750) and returns the path even when that
// fails; the file operations on it then fail where they happen.
class Paths {
 public:
  // HOME when it is absolute, an existing directory and ours; else the user
  // database's home under the same test; else empty (one error line): no
  // shared fixed path ever stands in. The flag has no effect.
  static std::string GetHome(bool system = false);
  // "/etc/Quenmark/corvane/" (system) or "<home>/.corvane/"; empty without
  // a home, or when that directory belongs to another user (one line).
  static std::string GetData(bool system);
  // "/var/log/corvane/" (system) or "<home>/.corvane/logs"; empty as above.
  static std::string GetLogs(bool system);
  // "/var/run/", where the service keeps its pid file (made 0755 when
  // missing).
  static std::string GetRun();
};

}  // namespace corvane::Settings
