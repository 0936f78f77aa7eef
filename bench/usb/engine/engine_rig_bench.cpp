// Throughput and round trips through the whole engine: the stand-in host
// controller, the attaching side, the loopback link and the sharing side in
// front of the simulated device. Each figure is printed beside a reference
// measured in the same run: bulk throughput beside the same simulated device
// driven directly through usbfs and beside that work handed between two
// threads, round trips beside a ring of as many threads
// as the path hands a request through. Heap allocations and page faults are
// counted in this program, per round trip and per MiB, and payload copies
// (memcpy and memmove of 1 KiB and more, stand-ins for the kernel included)
// per transfer, the rig's beside the direct path's.
//
//   usb_engine_rig_bench [seconds per case, default 0.25] [one transfer size]
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/usb/engine/copy_counter.h"
#include "bench/usb/engine/heap_counter.h"
#include "bench/usb/engine/thread_syscalls.h"
#include "core/logging.h"
#include "testing/engine_rig/engine_rig.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "tests/support/transport_pairs.h"
#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::testing::UrbRequest;
using tilo::testing::EngineRig;

constexpr auto kWait = std::chrono::seconds(10);
constexpr std::size_t kSizes[] = {16 * 1024, 64 * 1024, 1024 * 1024};
constexpr int kDepth = 16;
// The hand-offs of one round trip, each a thread woken by the one before,
// as on real machines (the per-thread figures show each thread blocking
// once per round trip and nothing else waking):
//   1. submitter -> controller thread: the kernel hands the URB to the
//      thread waiting in fetch work;
//   2. controller thread -> attaching side's work loop: the transport's
//      enqueue is posted to its loop;
//   3. that loop -> sharing side's receive thread: the request crosses the
//      link;
//   4. receive thread -> usbfs reaper: the device completes the URB and the
//      kernel wakes the reaper polling the device file;
//   5. reaper -> attaching side's receive thread: the answer crosses the
//      link;
//   6. receive thread -> submitter: the give-back completes the kernel's URB.
// The reference ring has one thread per hand-off, the caller's own first.
constexpr int kPathThreads = 6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* name(tilo::ECompr c) {
  return c == tilo::kComprZlib ? "zlib" : c == tilo::kComprLz4 ? "lz4" : "none";
}

// CPU time of all the program's threads, in seconds.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Throughput {
  double mbps = 0;
  // CPU seconds of all threads per GB moved: unlike MB/s, it holds when
  // other work on the machine keeps the path's threads waiting for a CPU.
  double cpuPerGB = 0;
  double allocationsPerMiB = 0;
  double faultsPerMiB = 0;
  // Payload bytes copied per byte moved: copies of each transfer's data.
  double copies = 0;
};

double copiesPer(std::uint64_t copied, std::uint64_t moved) {
  return moved > 0 ? static_cast<double>(copied) / static_cast<double>(moved) : 0.0;
}

