/*
 * Runs a miniupnpd daemon inside a router's network namespace for tests. Start writes the
 * configuration, spawns the daemon with its output going to a log file, and returns true only
 * after probes from within the namespace were answered. The process id member links the two calls:
 * Start sets it, Stop signals and reaps that process and resets it to -1. Start calls Stop first,
 * so starting again replaces a running daemon.
 */
#include "testing/gateway/miniupnpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

namespace {

constexpr const char* kRouterLan = "10.26.1.1";

bool TcpAccepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kRouterLan, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

bool NatPmpAnswers() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5351);
  ::inet_pton(AF_INET, kRouterLan, &to.sin_addr);
  // Version 0, opcode 0 is the NAT-PMP request for the external address, whose reply is 12 bytes
  // long.
  const unsigned char request[2] = {0, 0};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd entry{fd, POLLIN, 0};
  unsigned char reply[16];
  // The wait is bounded because a datagram sent before the daemon listens may simply go
  // unanswered; WaitReady then tries again.
  const bool ok = ::poll(&entry, 1, 200) > 0 && ::recv(fd, reply, sizeof reply, 0) == 12;
  ::close(fd);
  return ok;
}

// Runs the readiness checks from inside the router namespace.
bool WaitReady(const std::string& ns, const Miniupnpd::Options& options, pid_t pid) {
  bool ready = false;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays in its own.
  std::thread checker([&] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return;
    ::close(target);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      // The HTTP port is probed only with UPnP enabled; NAT-PMP is switched on in each
      // configuration written here.
      if ((!options.upnp || TcpAccepts(options.http_port)) && NatPmpAnswers()) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Joining first makes the checker's write to the plain bool visible to this read.
  checker.join();
  return ready;
}

}  // namespace

bool Miniupnpd::Start(const Options& options) {
  Stop();
  const std::string conf = options.directory + "/miniupnpd.conf";
  {
    // The enclosing block closes the file, and so flushes it, before the daemon is spawned to read
    // it.
    std::ofstream out(conf);
    out << "ext_ifname=wanA\n"
           "listening_ip=lanA\n"
        << "http_port=" << options.http_port << "\n"
        << "enable_upnp=" << (options.upnp ? "yes" : "no") << "\n"
        << "enable_natpmp=yes\n"
           "secure_mode=yes\n"
           "system_uptime=no\n"
        << "lease_file=" << options.directory << "/miniupnpd.leases\n"
        << "uuid=6a1b2c3d-0026-4000-8000-00000000c0a1\n"
           "upnp_table_name=cv_filter\n"
           "upnp_nat_table_name=cv_nat\n"
           "upnp_forward_chain=cv_forward\n"
           "upnp_nat_chain=cv_prerouting\n"
           "upnp_nat_postrouting_chain=cv_postrouting\n"
           "allow 1024-65535 10.26.1.0/24 1024-65535\n"
           "deny 0-65535 0.0.0.0/0 0-65535\n";
  }
  const std::string log = options.directory + "/miniupnpd.log";
  const std::string pid_file = options.directory + "/miniupnpd.pid";
  // "ip netns exec" replaces itself with the command and -d keeps miniupnpd in the foreground, so
  // the spawned process id is the daemon's own.
  std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", options.router_namespace,
                                "/usr/sbin/miniupnpd", "-d", "-f", conf, "-o",
                                options.external_address, "-P", pid_file};
  // These pointers refer into the strings of argv, which must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the opening of descriptor 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves the id unspecified; -1 makes a later Stop return at once.
    pid_ = -1;
    return false;
  }
  if (!WaitReady(options.router_namespace, options, pid_)) {
    Stop();
    return false;
  }
  return true;
}

void Miniupnpd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 3 seconds, 300 polls of 10 ms, for an orderly exit before SIGKILL and a blocking
  // wait.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace corvane::testing
