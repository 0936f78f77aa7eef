// Work-loop figures: post-to-run latency across threads and operations per
// second on one loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core/semaphore.h"
#include "core/work_loop.h"

using corvane::Core::Semaphore;
using corvane::Core::WorkLoop;

// Measures from just before the post to the first statement of the task. Manual time leaves out
// the signal and the waking of this thread.
static void BM_PerformLatency(benchmark::State& state) {
  auto loop = WorkLoop::Create("bench:latency");
  loop->Launch(1);
  Semaphore ran;
  std::chrono::steady_clock::time_point started;
  for (auto _ : state) {
    const auto posted = std::chrono::steady_clock::now();
    loop->Perform([&] {
      started = std::chrono::steady_clock::now();
      ran.Signal();
    });
    // The wait makes the task's write to `started` visible here, and keeps a second task from
    // being posted while one is pending.
    ran.Wait();
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
  loop->Terminate(true);
}
BENCHMARK(BM_PerformLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void BM_PerformThroughput(benchmark::State& state) {
  auto loop = WorkLoop::Create("bench:throughput");
  loop->Launch(1);
  const int batch = static_cast<int>(state.range(0));
  std::atomic<int> counter{0};
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) loop->Perform([&] { counter.fetch_add(1); });
    // The empty synchronous task ends the batch: it is posted last, so when it returns the counted
    // tasks before it have had their turn.
    loop->PerformSync([] {});
  }
  state.SetItemsProcessed(state.iterations() * batch);
  loop->Terminate(true);
}
BENCHMARK(BM_PerformThroughput)->Arg(1000)->Unit(benchmark::kMillisecond);

// The delay is far longer than the time to the cancel, so the figure is arming and cancelling, not
// running.
static void BM_PerformAfterAndCancel(benchmark::State& state) {
  auto loop = WorkLoop::Create("bench:timers");
  loop->Launch(1);
  for (auto _ : state) {
    uint64_t id = loop->PerformAfter(60'000, [] {});
    loop->Cancel(id);
  }
  loop->Terminate(true);
}
BENCHMARK(BM_PerformAfterAndCancel);