// MB/s of `depth` bulk transfers kept in flight for `budget` seconds through
// the rig; nothing when the rig cannot carry them.
std::optional<Throughput> rigThroughput(
    tilo::ECompr compression, bool in, std::size_t size, int depth, double budget,
    tilo::testing::RigLinkMode link = tilo::testing::RigLinkMode::kLoopback) {
  EngineRig::Options options;
  options.compression = compression;
  options.link = link;
  if (link == tilo::testing::RigLinkMode::kTls) {
    // Node identities, as node links have them: TLS 1.3, AES-256-GCM.
    static const auto contexts = corvane::testing::NodeTlsContexts();
    options.tls = {contexts.first, contexts.second};
  }
  EngineRig rig(options);
  if (!rig.start()) return std::nullopt;
  rig.kernel().setSource(EngineRig::kNode, size);
  UrbRequest urb = rig.urb(in ? 0x81 : 0x01, 3);
  if (in) {
    urb.in_length = static_cast<std::int32_t>(size);
  } else {
    urb.out.assign(size, 0x5a);
  }
  std::deque<std::uint64_t> inFlight;
  // One lap first, so that pools and caches have grown.
  for (int i = 0; i < depth; ++i) inFlight.push_back(rig.controller().submit(urb));
  for (const std::uint64_t h : inFlight)
    if (!rig.controller().await(h, kWait)) return std::nullopt;
  inFlight.clear();
  const auto heapBefore = bench_heap::now();
  const std::uint64_t copiedBefore = bench_copies::now();
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < depth; ++i) inFlight.push_back(rig.controller().submit(urb));
  std::uint64_t bytes = 0;
  while (!inFlight.empty()) {
    auto result = rig.controller().await(inFlight.front(), kWait);
    inFlight.pop_front();
    if (!result || result->status != 0 || static_cast<std::size_t>(result->actual) != size) {
      return std::nullopt;
    }
    // The program's buffer serves its next transfer, as in the direct
    // reference.
    rig.controller().recycle(std::move(*result));
    bytes += size;
    if (seconds(Clock::now() - start) < budget) inFlight.push_back(rig.controller().submit(urb));
  }
  const double elapsed = seconds(Clock::now() - start);
  const double cpu = processCpuSeconds() - cpuBefore;
  const std::uint64_t copied = bench_copies::now() - copiedBefore;
  const auto heapAfter = bench_heap::now();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return Throughput{static_cast<double>(bytes) / 1e6 / elapsed,
                    cpu / (static_cast<double>(bytes) / 1e9),
                    static_cast<double>(heapAfter.allocations - heapBefore.allocations) / mib,
                    static_cast<double>(heapAfter.minorFaults - heapBefore.minorFaults) / mib,
                    copiesPer(copied, bytes)};
}

