// Bulk OUT and IN on node B with the device plugged on node A, two simulated
// nodes in namespaces (testing/world) joined by the TLS device link, beside
// a bare TLS 1.3 stream between the same two namespaces (two link drivers
// with node identities, nothing drawn or hashed while timed) and beside the
// engine rig (the whole engine on one machine over its loopback link, as
// usb_engine_rig_bench measures it), all in the same run. B's stand-in
// controller runs the transfers (its test port's "bulk-stream"): a batch of
// OUT transfers, which A's simulated device keeps in its loopback, then as
// many IN transfers, which give them back. Beside the figures, per transfer:
// each side's thread hand-offs, read/write system calls and CPU time, for
// the two nodes and for the bare stream alike, and the busiest thread's share
// of the span, which tells whether a thread's work or the waits between
// threads bound the transfer. Needs root for the namespaces; skipped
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

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/peers/driver_process.h"
#include "bench/service/process_counts.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "testing/engine_rig/engine_rig.h"
#include "tests/service/central_stand_in.h"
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

// What each side's processes did over the timed batches of a case (by the
// same key as g_mbps, paths 1 to 4): A's and B's namespaces for the two
// nodes, the sending and the receiving link driver for the bare stream.
struct Tally {
  bench::ProcessCounts side[2];
  double seconds = 0;
  double transfers = 0;  // of the case's size; for the bare stream, its bytes over the size
};
std::map<std::tuple<std::size_t, int, int>, Tally> g_tally;

void Record(Tally& tally, const std::vector<int> (&pids)[2],
            const bench::ProcessCounts (&before)[2], double seconds, double transfers) {
  for (int k = 0; k < 2; ++k) tally.side[k].Add(bench::SampleProcesses(pids[k]).Since(before[k]));
  tally.seconds += seconds;
  tally.transfers += transfers;
}

// MB/s by (size, zip, path): 0 the rig, 1 the two nodes IN, 2 the two nodes
// OUT, 3 the bare TLS stream A to B, 4 B to A.
std::map<std::tuple<std::size_t, int, int>, double> g_mbps;

// A world of two nodes where B holds A's device over a connection with one
// compression. Each compression gets a world of its own: B attaching the
// same device again is not what is measured here.
struct World {
  std::unique_ptr<testing::CentralWorld> world;
  std::unique_ptr<testing::WorldClient> client;
  std::string why, port;
  std::vector<int> pids[2];  // of A's and B's namespaces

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
    for (int k = 0; k < 2; ++k)
      pids[k] = bench::NamespacePids(world->At(static_cast<size_t>(k) + 1).ns);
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

// The world of the case's compression; null (the case skipped) when it did
// not start.
World* CaseWorld(benchmark::State& state) {
  World& w = TheWorld(static_cast<int>(state.range(1)));
  if (w.why.empty()) return &w;
  state.SkipWithError(w.why.c_str());
  return nullptr;
}

void BM_TwoNodesBulkIn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  World* world = CaseWorld(state);
  if (world == nullptr) return;
  World& w = *world;
  const int count = Count(size);
  double total = 0, total_out = 0;
  auto sample = [&](bench::ProcessCounts (&counts)[2]) {
    for (int k = 0; k < 2; ++k) counts[k] = bench::SampleProcesses(w.pids[k]);
  };
  for (auto _ : state) {
    // What the IN transfers take back, queued at A's device: the OUT batch,
    // timed on its own.
    bench::ProcessCounts before[2];
    sample(before);
    const double out = w.Batch("0x01", size, count);
    if (out > 0) Record(g_tally[{size, zip, 2}], w.pids, before, out, count);
    sample(before);
    const double seconds = out > 0 ? w.Batch("0x81", size, count) : -1;
    if (seconds <= 0) {
      state.SkipWithError("a bulk batch failed");
      return;
    }
    Record(g_tally[{size, zip, 1}], w.pids, before, seconds, count);
    state.SetIterationTime(seconds);
    total += seconds;
    total_out += out;
  }
  const double bytes = static_cast<double>(size) * count * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps[{size, zip, 1}] = bytes / 1e6 / total;
  g_mbps[{size, zip, 2}] = bytes / 1e6 / total_out;
}

