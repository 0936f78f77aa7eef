#pragma once

// Counts the system calls of each thread of this process through the
// kernel's raw_syscalls:sys_enter tracepoint, one counter per thread, for
// benchmarks that print system calls per operation. Without tracefs or the
// right to count (perf_event_paranoid, capabilities) nothing is counted and
// available() says so.
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace bench_syscalls {

class ThreadSyscalls {
 public:
  ThreadSyscalls() {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream file(path);
      if (file >> tracepoint_) break;
      tracepoint_ = 0;
    }
  }
  ~ThreadSyscalls() {
    for (const auto& [tid, fd] : counters_) ::close(fd);
  }
  ThreadSyscalls(const ThreadSyscalls&) = delete;
  ThreadSyscalls& operator=(const ThreadSyscalls&) = delete;

  // Opens a counter on every thread of this process not counted yet.
  void attachAll() {
    if (tracepoint_ == 0 || refused_) return;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int tid = std::atoi(entry->d_name);
      if (counters_.count(tid) != 0) continue;
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = tracepoint_;
      const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
      if (fd < 0) {
        refused_ = true;
        break;
      }
      counters_[tid] = static_cast<int>(fd);
    }
    ::closedir(dir);
  }

  bool available() const { return !refused_ && !counters_.empty(); }

  // System calls so far, by thread id. The calling thread is read last when
  // `selfLast`, else first, so that the reading counts as little as it can.
  std::map<int, std::uint64_t> read(bool selfLast) const {
    std::map<int, std::uint64_t> counts;
    const int self = static_cast<int>(::gettid());
    auto one = [&](int tid, int fd) {
      std::uint64_t value = 0;
      if (::read(fd, &value, sizeof value) == sizeof value) counts[tid] = value;
    };
    const auto mine = counters_.find(self);
    if (!selfLast && mine != counters_.end()) one(self, mine->second);
    for (const auto& [tid, fd] : counters_)
      if (tid != self) one(tid, fd);
    if (selfLast && mine != counters_.end()) one(self, mine->second);
    return counts;
  }

 private:
  unsigned long long tracepoint_ = 0;
  bool refused_ = false;
  std::map<int, int> counters_;  // thread id -> counter
};

}  // namespace bench_syscalls
