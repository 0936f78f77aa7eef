// The USB transport over real links, each figure beside plain byte
// transports carrying the same bytes in the same run:
// - one way, 64 KiB records: MB/s and the ratio to two plain transports
//   (target >= 0.8 over TLS);
// - round trips of a 64-byte record: p50 and p99 and their ratio to a raw
//   ping-pong of the same sizes (target <= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/semaphore.h"
#include "tests/usb/devices/transport_support.h"
#include "usb/engine/core/le_bytes.h"

namespace {

using namespace corvane;
using namespace corvane::testing::link;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecord = 64 * 1024;
// Records per iteration and per side: 16 of 64 KiB make 1 MiB.
constexpr int kBurst = 16;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Reads packets {header, body} and counts them.
class PlainSink {
 public:
  // Reading starts at once and goes on through callbacks that hold a bare this, so the sink must
  // outlive any callback the transport can still make.
  explicit PlainSink(IO::Transport::Ptr t) : t_(std::move(t)) { ReadHeader(); }
  // The count runs from construction and is never reset, so callers pass a running total. A
  // timeout returns just as success does.
  void Wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return count_ >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  // Reads 8 header bytes, takes the body length from the little-endian word at offset 4, reads
  // that many bytes, counts the packet and starts over. The next header read is posted only after
  // the body is in, so the two cannot mix. An error ends the chain and the count stands still.
  void ReadHeader() {
    t_->RecvExact(8, [this](const std::uint8_t* data, std::size_t n, int error) {
      if (error || n != 8) return;
      t_->RecvExact(tilo::le::get32(data, 4), [this](const std::uint8_t*, std::size_t, int e) {
        if (e) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++count_;
        }
        // Signalled after the lock is released, so that a woken waiter does not block on it at
        // once.
        changed_.notify_all();
        ReadHeader();
      });
    });
  }
  IO::Transport::Ptr t_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

void OneWay(benchmark::State& state) {
  const auto kind = static_cast<LinkKind>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  const bool rc4 = state.range(2) != 0;
  const bool compressible = state.range(3) != 0;
  std::vector<unsigned char> key;
  if (rc4) key = {1, 2, 3, 4, 5, 6, 7, 8};
  BackToBack link(kind, zip, key, 90, false);
  // The plain pair uses the same kind of link but takes neither zip nor key, so the ratio includes
  // what those cost the transport.
  auto [a, b] = MakeBackToBack(kind);
  if (!link.ok() || !a || !b) {
    state.SkipWithError("no link");
    return;
  }
  link.ends().server->OnArrival({}, false);
  std::mt19937 random(3);
  const WUNP_in record = MakeRecord(1, kRecord, compressible, random);
  std::string plain(8 + kRecord, 'x');
  // The sink ignores this first word; only the second, the body length, steers its reads.
  tilo::le::put32(plain.data(), 0, 2);
  tilo::le::put32(plain.data(), 4, kRecord);
  PlainSink sink(b);

  double ours = 0, reference = 0;
  // Running total shared by both waits, as each side sends kBurst packets per iteration: 16 after
  // the first, 32 after the second.
  std::size_t sent = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    for (int i = 0; i < kBurst; ++i) link.ends().client->Send(record);
    sent += kBurst;
    link.ends().server->WaitArrivals(sent);
    const double t = Seconds(started);
    ours += t;
    state.SetIterationTime(t);

    // The reference follows in the same iteration but is kept out of the reported time.
    started = Clock::now();
    for (int i = 0; i < kBurst; ++i) a->Send(plain.data(), plain.size());
    sink.Wait(sent);
    reference += Seconds(started);
  }
  const double bytes = static_cast<double>(sent) * kRecord;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = bytes / ours / 1e6;
  state.counters["plain_MB/s"] = bytes / reference / 1e6;
  // Equal bytes on both sides make this the throughput ratio: 0.8 s plain against 1.0 s here gives
  // 0.8.
  state.counters["ratio_vs_plain"] = reference / ours;
  a->Shutdown();
  b->Shutdown();
}

