#include "core/settings_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/logging.h"
#include "core/system_root.h"

namespace corvane::Settings {

namespace {

constexpr mode_t kUserDataMode = 0700;
constexpr mode_t kLogMode = 0750;
constexpr mode_t kSystemDataMode = 0755;

std::string HomeFromUserDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return {};
  return found->pw_dir;
}

// A home is usable only when nobody else could have put it there: an
// absolute path to an existing directory that the user owns.
bool UsableHome(const std::string& home) {
  if (home.empty() || home[0] != '/') return false;
  struct stat st {};
  return ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes one directory with its mode from the start (the umask may only
// narrow it, and the exact mode follows at once). A directory that exists
// already counts, made meanwhile by another thread included.
bool MakeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);
    return true;
  }
  return errno == EEXIST;
}

// Creates the path and its missing parents, each with `mode`. A path that
// exists (as whatever kind of file) is left as it is.
void Ensure(const std::string& directory, mode_t mode) {
  const std::string path = Trimmed(directory);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) == 0) return;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) Ensure(path.substr(0, slash), mode);
  MakeDirectory(path, mode);
}

// A per-user directory: made private, or refused when someone else owns it.
std::string EnsureUserDirectory(const std::string& directory, mode_t mode) {
  const std::string path = Trimmed(directory);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) {
      CV_LOGGER(0).Error("'%s' belongs to user %u, not to us: not used", path.c_str(),
                         static_cast<unsigned>(st.st_uid));
      return {};
    }
    return directory;
  }
  Ensure(path, mode);
  return directory;
}

std::string Join(const std::string& base, const char* tail) {
  std::string path = Trimmed(base);
  if (path == "/") path.clear();
  return path + tail;
}

}  // namespace

std::string Paths::GetHome(bool) {
  std::string home;
  if (const char* variable = std::getenv("HOME")) home = variable;
  if (UsableHome(home)) return home;
  home = HomeFromUserDatabase();
  if (UsableHome(home)) return home;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    CV_LOGGER(0).Error("No home directory of our own (HOME and the user database name none): "
                       "per-user settings and logs are off");
  return {};
}

std::string Paths::GetData(bool system) {
  if (system) {
    const std::string path = Core::SystemPath("/etc/Quenmark/corvane/");
    Ensure(path, kSystemDataMode);
    return path;
  }
  const std::string home = GetHome();
  if (home.empty()) return {};
  return EnsureUserDirectory(Join(home, "/.corvane/"), kUserDataMode);
}

std::string Paths::GetLogs(bool system) {
  if (system) {
    const std::string path = Core::SystemPath("/var/log/corvane/");
    // Parents such as /var/log are ordinary system directories.
    const std::string parent = Trimmed(path).substr(0, Trimmed(path).rfind('/'));
    Ensure(parent, kSystemDataMode);
    Ensure(path, kLogMode);
    return path;
  }
  const std::string home = GetHome();
  if (home.empty()) return {};
  if (EnsureUserDirectory(Join(home, "/.corvane/"), kUserDataMode).empty()) return {};
  return EnsureUserDirectory(Join(home, "/.corvane/logs"), kLogMode);
}

std::string Paths::GetRun() {
  const std::string path = Core::SystemPath("/var/run/");
  Ensure(path, kSystemDataMode);
  return path;
}

}  // namespace corvane::Settings
