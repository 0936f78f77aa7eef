/*
 * Makes, enters and removes named network namespaces, through the ip program and setns. The first
 * namespace a process makes is preceded by a sweep of those left by dead processes. Commands then
 * reach a namespace by its name, while NetnsEnter switches the calling thread alone and has to be
 * destroyed on that same thread to bring it back.
 */
#include "tests/peers/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "tests/support/process.h"

namespace corvane::testing {

const std::string& IpProgram() {
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    // With no candidate executable a usual path is returned all the same, so the failure shows
    // when the program is run.
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

namespace {

// Namespaces left by a test process that died without its destructors. Only
// this helper's own names ("cvp<role>-<pid>-...") are touched.
void RemoveOrphans() {
  std::error_code error;
  // With the error_code a directory that does not exist gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("cvp", 0) != 0) continue;
    const auto first = name.find('-');
    // When no dash was found, first + 1 wraps to 0, which is still a valid start; the next line
    // rejects both cases.
    const auto second = name.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // "cvpgw-812-3" gives 812. The namespace is kept while a process with that number exists.
    const std::string pid = name.substr(first + 1, second - first - 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::exists("/proc/" + pid, error)) continue;
    // A daemon the dead test started may still run inside.
    std::string pids;
    // Processes are killed before the name is deleted, since one left inside would keep the
    // namespace and its interfaces alive without a name.
    RunProgram({IpProgram(), "netns", "pids", name}, &pids);
    std::istringstream list(pids);
    for (long inside; list >> inside;) ::kill(static_cast<pid_t>(inside), SIGKILL);
    RunProgram({IpProgram(), "netns", "del", name});
  }
}

}  // namespace

Netns::Netns(const std::string& role) {
  static std::atomic<int> counter{0};
  if (counter == 0) RemoveOrphans();
  // Interface-name sized and unique per process and call.
  name_ = "cvp" + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  RunProgram({IpProgram(), "netns", "add", name_});
  Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() { RunProgram({IpProgram(), "netns", "del", name_}); }

bool Netns::Ip(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv{IpProgram(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, output) == 0;
}

std::vector<std::string> Netns::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped{IpProgram(), "netns", "exec", name_};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int Netns::Exec(const std::vector<std::string>& argv, std::string* output) const {
  return RunProgram(Wrap(argv), output);
}

NetnsEnter::NetnsEnter(const Netns& netns) : NetnsEnter(netns.Name()) {}

NetnsEnter::NetnsEnter(const std::string& name) {
  // Namespaces belong to threads, so the thread's own entry is opened; the descriptor is the way
  // back.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  // Once setns has succeeded the thread itself holds the namespace, so this descriptor is no
  // longer needed.
  if (target >= 0) ::close(target);
}

NetnsEnter::~NetnsEnter() {
  if (previous_ < 0) return;
  // Goes back only if the switch took place.
  if (ok_) ::setns(previous_, CLONE_NEWNET);
  ::close(previous_);
}

}  // namespace corvane::testing
