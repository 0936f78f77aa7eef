// Throughput and round trips through the whole engine: the stand-in host
// controller, the attaching side, the loopback link and the sharing side in
// front of the simulated device. Each figure is printed beside a reference
// measured in the same run: bulk throughput beside the same simulated device
// driven directly through usbfs, round trips beside a ring of as many threads
// as the path hands a request through. Heap allocations and page faults are
// counted in this program, per round trip and per MiB.
//
//   usb_engine_rig_bench [seconds per case, default 0.25] [one transfer size]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/usb/engine/heap_counter.h"
#include "core/logging.h"
#include "testing/engine_rig/engine_rig.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::testing::UrbRequest;
using tilo::testing::EngineRig;

constexpr auto kWait = std::chrono::seconds(10);
constexpr std::size_t kSizes[] = {16 * 1024, 64 * 1024, 1024 * 1024};
constexpr int kDepth = 16;
// Threads a request passes through: the submitter, the controller thread,
// the attaching side's work loop, the sharing side's receive thread, the
// usbfs reaper and the attaching side's receive thread.
constexpr int kPathThreads = 6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* name(tilo::ECompr c) {
  return c == tilo::kComprZlib ? "zlib" : c == tilo::kComprLz4 ? "lz4" : "none";
}

struct Throughput {
  double mbps = 0;
  double allocationsPerMiB = 0;
  double faultsPerMiB = 0;
};

// MB/s of `depth` bulk transfers kept in flight for `budget` seconds through
// the rig; nothing when the rig cannot carry them.
std::optional<Throughput> rigThroughput(
    tilo::ECompr compression, bool in, std::size_t size, int depth, double budget,
    tilo::testing::RigLinkMode link = tilo::testing::RigLinkMode::kLoopback) {
  EngineRig::Options options;
  options.compression = compression;
  options.link = link;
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
  const auto start = Clock::now();
  for (int i = 0; i < depth; ++i) inFlight.push_back(rig.controller().submit(urb));
  std::uint64_t bytes = 0;
  while (!inFlight.empty()) {
    const auto result = rig.controller().await(inFlight.front(), kWait);
    inFlight.pop_front();
    if (!result || result->status != 0 || static_cast<std::size_t>(result->actual) != size) {
      return std::nullopt;
    }
    bytes += size;
    if (seconds(Clock::now() - start) < budget) inFlight.push_back(rig.controller().submit(urb));
  }
  const double elapsed = seconds(Clock::now() - start);
  const auto heapAfter = bench_heap::now();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return Throughput{static_cast<double>(bytes) / 1e6 / elapsed,
                    static_cast<double>(heapAfter.allocations - heapBefore.allocations) / mib,
                    static_cast<double>(heapAfter.minorFaults - heapBefore.minorFaults) / mib};
}

// The same transfers on the simulated device through the usbfs device file.
// Like the stand-in controller in front of the rig (and a kernel between a
// program and its device), each transfer's data is copied once: OUT data
// from the program's buffer into the URB before it is submitted, IN data
// out of the URB into the program's buffer once it is reaped.
std::optional<double> directThroughput(bool in, std::size_t size, int depth, double budget) {
  corvane::testing::usb::FakeHost host;
  corvane::testing::usb::FakeUsbfs kernel;
  kernel.install();
  kernel.addDevice(EngineRig::kNode, {});
  kernel.setSource(EngineRig::kNode, size);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<usbdevfs_urb*> done;
  tilo::USBDeviceProxy proxy([&](usbdevfs_urb* urb) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(urb);
    changed.notify_one();
  });
  if (proxy.open(EngineRig::kNode) != 0 || proxy.activate() != 0) return std::nullopt;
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
  const auto start = Clock::now();
  for (int i = 0; i < depth; ++i) {
    usbdevfs_urb& u = urbs[static_cast<std::size_t>(i)];
    u.type = USBDEVFS_URB_TYPE_BULK;
    u.endpoint = in ? 0x81 : 0x01;
    u.buffer = buffers[static_cast<std::size_t>(i)].data();
    u.buffer_length = static_cast<int>(size);
    copyOut(&u);
    if (proxy.submit(&u) != 0) return std::nullopt;
  }
  std::uint64_t bytes = 0;
  int outstanding = depth;
  while (outstanding > 0) {
    usbdevfs_urb* u = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, kWait, [&] { return !done.empty(); })) return std::nullopt;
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
      if (proxy.submit(u) == 0) ++outstanding;
    }
  }
  proxy.close();
  return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double allocations = 0;  // per round trip
  double faults = 0;       // per round trip
  double switches = 0;     // voluntary context switches, all threads, per round trip or lap
};

Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return Percentiles{times[times.size() / 2], times[times.size() * 99 / 100]};
}

// Round trips of one URB at a time through the rig, in microseconds.
std::optional<Percentiles> roundTrips(tilo::ECompr compression, const char* what, int samples) {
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
  for (int i = 0; i < 100; ++i)
    if (!rig.run(urb, kWait)) return std::nullopt;
  std::vector<double> times;
  const auto heapBefore = bench_heap::now();
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    const auto result = rig.run(urb, kWait);
    if (!result || result->status != 0) return std::nullopt;
    times.push_back(seconds(Clock::now() - start) * 1e6);
  }
  const auto heapAfter = bench_heap::now();
  Percentiles p = percentiles(std::move(times));
  p.allocations = static_cast<double>(heapAfter.allocations - heapBefore.allocations) / samples;
  p.faults = static_cast<double>(heapAfter.minorFaults - heapBefore.minorFaults) / samples;
  p.switches =
      static_cast<double>(heapAfter.voluntarySwitches - heapBefore.voluntarySwitches) / samples;
  return p;
}

