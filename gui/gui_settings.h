#pragma once

#include <filesystem>
#include <map>
#include <string>

// The GUI's settings, kept per user in "<per-user data directory>/gui.conf"
// (mode 0600): one JSON object whose values are strings. The shared main.conf
// belongs to root and is never written by the GUI; a key missing from
// gui.conf is read from main.conf, then the default, so the choices of an
// existing installation stay.
class GuiSettings {
 public:
  // Empty when the user has no data directory of their own.
  static std::filesystem::path Path();

  static std::string Get(const char* key, const std::string& def);
  // A text of decimal digits with an optional sign, within int; the default
  // for anything else.
  static int Get(const char* key, int def);

  // Each write locks the file against other writers, reads it and replaces it
  // whole. False, after logging why, when nothing was written (no data
  // directory, or a gui.conf that does not read as an object is kept as it is).
  static bool Set(const char* key, const std::string& value);
  static bool Set(const char* key, int value);
  static bool Set(const std::map<std::string, std::string>& values);
};