// The same transfers on the simulated device through the usbfs device file.
// Like the stand-in controller in front of the rig (and a kernel between a
// program and its device), each transfer's data is copied once: OUT data
// from the program's buffer into the URB before it is submitted, IN data
// out of the URB into the program's buffer once it is reaped.
//
// With `handOver`, the pipeline floor: the same work, but the submission
// (where the device fills an IN URB or takes an OUT one) runs on a thread of
// its own and the program's copy on this one, the URBs handed between them
// through a mutex and condition variables, as the rig splits a transfer: an
// IN answer filled on the sharing side's receive thread is copied out on the
// attaching side's, OUT data copied in by the submitter reach the device on
// another thread. Where moving a large buffer's cache lines between cores
// costs more than the work on them, no path that hands transfers between
// threads gets past this floor, however few copies it makes of its own.
std::optional<Throughput> directThroughput(bool in, std::size_t size, int depth,
                                           double budget, bool handOver = false) {
  corvane::testing::usb::FakeHost host;
  corvane::testing::usb::FakeUsbfs kernel;
  kernel.install();
  kernel.addDevice(EngineRig::kNode, {});
  kernel.setSource(EngineRig::kNode, size);
  std::mutex mutex;
  std::condition_variable changed, submitReady;
  std::deque<usbdevfs_urb*> done;
  std::deque<usbdevfs_urb*> toSubmit;  // handed to the submitting thread
  bool stop = false;
  bool failed = false;
  tilo::USBDeviceProxy proxy([&](usbdevfs_urb* urb) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(urb);
    changed.notify_one();
  });
  if (proxy.open(EngineRig::kNode) != 0 || proxy.activate() != 0) return std::nullopt;
  std::thread submitter;
  if (handOver) {
    submitter = std::thread([&] {
      for (;;) {
        usbdevfs_urb* u = nullptr;
        {
          std::unique_lock<std::mutex> lock(mutex);
          submitReady.wait(lock, [&] { return stop || !toSubmit.empty(); });
          if (toSubmit.empty()) return;
          u = toSubmit.front();
          toSubmit.pop_front();
        }
        if (proxy.submit(u) != 0) {
          std::lock_guard<std::mutex> lock(mutex);
          failed = true;
          changed.notify_one();
        }
      }
    });
  }
  auto submit = [&](usbdevfs_urb* u) {
    if (!handOver) return proxy.submit(u) == 0;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wake = toSubmit.empty();
      toSubmit.push_back(u);
    }
    if (wake) submitReady.notify_one();
    return true;
  };
  auto finish = [&](std::optional<Throughput> result) {
    if (submitter.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      submitReady.notify_one();
      submitter.join();
    }
    proxy.close();
    return result;
  };
  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(depth),
                                                 std::vector<std::uint8_t>(size, 0x5a));
  std::vector<usbdevfs_urb> urbs(static_cast<std::size_t>(depth));
  // The program's side of the copies, touched once before the clock starts.
  std::vector<std::uint8_t> program(size, 0x5a);
  auto copyOut = [&](usbdevfs_urb* u) {
    if (!in) std::memcpy(u->buffer, program.data(), size);
  };
  auto copyIn = [&](const usbdevfs_urb* u) {
    if (in && u->actual_length > 0)
      std::memcpy(program.data(), u->buffer, static_cast<std::size_t>(u->actual_length));
  };
  const std::uint64_t copiedBefore = bench_copies::now();
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < depth; ++i) {
    usbdevfs_urb& u = urbs[static_cast<std::size_t>(i)];
    u.type = USBDEVFS_URB_TYPE_BULK;
    u.endpoint = in ? 0x81 : 0x01;
    u.buffer = buffers[static_cast<std::size_t>(i)].data();
    u.buffer_length = static_cast<int>(size);
    copyOut(&u);
    if (!submit(&u)) return finish(std::nullopt);
  }
  std::uint64_t bytes = 0;
  int outstanding = depth;
  while (outstanding > 0) {
    usbdevfs_urb* u = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, kWait, [&] { return failed || !done.empty(); }) || failed)
        break;
      u = done.front();
      done.pop_front();
    }
    --outstanding;
    copyIn(u);
    bytes += static_cast<std::uint64_t>(u->actual_length);
    if (seconds(Clock::now() - start) < budget) {
      u->status = 0;
      u->actual_length = 0;
      copyOut(u);
      if (submit(u)) ++outstanding;
    }
  }
  if (outstanding > 0 || bytes == 0) return finish(std::nullopt);
  Throughput t;
  t.mbps = static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
  t.cpuPerGB = (processCpuSeconds() - cpuBefore) / (static_cast<double>(bytes) / 1e9);
  t.copies = copiesPer(bench_copies::now() - copiedBefore, bytes);
  return finish(t);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  Percentiles p;
  p.p50 = times[times.size() / 2];
  p.p99 = times[times.size() * 99 / 100];
  return p;
}

// Voluntary context switches of each thread of this process, by thread id:
// a thread that blocks once per round trip is woken once per round trip.
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long long cpuNs = 0;  // time on a CPU
};

// The calling thread is read last when `selfLast`, else first, so that the
// reading itself does not count as its work.
std::map<int, ThreadSwitches> threadSwitches(bool selfLast) {
  std::map<int, ThreadSwitches> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  std::vector<std::string> tasks;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') tasks.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  const std::string self = std::to_string(::gettid());
  std::stable_partition(tasks.begin(), tasks.end(),
                        [&](const std::string& t) { return (t == self) != selfLast; });
  for (const std::string& tid : tasks) {
    const std::string task = "/proc/self/task/" + tid;
    ThreadSwitches t;
    std::getline(std::ifstream(task + "/comm"), t.name);
    if (tid == self) {
      // The file lags for a thread that is running; its own clock does not.
      timespec cpu{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      t.cpuNs = cpu.tv_sec * 1'000'000'000LL + cpu.tv_nsec;
    } else {
      std::ifstream(task + "/schedstat") >> t.cpuNs;
    }
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        t.voluntary = std::strtol(line.c_str() + 24, nullptr, 10);
    }
    threads[std::atoi(tid.c_str())] = t;
  }
  return threads;
}

