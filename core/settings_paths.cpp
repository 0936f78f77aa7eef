#include "core/settings_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/system_root.h"

namespace corvane::Settings {

namespace {

std::string HomeFromUserDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return {};
  return found->pw_dir;
}

// A directory created meanwhile by another thread counts as existing.
const std::string& Ensure(const std::string& directory) {
  std::error_code error;
  if (!std::filesystem::exists(directory, error))
    std::filesystem::create_directories(directory, error);
  return directory;
}

std::string Join(const std::string& base, const char* tail) {
  std::string path = base;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  return path + tail;
}

}  // namespace

std::string Paths::GetHome(bool) {
  std::string home;
  if (const char* variable = std::getenv("HOME"))
    home = variable;
  else
    home = HomeFromUserDatabase();
  std::error_code error;
  if (home.empty() || !std::filesystem::is_directory(home, error)) return "/tmp";
  return home;
}

std::string Paths::GetData(bool system) {
  if (system) return Ensure(Core::SystemPath("/etc/Quenmark/corvane/"));
  return Ensure(Join(GetHome(), "/.corvane/"));
}

std::string Paths::GetLogs(bool system) {
  if (system) return Ensure(Core::SystemPath("/var/log/corvane/"));
  return Ensure(Join(GetHome(), "/.corvane/logs"));
}

}  // namespace corvane::Settings
