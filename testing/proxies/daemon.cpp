#include "testing/proxies/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace corvane::testing {

namespace {

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // With nothing listening yet, a port in the ephemeral range can be handed
  // to this very socket, which then connects to itself: no daemon there.
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
      own.sin_port == address.sin_port && own.sin_addr.s_addr == address.sin_addr.s_addr)
    ok = false;
  ::close(fd);
  return ok;
}

// Reaps the child within `ms`; true when it is gone.
bool Reap(pid_t pid, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD)) return true;
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

bool Daemon::Start(const std::vector<std::string>& argv, int port, const std::string& log,
                   int timeout_ms) {
  Stop();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A group of its own, so helper processes the daemon forks stop with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Waiting for readiness: the daemon has no other signal than its socket.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    ::poll(nullptr, 0, 20);
  }
  Stop();
  return false;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!Reap(pid_, 3000)) {
    ::kill(-pid_, SIGKILL);
    Reap(pid_, 3000);
  }
  ::kill(-pid_, SIGKILL);  // helpers left behind by the leader
  pid_ = -1;
}

}  // namespace corvane::testing
