// Bulk IN on node B of data from the device plugged on node A, two simulated
// nodes in namespaces (testing/world) joined by the TLS device link, beside
// the engine rig (the whole engine on one machine over its loopback link,
// as usb_engine_rig_bench measures it) for the same transfers in the same
// run. B's stand-in controller runs the transfers (its test port's
// "bulk-stream"); A's simulated device first takes as many OUT transfers,
// which its loopback gives back. Needs root for the namespaces; skipped
// otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include "core/json_text.h"
#include "core/logging.h"
#include "testing/engine_rig/engine_rig.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"
#include "usb/engine/core/log.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr int kDepth = 4;
constexpr int kZips = 2;
const char* const kZipWords[kZips] = {"no", "lz4"};
const tilo::ECompr kZipModes[kZips] = {tilo::kComprNone, tilo::kComprLz4};

// Transfers of one measured batch: a few MiB each.
int Count(std::size_t size) { return size >= (1u << 20) ? 16 : 128; }

// MB/s by (size, zip, path): 0 the rig, 1 the two nodes.
std::map<std::tuple<std::size_t, int, int>, double> g_mbps;

// A world of two nodes where B holds A's device over a connection with one
// compression. Each compression gets a world of its own: B attaching the
// same device again is not what is measured here.
struct World {
  std::unique_ptr<testing::CentralWorld> world;
  std::unique_ptr<testing::WorldClient> client;
  std::string why, port;

  explicit World(int zip) {
    testing::CentralWorld::Options options;
    options.devices = {"1:plug 1-1 1 2 product=Bench"};
    world = std::make_unique<testing::CentralWorld>(options);
    if (!world->Started()) {
      why = world->Why();
      return;
    }
    client = world->Client(2);
    const std::string devid = testing::WaitForOnlineDevice(*client, "1", ms(60000));
    if (devid.empty()) {
      why = "node 2 sees no device of node 1";
      return;
    }
    const Json::Value connect = testing::ConnectRequest(devid, kZipWords[zip]);
    const Json::Value reply = client->Call(connect, ms(60000));
    if (reply["err"].asString() != "OK") {
      why = "connect_remote_dev: " + Core::JsonCompact(reply);
      return;
    }
    const std::string enumerated = world->TestPort(2, "enumerated 1 50000");
    if (enumerated.rfind("enumerated ", 0) != 0 || enumerated == "enumerated timeout") {
      why = "B's controller did not enumerate the device: " + enumerated;
      return;
    }
    port = enumerated.substr(11, enumerated.find(' ', 11) - 11);
  }

  // One batch of `count` transfers at depth; the seconds it took at B.
  double Batch(const std::string& ep, std::size_t size, int count) {
    const std::string answer =
        world->TestPort(2, "bulk-stream " + port + " " + ep + " " + std::to_string(size) + " " +
                               std::to_string(kDepth) + " " + std::to_string(count) + " 60000",
                        ms(120000));
    std::istringstream in(answer);
    std::string word;
    unsigned long long bytes = 0, micros = 0;
    if (!(in >> word >> bytes >> micros) || word != "bulk-stream" || bytes == 0) return -1;
    return static_cast<double>(micros) / 1e6;
  }
};

// The world of the compression asked for; the other one ends first, as
// their namespaces and processes would only load the machine.
World& TheWorld(int zip) {
  static std::unique_ptr<World> world;
  static int made = -1;
  if (made != zip) {
    world.reset();
    world = std::make_unique<World>(zip);
    made = zip;
  }
  return *world;
}

void BM_TwoNodesBulkIn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  World& w = TheWorld(zip);
  if (!w.why.empty()) {
    state.SkipWithError(w.why.c_str());
    return;
  }
  const int count = Count(size);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What the IN transfers take back, queued at A's device.
    const bool loaded = w.Batch("0x01", size, count) > 0;
    state.ResumeTiming();
    const double seconds = loaded ? w.Batch("0x81", size, count) : -1;
    if (seconds <= 0) {
      state.SkipWithError("a bulk batch failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double bytes = static_cast<double>(size) * count * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps[{size, zip, 1}] = bytes / 1e6 / total;
}

void BM_RigBulkIn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  tilo::testing::EngineRig::Options options;
  options.compression = kZipModes[zip];
  tilo::testing::EngineRig rig(options);
  std::string why;
  if (!rig.start(&why)) {
    state.SkipWithError(("the rig did not start: " + why).c_str());
    return;
  }
  rig.kernel().setSource(tilo::testing::EngineRig::kNode, size);
  testing::UrbRequest urb = rig.urb(0x81, 3);
  urb.in_length = static_cast<std::int32_t>(size);
  const int count = Count(size);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::deque<std::uint64_t> flying;
    int left = count;
    for (; left > 0 && flying.size() < kDepth; --left) flying.push_back(rig.controller().submit(urb));
    while (!flying.empty()) {
      const auto result = rig.controller().await(flying.front(), ms(10000));
      flying.pop_front();
      if (!result || result->status != 0 || static_cast<std::size_t>(result->actual) != size) {
        state.SkipWithError("a rig transfer failed");
        return;
      }
      if (left > 0) {
        flying.push_back(rig.controller().submit(urb));
        --left;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double bytes = static_cast<double>(size) * count * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps[{size, zip, 0}] = bytes / 1e6 / total;
}

}  // namespace

// The figure: two nodes over the rig, for each size and compression.
int main(int argc, char** argv) {
  Core::Logging::SetLevel(Core::Logging::kError, Log::kChannel);
  // Each case right after its reference, so that the machine's load moves
  // between them less; compression outermost, as B attaches once for each.
  for (const long zip : {0L, 1L}) {
    for (const long size : {64L * 1024, 1024L * 1024}) {
      for (auto* function : {&BM_RigBulkIn, &BM_TwoNodesBulkIn}) {
        // The arguments name the case: size, then compression (0 none, 1 lz4).
        const char* name = function == &BM_RigBulkIn ? "BM_RigBulkIn" : "BM_TwoNodesBulkIn";
        benchmark::RegisterBenchmark(name, function)
            ->Args({size, zip})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(8);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("bulk IN at depth %d: two nodes over the TLS device link / engine rig\n", kDepth);
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    for (int zip = 0; zip < kZips; ++zip) {
      const double rig = g_mbps[{size, zip, 0}], nodes = g_mbps[{size, zip, 1}];
      if (rig > 0 && nodes > 0)
        std::printf("%8zu %-4s two nodes %8.1f MB/s  rig %8.1f MB/s  ratio %.3f\n", size,
                    kZipWords[zip], nodes, rig, nodes / rig);
    }
  }
  return 0;
}
