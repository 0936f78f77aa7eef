#pragma once

// corvaned (or the simulated node) run as a process under a private root.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/support/process.h"

namespace corvane::testing {

// A private system root for one service: main.conf with the given keys, the
// pid-file directory, and the kernel's /proc linked inside (where the kernel
// names no owner of a control connection, "/proc/net/tcp" is read through
// the root).
class ServiceRoot {
 public:
  explicit ServiceRoot(const Json::Value& config);
  ~ServiceRoot();
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path ConfigFile() const;
  std::filesystem::path PidFile() const;
  std::filesystem::path LogFile() const;
  std::string Config(const std::string& key) const;

 private:
  std::filesystem::path path_;
};

// Makes the calling process the reaper of its orphaned descendants, so that a
// daemon's detached child can be awaited.
void BecomeSubreaper();

class ServiceProcess {
 public:
  // Starts `argv` with CORVANE_ROOT set to the root, standard output and
  // error into `output` (a file), no core dumps.
  ServiceProcess(const std::vector<std::string>& argv, const ServiceRoot& root,
                 const std::filesystem::path& output);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  pid_t Pid() const { return pid_; }
  // The wait status; -1 after the time-out (the process is then killed, and
  // standard error names it).
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  const std::string program_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until the file holds `text`; true when it does.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
size_t CountText(const std::string& haystack, const std::string& needle);

}  // namespace corvane::testing