// Laps of a token handed around `threads` threads, each waking the next
// through its own mutex and condition variable, in microseconds: what the
// hand-overs alone cost on this machine now.
Percentiles ringLaps(int threads, int laps) {
  struct Stage {
    std::mutex mutex;
    std::condition_variable wake;
    bool token = false;
  };
  std::vector<Stage> stages(static_cast<std::size_t>(threads));
  std::atomic<bool> stop{false};
  auto pass = [&](Stage& s) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.token = true;
    }
    s.wake.notify_one();
  };
  auto take = [&](Stage& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait(lock, [&] { return s.token || stop.load(); });
    const bool got = s.token;
    s.token = false;
    return got;
  };
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (take(stages[static_cast<std::size_t>(i)]))
        pass(stages[static_cast<std::size_t>((i + 1) % threads)]);
    });
  }
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(laps));
  bench_heap::Snapshot before;
  for (int lap = 0; lap < laps + 100; ++lap) {
    if (lap == 100) before = bench_heap::now();
    const auto start = Clock::now();
    pass(stages[threads > 1 ? 1 : 0]);
    take(stages[0]);
    if (lap >= 100) times.push_back(seconds(Clock::now() - start) * 1e6);
  }
  const bench_heap::Snapshot after = bench_heap::now();
  stop = true;
  for (auto& s : stages) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wake.notify_all();
  }
  for (auto& w : workers) w.join();
  Percentiles p = percentiles(std::move(times));
  p.switches = static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / laps;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Also takes the smoke run's "--benchmark_min_time=<seconds>".
  const char* seconds = argc > 1 ? std::strchr(argv[1], '=') : nullptr;
  const double budget = argc > 1 ? std::atof(seconds ? seconds + 1 : argv[1]) : 0.25;
  const std::size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  // The stand-ins copy whole transfers into vectors of their own, as the
  // kernel would into its pages; the allocator is told to keep such memory,
  // so that its page faults do not count as the engine's.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  // The engine's log lines would only measure the terminal.
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kError, Log::kChannel);

  std::printf("bulk transfers at depth %d, rig beside the simulated device driven directly\n", kDepth);
  std::printf("%-5s %-4s %8s %10s %12s %7s %12s %12s\n", "compr", "dir", "size", "rig MB/s",
              "direct MB/s", "ratio", "allocs/MiB", "faults/MiB");
  for (const bool in : {true, false}) {
    for (const std::size_t size : kSizes) {
      if (only != 0 && size != only) continue;
      // The reference right before the cases it is compared with: the
      // machine's load moves between them less.
      const auto base = directThroughput(in, size, kDepth, budget);
      for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprLz4}) {
        const auto rig = rigThroughput(compression, in, size, kDepth, budget);
        std::printf("%-5s %-4s %8zu ", name(compression), in ? "IN" : "OUT", size);
        if (rig) {
          std::printf("%10.1f ", rig->mbps);
        } else {
          std::printf("%10s ", "n/a");
        }
        if (base) {
          std::printf("%12.1f ", *base);
        } else {
          std::printf("%12s ", "n/a");
        }
        if (rig && base && *base > 0) {
          std::printf("%7.3f %12.1f %12.1f\n", rig->mbps / *base, rig->allocationsPerMiB,
                      rig->faultsPerMiB);
        } else {
          std::printf("%7s\n", "-");
        }
        std::fflush(stdout);
      }
    }
  }

  // The same bulk transfers over the device layer's transports on real
  // links, beside the loopback link.
  using tilo::testing::RigLinkMode;
  std::printf("\n%-4s %8s %5s %12s %12s %7s %12s %7s\n", "dir", "size", "depth", "loop MB/s",
              "sockpair", "ratio", "tls", "ratio");
  for (const bool in : {true, false}) {
    for (const std::size_t size : kSizes) {
      if (only != 0 && size != only) continue;
      const auto loop = rigThroughput(tilo::kComprNone, in, size, kDepth, budget);
      const auto pair =
          rigThroughput(tilo::kComprNone, in, size, kDepth, budget, RigLinkMode::kSocketPair);
      const auto tls = rigThroughput(tilo::kComprNone, in, size, kDepth, budget, RigLinkMode::kTls);
      auto figure = [](const std::optional<Throughput>& v) { return v ? v->mbps : 0.0; };
      auto ratio = [&](const std::optional<Throughput>& v) {
        return v && loop && loop->mbps > 0 ? v->mbps / loop->mbps : 0.0;
      };
      std::printf("%-4s %8zu %5d %12.1f %12.1f %7.3f %12.1f %7.3f\n", in ? "IN" : "OUT", size,
                  kDepth, figure(loop), figure(pair), ratio(pair), figure(tls), ratio(tls));
      std::fflush(stdout);
    }
  }

  std::printf("\nround trips, one at a time, beside a ring of %d threads (microseconds)\n",
              kPathThreads);
  std::printf("%-5s %-10s %8s %8s %9s %9s %8s %10s %10s %8s %9s\n", "compr", "round trip", "p50",
              "p99", "ring p50", "ring p99", "p50/ring", "allocs/rt", "faults/rt", "csw/rt",
              "csw/lap");
  for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprLz4}) {
    for (const char* what : {"interrupt", "control"}) {
      const auto p = roundTrips(compression, what, 1000);
      const Percentiles ring = ringLaps(kPathThreads, 1000);
      if (p) {
        std::printf("%-5s %-10s %8.1f %8.1f %9.1f %9.1f %8.2f %10.1f %10.2f %8.1f %9.1f\n",
                    name(compression), what, p->p50, p->p99, ring.p50, ring.p99, p->p50 / ring.p50,
                    p->allocations, p->faults, p->switches, ring.switches);
      } else {
        std::printf("%-5s %-10s %8s\n", name(compression), what, "n/a");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
