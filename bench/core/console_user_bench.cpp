// Cost of finding the local owner of one control connection while the
// machine holds many others (each a client and a server row in
// "/proc/net/tcp"): through the kernel's socket diagnostics, printed as a
// ratio to the read of the whole connection table measured in the same run.
// As root it runs in a network namespace of its own, so the tables hold its
// rows alone; otherwise what other programs hold is counted in.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/platform.h"
#include "testing/sock_diag/scripted_socket_diag.h"

namespace {

using Clock = std::chrono::steady_clock;

// `count` loopback connections, both ends open; the first is the one asked about.
class Connections {
 public:
  explicit Connections(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    for (int i = 0; i < count; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 ||
          ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (client >= 0) ::close(client);
        return;
      }
      fds_.push_back(client);
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return;
      fds_.push_back(accepted);
      if (first_accepted_ < 0) first_accepted_ = accepted;
    }
  }
  ~Connections() {
    // Reset, not closed: no TIME_WAIT rows are left for the next run.
    const linger reset{1, 0};
    for (int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  int Made() const { return static_cast<int>(fds_.size() / 2); }
  int Asked() const { return first_accepted_; }

 private:
  int listener_ = -1;
  int first_accepted_ = -1;
  std::vector<int> fds_;
};

// Microseconds of one lookup, the mean of `rounds`; negative when it named no one.
double LookupUs(int accepted, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (corvane::Platform::GetConsoleUserOfConnection(accepted).empty()) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Rows of the machine's connection tables now (other programs' included).
double TableRows() {
  double rows = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    for (bool heading = true; std::getline(in, line); heading = false) rows += heading ? 0 : 1;
  }
  return rows;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A network namespace of this program's own with its loopback up; false
// (and the machine's namespace kept) without the rights for it.
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// Entered before main, while this is the only thread.
const bool g_own_network = OwnNetwork();

void BM_OwnerOfAControlConnection(benchmark::State& state) {
  RaiseDescriptorLimit();
  ::unsetenv("CORVANE_ROOT");  // the live tables
  Connections connections(static_cast<int>(state.range(0)));
  if (connections.Made() != state.range(0)) {
    state.SkipWithError("cannot open the connections");
    return;
  }
  double table_us;
  {
    corvane::testing::ScriptedSocketDiag no_answer;  // the table alone
    table_us = LookupUs(connections.Asked(), 5);
  }
  double sum = 0;
  int rounds = 0;
  for (auto _ : state) {
    const double us = LookupUs(connections.Asked(), 1);
    if (us < 0) {
      state.SkipWithError("no owner found");
      return;
    }
    sum += us;
    ++rounds;
  }
  const double kernel_us = rounds ? sum / rounds : 0;
  state.counters["rows"] = TableRows();
  state.counters["own_network"] = g_own_network;
  state.counters["kernel_us"] = kernel_us;
  state.counters["table_us"] = table_us;
  state.counters["ratio_to_table"] = table_us > 0 ? kernel_us / table_us : 0;
}

BENCHMARK(BM_OwnerOfAControlConnection)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(2500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
