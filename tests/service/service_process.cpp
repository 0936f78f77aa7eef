/*
 * Gives each test a private directory tree to act as the system root, and starts a program with
 * that tree named in its environment and its output appended to a file. ServiceRoot must outlive
 * the processes started under it, since its destructor deletes the tree. A test then polls files
 * with WaitForText or collects the exit status with WaitExit. A child nobody waited for is killed
 * and reaped by the destructor of its ServiceProcess.
 */
#include "tests/service/service_process.h"

#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/json_text.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

namespace fs = std::filesystem;

ServiceRoot::ServiceRoot(const Json::Value& config) {
  std::string pattern = (fs::temp_directory_path() / "corvane-service-XXXXXX").string();
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, which tells the
  // destructor that there is nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  fs::create_directories(path_ / "etc/Quenmark/corvane");
  fs::create_directories(path_ / "var/run");
  fs::create_symlink("/proc", path_ / "proc");
  std::ofstream(ConfigFile()) << Core::JsonCompact(config);
}

ServiceRoot::~ServiceRoot() {
  std::error_code error;
  // remove_all deletes the proc link itself and does not follow it. The error_code overload
  // reports failures without throwing, as a destructor must not throw.
  if (!path_.empty()) fs::remove_all(path_, error);
}

fs::path ServiceRoot::ConfigFile() const { return path_ / "etc/Quenmark/corvane/main.conf"; }
fs::path ServiceRoot::PidFile() const { return path_ / "var/run/corvaned.pid"; }
fs::path ServiceRoot::LogFile() const { return path_ / "var/log/corvane/daemon.log"; }

std::string ServiceRoot::Config(const std::string& key) const {
  Json::Value config;
  // The file is read afresh on each call, so a change made by the running service is seen.
  if (!Core::ParseJson(ReadFile(ConfigFile()), config) || !config.isObject()) return {};
  return Core::JsonText(config[key]);
}

void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv, const ServiceRoot& root,
                               const fs::path& output)
    : program_(argv.empty() ? std::string() : argv.front()) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string root_text = root.Path().string();
  const std::string output_text = output.string();
  pid_ = ::fork();
  // The parent leaves here, also when fork failed: pid_ is then -1, WaitExit returns -1 and the
  // destructor does nothing.
  if (pid_ != 0) return;
  ::setenv("CORVANE_ROOT", root_text.c_str(), 1);
  const int fd = ::open(output_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::execv(args[0], args.data());
  ::_exit(127);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // Set before the wait, so that the destructor does not signal a pid that may by then belong to
  // another process.
  reaped_ = true;
  return EndChild(pid_, program_, timeout);
}

bool WaitForText(const fs::path& file, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    // Checked after the read, so even a zero time-out looks at the file once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

size_t CountText(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace corvane::testing