// A bare TLS 1.3 stream between the world's two namespaces, each way: the
// link drivers' node contexts, the node link's path, nothing else.
void BM_BareTlsStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  World* world = CaseWorld(state);
  if (world == nullptr) return;
  World& w = *world;
  char directory[] = "/tmp/corvane-bench-XXXXXX";
  if (!::mkdtemp(directory)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string a_identity = testing::WriteTemp(
      directory, "a.ident", testing::NodeIdentity("71", "hw-bench-a", 9101));
  const std::string b_identity = testing::WriteTemp(
      directory, "b.ident", testing::NodeIdentity("72", "hw-bench-b", 9102));
  const auto& a_node = w.world->At(1);
  const auto& b_node = w.world->At(2);
  double out = 0, back = 0;
  {
    bench::DriverProcess a(a_node.ns, "71", a_identity), b(b_node.ns, "72", b_identity);
    if (a.ExpectEvent("listening").isNull() || b.ExpectEvent("listening").isNull() ||
        !bench::DriverPlainLink(a, b, b_node.ip, 6071)) {
      state.SkipWithError("no bare TLS link between the namespaces");
    } else {
      // As many bytes as one batch of transfers moves.
      const uint64_t bytes = static_cast<uint64_t>(size) * static_cast<uint64_t>(Count(size));
      const std::vector<int> drivers[2] = {{a.process.Pid()}, {b.process.Pid()}};
      const double transfers = static_cast<double>(Count(size));
      for (auto _ : state) {
        bench::ProcessCounts before[2];
        for (int k = 0; k < 2; ++k) before[k] = bench::SampleProcesses(drivers[k]);
        const double to_b = bench::DriverPump(a, b, "plain", "plain", bytes);
        if (to_b > 0)
          Record(g_tally[{size, zip, 3}], drivers, before, static_cast<double>(bytes) / 1e6 / to_b,
                 transfers);
        for (int k = 0; k < 2; ++k) before[k] = bench::SampleProcesses(drivers[k]);
        const double to_a = bench::DriverPump(b, a, "plain", "plain", bytes);
        if (to_a > 0)
          Record(g_tally[{size, zip, 4}], drivers, before, static_cast<double>(bytes) / 1e6 / to_a,
                 transfers);
        if (to_b <= 0 || to_a <= 0) {
          state.SkipWithError("the bare TLS link broke");
          break;
        }
        state.SetIterationTime(static_cast<double>(bytes) / 1e6 / to_b);
        out += static_cast<double>(bytes) / 1e6 / to_b;
        back += static_cast<double>(bytes) / 1e6 / to_a;
      }
      if (out > 0) {
        const double mb = static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
        g_mbps[{size, zip, 3}] = mb / out;
        g_mbps[{size, zip, 4}] = mb / back;
      }
    }
    a.process.CloseInput();
    b.process.CloseInput();
    a.process.WaitForExit();
    b.process.WaitForExit();
  }
  std::filesystem::remove_all(directory);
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
      for (auto* function : {&BM_RigBulkIn, &BM_BareTlsStream, &BM_TwoNodesBulkIn}) {
        // The arguments name the case: size, then compression (0 none, 1 lz4).
        const char* name = function == &BM_RigBulkIn       ? "BM_RigBulkIn"
                           : function == &BM_BareTlsStream ? "BM_BareTlsStream"
                                                           : "BM_TwoNodesBulkIn";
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
  std::printf(
      "bulk at depth %d: two nodes over the TLS device link beside a bare TLS 1.3 stream on the\n"
      "same path (IN beside A to B, OUT beside B to A) and beside the engine rig (IN)\n",
      kDepth);
  std::printf("%8s %-4s %-4s %10s %10s %7s %10s %7s\n", "size", "zip", "dir", "nodes MB/s",
              "bare MB/s", "ratio", "rig MB/s", "ratio");
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    for (int zip = 0; zip < kZips; ++zip) {
      for (const bool in : {true, false}) {
        const double nodes = g_mbps[{size, zip, in ? 1 : 2}];
        const double bare = g_mbps[{size, zip, in ? 3 : 4}];
        const double rig = in ? g_mbps[{size, zip, 0}] : 0;
        if (nodes <= 0) continue;
        std::printf("%8zu %-4s %-4s %10.1f %10.1f %7.3f %10.1f %7.3f\n", size, kZipWords[zip],
                    in ? "IN" : "OUT", nodes, bare, bare > 0 ? nodes / bare : 0.0, rig,
                    rig > 0 ? nodes / rig : 0.0);
      }
    }
  }
  std::printf(
      "\nper transfer of the case's size (the bare stream: per as many bytes), each side's\n"
      "hand-offs (voluntary context switches), read/write system calls and CPU microseconds,\n"
      "and the busiest thread's share of the timed span; the two nodes' counts hold B's\n"
      "stand-in controller and test port (the kernel's part on a real node)\n");
  std::printf("%8s %-4s %-9s | %8s %7s %8s | %8s %7s %8s | %s\n", "size", "zip", "path",
              "A hoffs", "A calls", "A cpu us", "B hoffs", "B calls", "B cpu us",
              "busiest thread (side): share");
  static const char* const kPaths[] = {"", "nodes IN", "nodes OUT", "bare A>B", "bare B>A"};
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    for (int zip = 0; zip < kZips; ++zip) {
      for (const int path : {1, 3, 2, 4}) {
        const auto found = g_tally.find({size, zip, path});
        if (found == g_tally.end() || found->second.transfers <= 0) continue;
        const Tally& t = found->second;
        const double n = t.transfers;
        int side = 0;
        bench::ThreadTime busiest[2] = {t.side[0].Busiest(), t.side[1].Busiest()};
        if (busiest[1].cpu_ns > busiest[0].cpu_ns) side = 1;
        std::printf("%8zu %-4s %-9s | %8.1f %7.1f %8.1f | %8.1f %7.1f %8.1f | %s (%c): %.2f\n",
                    size, kZipWords[zip], kPaths[path],
                    static_cast<double>(t.side[0].switches) / n,
                    static_cast<double>(t.side[0].calls) / n,
                    static_cast<double>(t.side[0].cpu_ns) / n / 1e3,
                    static_cast<double>(t.side[1].switches) / n,
                    static_cast<double>(t.side[1].calls) / n,
                    static_cast<double>(t.side[1].cpu_ns) / n / 1e3, busiest[side].name.c_str(),
                    side == 0 ? 'A' : 'B',
                    static_cast<double>(busiest[side].cpu_ns) / 1e9 / t.seconds);
      }
    }
  }
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::printf("load: %s\n", loadavg.c_str());
  return 0;
}