// Names the calling thread as the per-thread figures show it.
void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// A token handed around a ring of threads, each waking the next through its
// own mutex and condition variable: what the path's hand-offs alone cost on
// this machine now. The caller's thread is the ring's first step.
class Ring {
 public:
  explicit Ring(int threads) : stages_(static_cast<std::size_t>(threads)) {
    for (int i = 1; i < threads; ++i) {
      workers_.emplace_back([this, i, threads] {
        nameThread("ring");
        while (take(stages_[static_cast<std::size_t>(i)]))
          pass(stages_[static_cast<std::size_t>((i + 1) % threads)]);
      });
    }
  }
  ~Ring() {
    stop_ = true;
    for (auto& s : stages_) {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.wake.notify_all();
    }
    for (auto& w : workers_) w.join();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // One lap, in microseconds.
  double lap() {
    const auto start = Clock::now();
    pass(stages_[stages_.size() > 1 ? 1 : 0]);
    take(stages_[0]);
    return seconds(Clock::now() - start) * 1e6;
  }

 private:
  struct Stage {
    std::mutex mutex;
    std::condition_variable wake;
    bool token = false;
  };
  static void pass(Stage& s) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.token = true;
    }
    s.wake.notify_one();
  }
  bool take(Stage& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait(lock, [&] { return s.token || stop_.load(); });
    const bool got = s.token;
    s.token = false;
    return got;
  }

  std::vector<Stage> stages_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

struct RoundTrips {
  Percentiles rig;
  Percentiles ring;
  double allocations = 0;   // per round trip
  double faults = 0;        // per round trip
  double switches = 0;      // voluntary context switches, all threads, per round trip
  double ringSwitches = 0;  // the same per lap
  // Each thread that blocked during the round trips, with its voluntary
  // switches and its CPU time (microseconds) per round trip: the hand-offs,
  // any wake-up beyond them, and what each step costs.
  struct Thread {
    std::string name;
    double switches = 0;
    double cpuUs = 0;
    double syscalls = 0;
  };
  std::vector<Thread> byThread;
  // CPU time of all threads: per round trip, and per lap of the ring.
  double cpuUs = 0;
  double ringCpuUs = 0;
  // System calls of all threads per round trip and per lap, when counted.
  bool syscallsCounted = false;
  double syscalls = 0;
  double ringSyscalls = 0;
};