// Takes a copy because it sorts. The rank is rounded down without interpolation: for 2000 samples,
// 0.99 * 1999 = 1979.01 picks index 1979. p must lie between 0 and 1.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void RoundTrip(benchmark::State& state) {
  const auto kind = static_cast<LinkKind>(state.range(0));
  BackToBack link(kind, 0, {}, 92, false);
  auto [a, b] = MakeBackToBack(kind);
  if (!link.ok() || !a || !b) {
    state.SkipWithError("no link");
    return;
  }
  std::mt19937 random(4);
  const WUNP_in request = MakeRecord(1, 96 + 64, false, random);
  const WUNP_in reply = MakeRecord(2, 96 + 64, false, random);
  auto server = link.ends().server;
  // The reply is sent from within the arrival handler, which holds the record by reference, so the
  // record must live as long as requests can arrive.
  server->OnArrival([server, &reply](const WUNP_in&) { server->Send(reply); }, false);
  link.ends().client->OnArrival({}, false);

  // The raw ping-pong: b echoes every 168 bytes it reads.
  const std::size_t size = 8 + 96 + 64;
  std::string ping(size, 'p');
  Core::Semaphore pong;
  // The function posts itself again after each echo and is captured by reference, so it has to
  // stay in scope while reads are pending. An error or a short read ends the echoing.
  std::function<void()> echo = [&] {
    b->RecvExact(size, [&](const std::uint8_t* data, std::size_t n, int error) {
      if (error || n != size) return;
      b->Send(data, n);
      echo();
    });
  };
  // Posted before the loop so that the first ping already finds a reader.
  echo();

  std::vector<double> ours, reference;
  std::size_t done = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    link.ends().client->Send(request);
    // Waits for the reply to this very request, since arrivals add up over the run; only one
    // request is under way at a time.
    link.ends().client->WaitArrivals(++done);
    const double t = Seconds(started);
    ours.push_back(t);
    state.SetIterationTime(t);

    started = Clock::now();
    a->Send(ping.data(), ping.size());
    // Signals on an error too, so a failed read ends the wait early instead of running into its
    // limit.
    a->RecvExact(size, [&](const std::uint8_t*, std::size_t, int) { pong.Signal(); });
    pong.Wait(10000);
    reference.push_back(Seconds(started));
  }
  const double p50 = Percentile(ours, 0.5), p99 = Percentile(ours, 0.99);
  const double r50 = Percentile(reference, 0.5), r99 = Percentile(reference, 0.99);
  state.counters["p50_us"] = p50 * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["raw_p50_us"] = r50 * 1e6;
  state.counters["raw_p99_us"] = r99 * 1e6;
  // Reports 0 instead of dividing by a zero reference.
  state.counters["ratio_p50"] = r50 > 0 ? p50 / r50 : 0;
  state.counters["ratio_p99"] = r99 > 0 ? p99 / r99 : 0;
  a->Shutdown();
  b->Shutdown();
}

// Makes seven cases: two plain ones with and without TLS, one with RC4, and four with zip.
// Compressibility varies only where zip is on, and RC4 and zip are tried over TLS alone.
void OneWayArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tls", "zip", "rc4", "compressible"});
  for (int tls : {1, 0}) b->Args({tls, 0, 0, 0});
  b->Args({1, 0, 1, 0});
  for (int zip : {1, 2})
    for (int compressible : {1, 0}) b->Args({1, zip, 0, compressible});
}

BENCHMARK(OneWay)->Apply(OneWayArgs)->UseManualTime()->Unit(benchmark::kMillisecond);
// The fixed 2000 iterations leave 20 samples above the p99 index, so that figure does not hang on
// a single outlier.
BENCHMARK(RoundTrip)->ArgName("tls")->Arg(1)->Arg(0)->UseManualTime()->Iterations(2000)->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
