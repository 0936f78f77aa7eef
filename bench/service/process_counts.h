#pragma once

// What a set of processes did over a span, summed over their threads, read
// from /proc before and after it (needs the right to read their io, i.e.
// root or their owner):
// - voluntary context switches: each a thread that blocked and had to be
//   woken by another, i.e. a hand-off;
// - read- and write-family system calls (/proc/<pid>/io syscr and syscw);
// - time on a CPU in nanoseconds (each thread's schedstat), and each
//   thread's share, to find the busiest one.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

struct ThreadTime {
  std::string name;  // "comm" of the thread
  long long cpu_ns = 0;
};

struct ProcessCounts {
  long long switches = 0;
  long long calls = 0;
  long long cpu_ns = 0;
  std::map<std::string, ThreadTime> threads;  // by "pid/tid"

  // What happened between `before` and this sample; threads that were not
  // there before count from zero.
  ProcessCounts Since(const ProcessCounts& before) const {
    ProcessCounts delta{switches - before.switches, calls - before.calls,
                        cpu_ns - before.cpu_ns, {}};
    for (const auto& [id, thread] : threads) {
      const auto was = before.threads.find(id);
      delta.threads[id] = {thread.name,
                           thread.cpu_ns - (was == before.threads.end() ? 0 : was->second.cpu_ns)};
    }
    return delta;
  }
  void Add(const ProcessCounts& more) {
    switches += more.switches;
    calls += more.calls;
    cpu_ns += more.cpu_ns;
    for (const auto& [id, thread] : more.threads) {
      threads[id].name = thread.name;
      threads[id].cpu_ns += thread.cpu_ns;
    }
  }
  // The thread that spent the most time on a CPU.
  ThreadTime Busiest() const {
    ThreadTime busiest;
    for (const auto& [id, thread] : threads)
      if (thread.cpu_ns > busiest.cpu_ns) busiest = thread;
    return busiest;
  }
};

// The processes of a network namespace.
inline std::vector<int> NamespacePids(const std::string& ns) {
  std::vector<int> pids;
  FILE* list = ::popen(("/usr/sbin/ip netns pids '" + ns + "' 2>/dev/null").c_str(), "r");
  if (list == nullptr) return pids;
  for (int pid = 0; std::fscanf(list, "%d", &pid) == 1;) pids.push_back(pid);
  ::pclose(list);
  return pids;
}

inline ProcessCounts SampleProcesses(const std::vector<int>& pids) {
  ProcessCounts counts;
  for (const int pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream io(proc + "/io");
    for (std::string line; std::getline(io, line);)
      if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0)
        counts.calls += std::atoll(line.c_str() + 6);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
          counts.switches += std::atoll(line.c_str() + 24);
      long long on_cpu = 0;
      std::ifstream(task.path() / "schedstat") >> on_cpu;
      ThreadTime& thread =
          counts.threads[std::to_string(pid) + "/" + task.path().filename().string()];
      std::getline(std::ifstream(task.path() / "comm"), thread.name);
      thread.cpu_ns = on_cpu;
      counts.cpu_ns += on_cpu;
    }
  }
  return counts;
}

}  // namespace corvane::bench
