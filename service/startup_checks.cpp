/*
 * Turns what could keep the service from starting, or from starting as configured, into one line
 * of text, empty when there is nothing to say. The directories are probed in a fixed order, data,
 * logs, pid file, and the first failure ends the probing. The link and configuration checks stand
 * apart from it and put their own words before the reason they are given.
 */
#include "service/startup_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform.h"
#include "core/settings_global.h"
#include "core/settings_paths.h"
#include "net/ssl_context.h"

namespace corvane {

namespace {

// Empty when `path` is a directory we may create files in.
std::string DirectoryProblem(const char* what, const std::string& path) {
  struct stat st {};
  int error = 0;
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once, since building the message below may itself change errno.
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  } else if (::access(path.c_str(), W_OK | X_OK) != 0) {
    error = errno;
  }
  if (error == 0) return {};
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

}  // namespace

std::string StartupProblem() {
  std::string problem = DirectoryProblem("data directory", Settings::Paths::GetData(true));
  if (!problem.empty()) return problem;
  const std::string logs = Settings::Paths::GetLogs(Platform::IsLaunchedAsRoot());
  if (logs.empty()) return "no log directory: no home directory of our own";
  problem = DirectoryProblem("log directory", logs);
  if (!problem.empty()) return problem;
  return DirectoryProblem("pid file directory", Settings::Paths::GetRun());
}

std::string ControlLinkProblem() {
  SSL::Initialize();
  std::string why;
  if (SSL::CreateContextDH(&why)) return {};
  return "the local control link cannot be set up: " + why;
}

std::string ConfigFileProblem() {
  const std::string why = Settings::Global::ConfigProblem();
  if (why.empty()) return {};
  return "the configuration file " + Settings::Global::def_config_path().string() +
         " is ignored, so its settings have their defaults: " + why;
}

}  // namespace corvane
