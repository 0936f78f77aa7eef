// The control clients of a session: a command's round trip through the
// command table (the reply is written on the client's sender loop) next to a
// bare JSON request/reply on the same kind of link, and one broadcast
// reaching 16 clients next to 16 bare requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/service/session_control_fixture.h"

namespace {

using corvane::testing::FarEnd;
using corvane::testing::RecordingDelegate;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A link whose far end answers every request "OK" at once.
struct Bare {
  FarEnd end{"bare"};
  Bare() {
    end.Near()->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                       [](const std::error_code&) {}, nullptr);
  }
  // Sends one request and blocks until its answer. The mutex, condition and flag are locals
  // captured by reference, so the call may return only when the answer callback is done with them.
  void RoundTrip() {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    end.Near()->Request(
        corvane::JSON::Object("cmd", "disconnect_all"),
        [&](const Json::Value&) {
          // The lock is held across the notify on purpose: the waiter cannot return and destroy
          // the condition variable while notify_all() is still using it.
          std::lock_guard<std::mutex> lock(mutex);
          answered = true;
          done.notify_all();
        },
        [](const std::string&, const Json::Value&) {});
    std::unique_lock<std::mutex> lock(mutex);
    // The flag covers an answer that arrives before the wait begins; without it that wake-up would
    // be lost.
    done.wait(lock, [&] { return answered; });
  }
};

void BM_CommandRoundTrip(benchmark::State& state) {
  RecordingDelegate delegate;
  corvane::Session::Control control;
  control.Launch(&delegate, nullptr);
  auto client = std::make_shared<FarEnd>("client");
  // Clients are added on the delegate's loop, after Launch() has given the control its delegate.
  delegate.OnLoop([&] { control.Add(client->Near(), "root"); });
  Bare bare;
  double command_seconds = 0, bare_seconds = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    client->Call(corvane::JSON::Object("cmd", "disconnect_all"), "b" + std::to_string(n));
    command_seconds += Seconds(start);
    start = Clock::now();
    bare.RoundTrip();
    bare_seconds += Seconds(start);
    ++n;
  }
  state.counters["command_per_s"] = n / command_seconds;
  state.counters["bare_per_s"] = n / bare_seconds;
  // Compares rates, so the times are the other way round: 2 s of commands against 1 s of bare
  // requests gives 0.5, commands running at half the bare rate.
  state.counters["command_to_bare"] = bare_seconds / command_seconds;
  delegate.master.reset();
  control.Terminate();
}
// The work happens largely on other threads while this one waits, so wall time and not this
// thread's CPU time has to set the iteration count.
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_BroadcastTo16Clients(benchmark::State& state) {
  constexpr int kClients = 16;
  RecordingDelegate delegate;
  corvane::Session::Control control;
  control.Launch(&delegate, nullptr);
  std::vector<std::shared_ptr<FarEnd>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_shared<FarEnd>("client"));
    // The lambda looks up clients.back() when it runs, so it has to be done before the next
    // push_back changes which client that is.
    delegate.OnLoop([&] { control.Add(clients.back()->Near(), "root"); });
  }
  std::vector<std::unique_ptr<Bare>> bare;
  for (int i = 0; i < kClients; ++i) bare.push_back(std::make_unique<Bare>());
  double broadcast_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    std::vector<size_t> sizes;
    // Counted before the broadcast, so that earlier requests are not taken for it: a client
    // already holding 3 is waited on until it holds 4.
    for (auto& client : clients) sizes.push_back(client->requests.Size());
    auto start = Clock::now();
    control.BroadcastChatStatus("5", "onl");
    // Waiting in turn still ends with the slowest client, because those served earlier return at
    // once.
    for (int i = 0; i < kClients; ++i) clients[i]->requests.WaitSize(sizes[i] + 1);
    broadcast_seconds += Seconds(start);
    start = Clock::now();
    // These run one after another, so the figure is the sum of 16 round trips, whereas the
    // broadcast is a single call.
    for (auto& one : bare) one->RoundTrip();
    bare_seconds += Seconds(start);
  }
  state.counters["broadcast_ms"] = broadcast_seconds / state.iterations() * 1000;
  state.counters["bare_16_ms"] = bare_seconds / state.iterations() * 1000;
  // Above 1 means the broadcast was quicker: 4 s of bare requests against 2 s of broadcasts gives
  // 2.
  state.counters["broadcast_to_bare"] = bare_seconds / broadcast_seconds;
  control.Terminate();
}
BENCHMARK(BM_BroadcastTo16Clients)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
