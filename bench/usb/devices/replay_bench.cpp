// Keep-device links over TLS on loopback:
// - Replay: records stored while no link was there, then a new link on both
//   sides; the time from installing it to an empty sent store, the store's
//   bytes and the process's peak resident size (VmHWM grows over the run:
//   run one case per process with --benchmark_filter for its own figure);
// - KeepdevCost: one-way records with keep-device on beside off in the same
//   run, MB/s and the ratio on/off (target >= 0.9 for 64 and 16 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/usb/devices/transport_support.h"

namespace {

using namespace corvane;
using namespace corvane::testing::link;
using Clock = std::chrono::steady_clock;
using Ptr = std::shared_ptr<USB::TiloUSBTransport>;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The line looks like "VmHWM:   20480 kB": substr(6) drops the label, stod skips the blanks and
// stops before the unit, and dividing by 1024 turns 20480 into 20. The result is 0 if the line is
// not found.
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A null io, as Replay passes, creates the transport without a link, to be given one later through
// SetIoTransport. The downcast is unchecked, so Create has to return a TiloUSBTransport for these
// arguments.
Ptr Make(unsigned id, IO::Transport::Ptr io, bool keepdev, TestDelegate& delegate) {
  return std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(id, 0, keepdev, std::move(io), delegate.Shared(), delegate.loop()));
}

// Each iteration starts from a fresh pair of transports, queues the records on the sharing side
// and times only the drain that follows.
void Replay(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  ShortTimings timings(600000);
  TranslatorDoubles doubles;
  double seconds = 0;
  double storeMiB = 0;
  for (auto _ : state) {
    TestDelegate delegate(false), peerDelegate(false);
    Ptr sharing = Make(95, nullptr, true, delegate);
    Ptr attaching = Make(96, nullptr, true, peerDelegate);
    sharing->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_6", "1-3"), 0);
    attaching->LaunchUSBClient(0);
    auto server = doubles.For(sharing.get());
    auto client = doubles.For(attaching.get());
    client->OnArrival({}, false);
    // Seeded inside the loop, so that each iteration stores the same record.
    std::mt19937 random(7);
    const WUNP_in record = MakeRecord(1, 96 + size, false, random);
    for (int i = 0; i < count; ++i) server->Send(record);
    // Read before the link goes in, because the replay empties the store. The counter ends up with
    // the last iteration's value, not a sum.
    storeMiB = static_cast<double>(sharing->Sent().Bytes()) / (1 << 20);
    auto [a, b] = MakeBackToBack(LinkKind::kTls);
    if (!a || !b) {
      state.SkipWithError("no link");
      return;
    }
    // The TLS pair already exists, so its setup is not timed. The end is found by polling with 200
    // microsecond sleeps, so a time can read late by about that much.
    const auto started = Clock::now();
    attaching->SetIoTransport(b, {});
    sharing->SetIoTransport(a, {});
    while (!sharing->Sent().Empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double t = Seconds(started);
    seconds += t;
    state.SetIterationTime(t);
    EndAndRelease(sharing, delegate);
    EndAndRelease(attaching, peerDelegate);
  }
  state.counters["store_MiB"] = storeMiB;
  state.counters["peak_rss_MiB"] = PeakResidentMiB();
  // Both parts are totals over the iterations: 1000 records, 2 iterations and 0.5 s in all give
  // 4000 records/s.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()) /
                         seconds);
}

// Seconds to carry `count` records one way over a fresh TLS pair.
double OneWay(bool keepdev, const WUNP_in& record, int count) {
  TranslatorDoubles doubles;
  TestDelegate delegate(false), peerDelegate(false);
  auto [a, b] = MakeBackToBack(LinkKind::kTls);
  if (!a || !b) return 0;
  Ptr sharing = Make(97, a, keepdev, delegate);
  Ptr attaching = Make(98, b, keepdev, peerDelegate);
  sharing->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_7", "1-2"), 0);
  attaching->LaunchUSBClient(0);
  auto server = doubles.For(sharing.get());
  auto client = doubles.For(attaching.get());
  server->OnArrival({}, false);
  // Building the link and launching both ends stay outside the time. It ends when the receiving
  // side has its arrivals, not when the last Send returns.
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) client->Send(record);
  server->WaitArrivals(static_cast<std::size_t>(count), std::chrono::seconds(120));
  const double t = Seconds(started);
  EndAndRelease(sharing, delegate);
  EndAndRelease(attaching, peerDelegate);
  return t;
}

void KeepdevCost(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // Aims at 64 MiB per run within 200 to 20000 records: 64 KiB gives 1024 and 16 KiB gives 4096,
  // while 512 and 64 bytes would give far more and are cut to 20000.
  const int count = static_cast<int>(std::clamp<std::size_t>((64u << 20) / size, 200, 20000));
  ShortTimings timings(600000);
  std::mt19937 random(8);
  const WUNP_in record = MakeRecord(1, 96 + size, false, random);  // header and data
  double on = 0, off = 0;
  for (auto _ : state) {
    // Both variants run in each iteration with the same record, so a slow spell of the machine
    // tends to hit both sides of the ratio.
    off += OneWay(false, record, count);
    const double t = OneWay(true, record, count);
    on += t;
    // The benchmark's own time is that of the keep-device run alone; the plain run shows only in
    // the counters.
    state.SetIterationTime(t);
  }
  // Counts the data only, without the 96 bytes added to each record.
  const double bytes = static_cast<double>(size) * count * static_cast<double>(state.iterations());
  state.counters["keepdev_MB/s"] = bytes / on / 1e6;
  state.counters["plain_MB/s"] = bytes / off / 1e6;
  // Both runs carry the same bytes, so the throughput ratio on/off is the inverse ratio of times:
  // 0.9 s off and 1.0 s on give 0.9.
  state.counters["ratio_on_off"] = off / on;
}

BENCHMARK(Replay)
    ->ArgNames({"records", "bytes"})
    ->Args({1000, 512})
    ->Args({10000, 512})
    ->Args({100000, 512})
    ->Args({1000, 64 * 1024})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeepdevCost)
    ->ArgName("bytes")
    ->Arg(64 * 1024)
    ->Arg(16 * 1024)
    ->Arg(512)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
