// Throughput and round trips through the whole engine: the stand-in host
// controller, the attaching side, the loopback link (with each compression)
// and the sharing side in front of the simulated device, printed next to the
// simulated device driven directly through usbfs.
//
//   usb_engine_rig_bench [seconds per case, default 0.25]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
constexpr std::size_t kSizes[] = {512, 16 * 1024, 64 * 1024, 1024 * 1024};
constexpr int kDepths[] = {1, 4, 16};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* name(tilo::ECompr c) {
  return c == tilo::kComprZlib ? "zlib" : c == tilo::kComprLz4 ? "lz4" : "none";
}

// MB/s of `depth` bulk transfers kept in flight for `budget` seconds through
// the rig; nothing when the rig cannot carry them.
std::optional<double> rigThroughput(tilo::ECompr compression, bool in, std::size_t size, int depth,
                                    double budget,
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
  return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

// The same transfers on the simulated device through the usbfs device file.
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
  const auto start = Clock::now();
  for (int i = 0; i < depth; ++i) {
    usbdevfs_urb& u = urbs[static_cast<std::size_t>(i)];
    u.type = USBDEVFS_URB_TYPE_BULK;
    u.endpoint = in ? 0x81 : 0x01;
    u.buffer = buffers[static_cast<std::size_t>(i)].data();
    u.buffer_length = static_cast<int>(size);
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
    bytes += static_cast<std::uint64_t>(u->actual_length);
    if (seconds(Clock::now() - start) < budget) {
      u->status = 0;
      u->actual_length = 0;
      if (proxy.submit(u) == 0) ++outstanding;
    }
  }
  proxy.close();
  return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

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
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    const auto result = rig.run(urb, kWait);
    if (!result || result->status != 0) return std::nullopt;
    times.push_back(seconds(Clock::now() - start) * 1e6);
  }
  std::sort(times.begin(), times.end());
  return Percentiles{times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.25;
  // The engine's log lines would only measure the terminal.
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kError, Log::kChannel);

  std::map<std::tuple<bool, std::size_t, int>, std::optional<double>> direct;
  for (const bool in : {true, false})
    for (const std::size_t size : kSizes)
      for (const int depth : kDepths) direct[{in, size, depth}] = directThroughput(in, size, depth, budget);

  std::printf("%-5s %-4s %8s %5s %12s %12s %7s\n", "compr", "dir", "size", "depth", "rig MB/s",
              "direct MB/s", "ratio");
  for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprZlib, tilo::kComprLz4}) {
    for (const bool in : {true, false}) {
      for (const std::size_t size : kSizes) {
        for (const int depth : kDepths) {
          const auto rig = rigThroughput(compression, in, size, depth, budget);
          const auto& base = direct[{in, size, depth}];
          std::printf("%-5s %-4s %8zu %5d ", name(compression), in ? "IN" : "OUT", size, depth);
          if (rig) {
            std::printf("%12.1f ", *rig);
          } else {
            std::printf("%12s ", "n/a");
          }
          if (base) {
            std::printf("%12.1f ", *base);
          } else {
            std::printf("%12s ", "n/a");
          }
          if (rig && base && *base > 0) {
            std::printf("%7.3f\n", *rig / *base);
          } else {
            std::printf("%7s\n", "-");
          }
          std::fflush(stdout);
        }
      }
    }
  }
  // The same bulk transfers over the device layer's transports on real
  // links, beside the loopback link.
  using tilo::testing::RigLinkMode;
  std::printf("\n%-4s %8s %5s %12s %12s %7s %12s %7s\n", "dir", "size", "depth", "loop MB/s",
              "sockpair", "ratio", "tls", "ratio");
  for (const bool in : {true, false}) {
    for (const std::size_t size : {std::size_t{16 * 1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
      for (const int depth : {16}) {
        const auto loop = rigThroughput(tilo::kComprNone, in, size, depth, budget);
        const auto pair = rigThroughput(tilo::kComprNone, in, size, depth, budget, RigLinkMode::kSocketPair);
        const auto tls = rigThroughput(tilo::kComprNone, in, size, depth, budget, RigLinkMode::kTls);
        auto figure = [](const std::optional<double>& v) { return v ? *v : 0.0; };
        auto ratio = [&](const std::optional<double>& v) {
          return v && loop && *loop > 0 ? *v / *loop : 0.0;
        };
        std::printf("%-4s %8zu %5d %12.1f %12.1f %7.3f %12.1f %7.3f\n", in ? "IN" : "OUT", size,
                    depth, figure(loop), figure(pair), ratio(pair), figure(tls), ratio(tls));
        std::fflush(stdout);
      }
    }
  }

  std::printf("\n%-5s %-10s %10s %10s\n", "compr", "round trip", "p50 us", "p99 us");
  for (const tilo::ECompr compression : {tilo::kComprNone, tilo::kComprZlib, tilo::kComprLz4}) {
    for (const char* what : {"interrupt", "control"}) {
      const auto p = roundTrips(compression, what, 1000);
      if (p) {
        std::printf("%-5s %-10s %10.1f %10.1f\n", name(compression), what, p->p50, p->p99);
      } else {
        std::printf("%-5s %-10s %10s %10s\n", name(compression), what, "n/a", "n/a");
      }
    }
  }
  return 0;
}
