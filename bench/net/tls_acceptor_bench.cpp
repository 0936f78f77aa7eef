// Latency of a good client (TLS handshake and one request) on a TLS listener
// while other connections from another address stay silent, printed as a
// ratio to the same client on the unloaded listener, measured in the same run.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "tests/net/tls_load.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  const char* name;
  int silent;
  bool reopen;
};

constexpr Load kLoads[] = {
    {"unloaded", 0, false},
    {"64 silent", 64, false},
    {"256 silent", 256, false},
    {"64 re-opened as cut", 64, true},
};

// Milliseconds of one good client; negative when it failed.
double GoodClientMs(int port) {
  const auto start = Clock::now();
  const bool ok = corvane::testing::GoodTlsClient("127.0.0.2", port);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ok ? ms : -1;
}

double MeanMs(int port, int rounds) {
  double sum = 0;
  for (int i = 0; i < rounds; ++i) sum += GoodClientMs(port);
  return sum / rounds;
}

void BM_GoodClientUnderSilentLoad(benchmark::State& state) {
  const Load& load = kLoads[state.range(0)];
  corvane::Net::TLSAcceptor::Limits limits;
  limits.silent_ms = 500;  // the re-opening flood churns at this pace
  corvane::testing::EchoTlsListener listener(limits);
  if (!listener.listening) {
    state.SkipWithError("no listener");
    return;
  }
  const double reference = MeanMs(listener.port, 5);
  corvane::testing::SilentFlood flood(listener.port, load.silent, load.reopen);
  double worst = 0, sum = 0;
  int failed = 0, rounds = 0;
  for (auto _ : state) {
    const double ms = GoodClientMs(listener.port);
    if (ms < 0) {
      ++failed;
      continue;
    }
    sum += ms;
    worst = std::max(worst, ms);
    ++rounds;
  }
  state.SetLabel(load.name);
  state.counters["mean_ms"] = rounds ? sum / rounds : 0;
  state.counters["worst_ms"] = worst;
  state.counters["unloaded_ms"] = reference;
  state.counters["ratio_to_unloaded"] = rounds && reference > 0 ? (sum / rounds) / reference : 0;
  state.counters["failed"] = failed;
  state.counters["flood_reopened"] = flood.Reopened();
}

BENCHMARK(BM_GoodClientUnderSilentLoad)
    ->DenseRange(0, 3)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