// Round trips of one URB at a time through the rig, and laps of a ring of
// kPathThreads threads, in microseconds. The two take turns in short
// blocks, so that both meet the same load on the machine.
std::optional<RoundTrips> roundTrips(tilo::ECompr compression, const char* what, int samples) {
  EngineRig::Options options;
  options.compression = compression;
  EngineRig rig(options);
  if (!rig.start()) return std::nullopt;
  UrbRequest urb;
  if (std::string(what) == "interrupt") {
    urb = rig.urb(0x83, 1);
    urb.in_length = 64;
  } else {
    urb = rig.urb(0, 2);
    urb.bmRequestType = 0x80;
    urb.bRequest = USB_REQ_GET_DESCRIPTOR;
    urb.wValue = USB_DT_CONFIG << 8;
    urb.wLength = 64;
    urb.in_length = 64;
  }
  Ring ring(kPathThreads);
  for (int i = 0; i < 100; ++i) {
    if (!rig.run(urb, kWait)) return std::nullopt;
    ring.lap();
  }
  rig.clientEnd().loop()->PerformSync([] { nameThread("attach loop"); });
  rig.serverEnd().loop()->PerformSync([] { nameThread("share loop"); });
  nameThread("submitter");

  constexpr int kBlock = 20;
  std::vector<double> rigTimes, ringTimes;
  rigTimes.reserve(static_cast<std::size_t>(samples));
  ringTimes.reserve(static_cast<std::size_t>(samples));
  RoundTrips r;
  std::map<std::string, std::pair<long, long long>> byName;
  std::map<std::string, std::uint64_t> syscallsByName;
  long long ringCpuNs = 0;
  std::uint64_t ringSyscalls = 0;
  bench_syscalls::ThreadSyscalls syscalls;
  syscalls.attachAll();
  bench_heap::Snapshot rigSum, ringSum;
  for (int done = 0; done < samples; done += kBlock) {
    const int block = std::min(kBlock, samples - done);
    const auto threadsBefore = threadSwitches(true);
    const auto syscallsBefore = syscalls.read(true);
    auto before = bench_heap::now();
    for (int i = 0; i < block; ++i) {
      const auto start = Clock::now();
      const auto result = rig.run(urb, kWait);
      if (!result || result->status != 0) return std::nullopt;
      rigTimes.push_back(seconds(Clock::now() - start) * 1e6);
    }
    auto after = bench_heap::now();
    const auto syscallsAfter = syscalls.read(false);
    const auto threadsAfter = threadSwitches(false);
    for (const auto& [tid, count] : syscallsAfter) {
      const auto then = syscallsBefore.find(tid);
      const auto thread = threadsAfter.find(tid);
      if (then != syscallsBefore.end() && thread != threadsAfter.end())
        syscallsByName[thread->second.name] += count - then->second;
    }
    rigSum.allocations += after.allocations - before.allocations;
    rigSum.minorFaults += after.minorFaults - before.minorFaults;
    rigSum.voluntarySwitches += after.voluntarySwitches - before.voluntarySwitches;
    for (const auto& [tid, now] : threadsAfter) {
      const auto then = threadsBefore.find(tid);
      if (then == threadsBefore.end()) continue;
      byName[now.name].first += now.voluntary - then->second.voluntary;
      byName[now.name].second += now.cpuNs - then->second.cpuNs;
    }
    const auto ringBefore = threadSwitches(true);
    const auto ringSyscallsBefore = syscalls.read(true);
    before = bench_heap::now();
    for (int i = 0; i < block; ++i) ringTimes.push_back(ring.lap());
    after = bench_heap::now();
    const auto ringSyscallsAfter = syscalls.read(false);
    const auto ringAfter = threadSwitches(false);
    ringSum.voluntarySwitches += after.voluntarySwitches - before.voluntarySwitches;
    for (const auto& [tid, now] : ringAfter) {
      if (now.name != "ring" && now.name != "submitter") continue;
      if (const auto then = ringBefore.find(tid); then != ringBefore.end())
        ringCpuNs += now.cpuNs - then->second.cpuNs;
      const auto calls = ringSyscallsAfter.find(tid);
      const auto then = ringSyscallsBefore.find(tid);
      if (calls != ringSyscallsAfter.end() && then != ringSyscallsBefore.end())
        ringSyscalls += calls->second - then->second;
    }
  }
  r.rig = percentiles(std::move(rigTimes));
  r.ring = percentiles(std::move(ringTimes));
  r.allocations = static_cast<double>(rigSum.allocations) / samples;
  r.faults = static_cast<double>(rigSum.minorFaults) / samples;
  r.switches = static_cast<double>(rigSum.voluntarySwitches) / samples;
  r.ringSwitches = static_cast<double>(ringSum.voluntarySwitches) / samples;
  r.ringCpuUs = static_cast<double>(ringCpuNs) / samples / 1e3;
  r.syscallsCounted = syscalls.available();
  r.ringSyscalls = static_cast<double>(ringSyscalls) / samples;
  for (const auto& [thread, sums] : byName) {
    r.cpuUs += static_cast<double>(sums.second) / samples / 1e3;
    const double calls = static_cast<double>(syscallsByName[thread]) / samples;
    r.syscalls += calls;
    const double each = static_cast<double>(sums.first) / samples;
    if (each >= 0.01)
      r.byThread.push_back({thread, each, static_cast<double>(sums.second) / samples / 1e3, calls});
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Also takes the smoke run's "--benchmark_min_time=<seconds>".
  const char* seconds = argc > 1 ? std::strchr(argv[1], '=') : nullptr;
  const double budget = argc > 1 ? std::atof(seconds ? seconds + 1 : argv[1]) : 0.25;
  const std::size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  // The allocator keeps its defaults, as in the service: the page faults
  // counted are those the product's own storage costs.
  // The engine's log lines would only measure the terminal.
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kError, Log::kChannel);

  std::printf(
      "bulk transfers at depth %d, rig beside the simulated device driven directly and beside\n"
      "the same work handed between two threads (floor); cpu/byte: the rig's CPU time (all\n"
      "threads) per byte over the direct path's; copies: payload copies per transfer, the\n"
      "rig's and the direct path's\n",
      kDepth);
  std::printf("%-5s %-4s %8s %10s %12s %7s %10s %9s %9s %7s %7s %11s %11s\n", "compr", "dir",
              "size", "rig MB/s", "direct MB/s", "ratio", "floor MB/s", "rig/floor", "cpu/byte",
              "copies", "direct", "allocs/MiB", "faults/MiB");
  // The goals, each a ratio inside this run: OUT beside the device driven
  // directly, IN beside the two-thread floor, both without compression.
  struct Goal {
    bool in;
    std::size_t size;
    double target;
    std::optional<double> ratio;
  };
  Goal goals[] = {{false, 64 * 1024, 0.7, {}},
                  {false, 1024 * 1024, 0.7, {}},
                  {true, 16 * 1024, 0.8, {}},
                  {true, 64 * 1024, 0.8, {}}};
  for (const bool in : {true, false}) {
    for (const std::size_t size : kSizes) {
      if (only != 0 && size != only) continue;
      // The reference right before the cases it is compared with: the
      // machine's load moves between them less.
      const auto base = directThroughput(in, size, kDepth, budget);
      const auto floor = directThroughput(in, size, kDepth, budget, true);
      for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprLz4}) {
        const auto rig = rigThroughput(compression, in, size, kDepth, budget);
        auto figure = [](const auto& v, int width) {
          if (v) {
            std::printf("%*.1f ", width, *v);
          } else {
            std::printf("%*s ", width, "n/a");
          }
        };
        auto ratio = [&](const std::optional<Throughput>& reference, int width) {
          if (rig && reference && reference->mbps > 0) {
            std::printf("%*.3f ", width, rig->mbps / reference->mbps);
          } else {
            std::printf("%*s ", width, "-");
          }
        };
        auto mbps = [](const std::optional<Throughput>& t) {
          return t ? std::optional<double>(t->mbps) : std::nullopt;
        };
        std::printf("%-5s %-4s %8zu ", name(compression), in ? "IN" : "OUT", size);
        figure(mbps(rig), 10);
        figure(mbps(base), 12);
        ratio(base, 7);
        figure(mbps(floor), 10);
        ratio(floor, 9);
        if (rig && base && base->cpuPerGB > 0) {
          std::printf("%9.2f ", rig->cpuPerGB / base->cpuPerGB);
        } else {
          std::printf("%9s ", "-");
        }
        if (rig) {
          std::printf("%7.2f ", rig->copies);
        } else {
          std::printf("%7s ", "-");
        }
        if (base) {
          std::printf("%7.2f ", base->copies);
        } else {
          std::printf("%7s ", "-");
        }
        for (Goal& goal : goals) {
          const auto& reference = goal.in ? floor : base;
          if (compression == tilo::kComprNone && goal.in == in && goal.size == size && rig &&
              reference && reference->mbps > 0)
            goal.ratio = rig->mbps / reference->mbps;
        }
        if (rig) {
          std::printf("%11.1f %11.1f\n", rig->allocationsPerMiB, rig->faultsPerMiB);
        } else {
          std::printf("\n");
        }
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nwithout compression, depth %d:\n", kDepth);
  for (const Goal& goal : goals) {
    std::printf("  %-3s %5zu KiB  rig/%-6s ", goal.in ? "IN" : "OUT", goal.size / 1024,
                goal.in ? "floor" : "direct");
    if (goal.ratio) {
      std::printf("%.3f (goal %.1f)\n", *goal.ratio, goal.target);
    } else {
      std::printf("n/a (goal %.1f)\n", goal.target);
    }
  }

  // The same bulk transfers over the device layer's transports on real
  // links (a socket pair, TLS 1.3 with node identities over loopback TCP),
  // beside the simulated device driven directly, measured right before them;
  // cpu/byte and copies as above.
  using tilo::testing::RigLinkMode;
  std::printf("\n%-5s %-4s %8s %12s %10s %7s %9s %7s %10s %7s %9s %7s %12s\n", "compr", "dir",
              "size", "direct MB/s", "sockpair", "ratio", "cpu/byte", "copies", "tls", "ratio",
              "cpu/byte", "copies", "allocs/MiB");
  for (const bool in : {true, false}) {
    for (const std::size_t size : kSizes) {
      if (only != 0 && size != only) continue;
      const auto base = directThroughput(in, size, kDepth, budget);
      for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprLz4}) {
        const auto pair =
            rigThroughput(compression, in, size, kDepth, budget, RigLinkMode::kSocketPair);
        const auto tls = rigThroughput(compression, in, size, kDepth, budget, RigLinkMode::kTls);
        auto figure = [](const std::optional<Throughput>& v) { return v ? v->mbps : 0.0; };
        auto ratio = [&](const std::optional<Throughput>& v) {
          return v && base && base->mbps > 0 ? v->mbps / base->mbps : 0.0;
        };
        auto cpu = [&](const std::optional<Throughput>& v) {
          return v && base && base->cpuPerGB > 0 ? v->cpuPerGB / base->cpuPerGB : 0.0;
        };
        auto copies = [](const std::optional<Throughput>& v) { return v ? v->copies : 0.0; };
        std::printf(
            "%-5s %-4s %8zu %12.1f %10.1f %7.3f %9.2f %7.2f %10.1f %7.3f %9.2f %7.2f %12.1f\n",
            name(compression), in ? "IN" : "OUT", size, base ? base->mbps : 0.0, figure(pair),
            ratio(pair), cpu(pair), copies(pair), figure(tls), ratio(tls), cpu(tls), copies(tls),
            pair ? pair->allocationsPerMiB : 0.0);
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nround trips, one at a time, beside a ring of %d threads (microseconds)\n",
              kPathThreads);
  std::printf("%-5s %-10s %8s %8s %9s %9s %8s %10s %10s %8s %9s\n", "compr", "round trip", "p50",
              "p99", "ring p50", "ring p99", "p50/ring", "allocs/rt", "faults/rt", "csw/rt",
              "csw/lap");
  for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprLz4}) {
    for (const char* what : {"interrupt", "control"}) {
      const auto r = roundTrips(compression, what, 1000);
      if (!r) {
        std::printf("%-5s %-10s %8s\n", name(compression), what, "n/a");
        continue;
      }
      std::printf("%-5s %-10s %8.1f %8.1f %9.1f %9.1f %8.2f %10.1f %10.2f %8.1f %9.1f\n",
                  name(compression), what, r->rig.p50, r->rig.p99, r->ring.p50, r->ring.p99,
                  r->rig.p50 / r->ring.p50, r->allocations, r->faults, r->switches,
                  r->ringSwitches);
      std::string threads;
      for (const auto& t : r->byThread) {
        char one[96];
        std::snprintf(one, sizeof one, "%s%s %.2f/%.1fus", threads.empty() ? "" : ", ",
                      t.name.c_str(), t.switches, t.cpuUs);
        threads += one;
        if (r->syscallsCounted) {
          std::snprintf(one, sizeof one, "/%.1f", t.syscalls);
          threads += one;
        }
      }
      std::printf("      per round trip, blocked/CPU%s: %s\n",
                  r->syscallsCounted ? "/system calls" : "", threads.c_str());
      std::printf("      CPU of all threads: %.1fus per round trip, %.1fus per ring lap (%.2f)\n",
                  r->cpuUs, r->ringCpuUs, r->ringCpuUs > 0 ? r->cpuUs / r->ringCpuUs : 0.0);
      if (r->syscallsCounted)
        std::printf("      system calls of all threads: %.1f per round trip, %.1f per ring lap\n",
                    r->syscalls, r->ringSyscalls);
      std::fflush(stdout);
    }
  }
  return 0;
}
