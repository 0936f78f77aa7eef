// Bulk OUT and IN on node B with the devices plugged on node A, two simulated
// nodes in namespaces (testing/world) joined by the TLS device link, beside
// a bare TLS 1.3 stream between the same two namespaces (two link drivers
// with node identities, nothing drawn or hashed while timed) measured in the
// same round, and optionally beside the engine rig (the whole engine on one
// machine over its loopback link, as usb_engine_rig_bench measures it). B's
// stand-in controller runs the transfers (its test port's "bulk-stream"): a
// batch of OUT transfers, which A's simulated devices keep in their loopback,
// then as many IN transfers, which give them back. With several devices A
// shares them all, B attaches each over a connection of its own and the
// batches run on all of them at once. Beside the figures, per transfer:
// each side's thread hand-offs, read/write system calls, payload copies and
// CPU time, for the two nodes and for the bare stream alike (the link driver
// counts no copies), and each side's busiest thread with its share of the
// span, which tells whether a thread's work or the waits between threads
// bound the transfer. Needs root for the namespaces; skipped otherwise.
//
// The sweep is chosen by arguments beside Google Benchmark's own flags:
//   --sizes=4K,64K,1M   transfer sizes, 4 KiB to 1 MiB (K and M suffixes)
//   --depths=1,4,16     transfers in flight on each device
//   --devices=1,2,4     devices A shares and B attaches at once
//   --zip=no,lz4        the connections' compression
//   --rounds=N          the sweep N times over (ratios: min / median / max)
//   --batches=N         timed OUT+IN batches of each point in a round
//   --rig               the engine rig too (at one device)
// Without any of them it runs a short default set (64K and 1M at depth 4 on
// one device, no and lz4, with the rig: CI's smoke run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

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

constexpr int kZips = 2;
const char* const kZipWords[kZips] = {"no", "lz4"};
const tilo::ECompr kZipModes[kZips] = {tilo::kComprNone, tilo::kComprLz4};

constexpr const char* kUsage =
    "usage: service_two_nodes_bulk_bench [--sizes=4K,64K,1M] [--depths=1,4,16]\n"
    "       [--devices=1,2,4] [--zip=no,lz4] [--rounds=N] [--batches=N] [--rig]\n"
    "       [Google Benchmark flags]\n";

struct Sweep {
  std::vector<long> sizes = {64L * 1024, 1024L * 1024};
  std::vector<long> depths = {4};
  std::vector<long> devices = {1};
  std::vector<long> zips = {0, 1};
  int rounds = 1;
  int batches = 8;
  bool rig = true;
};
Sweep g_sweep;

// Transfers of one device's batch: a few MiB, at least 16.
int Count(std::size_t size) {
  return static_cast<int>(std::clamp<std::size_t>((8u << 20) / size, 16, 1024));
}

// What each side did over the timed batches of a path: A's and B's
// namespaces for the two nodes, the sending and the receiving link driver for
// the bare stream.
struct Tally {
  bench::ProcessCounts side[2];
  double copied[2] = {0, 0};  // payload bytes each side copied; < 0 uncounted
  // Each span's busiest thread's CPU time, summed, and by name: the bare
  // stream's drivers are new processes each round, so their threads are
  // told apart only within a span.
  double busiest_ns[2] = {0, 0};
  std::map<std::string, double> busiest_names[2];
  double seconds = 0;
  double transfers = 0;  // of the point's size; for the bare stream, its bytes over the size
};

// Paths: 1 the two nodes IN, 2 OUT, 3 the bare stream A to B, 4 B to A.
enum Path { kIn = 1, kOut = 2, kAToB = 3, kBToA = 4 };
// By (zip, devices, size, depth, path); the bare stream's depth is 0.
using TallyKey = std::tuple<int, int, std::size_t, int, int>;
std::map<TallyKey, Tally> g_tally;

// MB/s of one round, by (zip, devices, size, depth, path, round); paths as
// above, 0 the rig; the bare stream's depth is 0.
using RateKey = std::tuple<int, int, std::size_t, int, int, int>;
std::map<RateKey, double> g_mbps;

void Record(Tally& tally, const std::vector<int> (&pids)[2],
            const bench::ProcessCounts (&before)[2], const double (&copied)[2], double seconds,
            double transfers) {
  for (int k = 0; k < 2; ++k) {
    const bench::ProcessCounts span = bench::SampleProcesses(pids[k]).Since(before[k]);
    tally.side[k].Add(span);
    const bench::ThreadTime busiest = span.Busiest();
    tally.busiest_ns[k] += static_cast<double>(busiest.cpu_ns);
    tally.busiest_names[k][busiest.name] += static_cast<double>(busiest.cpu_ns);
    if (copied[k] < 0 || tally.copied[k] < 0)
      tally.copied[k] = -1;
    else
      tally.copied[k] += copied[k];
  }
  tally.seconds += seconds;
  tally.transfers += transfers;
}

// A world of two nodes where B holds `devices` devices of A, each over a
// connection of its own with one compression. Each compression and device
// count gets a world of its own: B attaching the same devices again is not
// what is measured here.
struct World {
  std::unique_ptr<testing::CentralWorld> world;
  std::unique_ptr<testing::WorldClient> client;
  std::string why, ports;  // B's controller's ports of the devices, "1,2,..."
  std::vector<int> pids[2];  // of A's and B's namespaces

  World(int zip, int devices) {
    testing::CentralWorld::Options options;
    for (int k = 1; k <= devices; ++k)
      options.devices.push_back("1:plug 1-" + std::to_string(k) + " 1 " + std::to_string(k + 1) +
                                " product=Bench serial=BENCH" + std::to_string(k));
    world = std::make_unique<testing::CentralWorld>(options);
    if (!world->Started()) {
      why = world->Why();
      return;
    }
    client = world->Client(2);
    const auto devids = testing::WaitForOnlineDevices(*client, "1", devices, ms(60000));
    if (devids.empty()) {
      why = "node 2 sees fewer than " + std::to_string(devices) + " devices of node 1";
      return;
    }
    for (int k = 0; k < devices; ++k) {
      const Json::Value reply =
          client->Call(testing::ConnectRequest(devids[k], kZipWords[zip]), ms(60000));
      if (reply["err"].asString() != "OK") {
        why = "connect_remote_dev: " + Core::JsonCompact(reply);
        return;
      }
      const std::string enumerated =
          world->TestPort(2, "ports-enumerated " + std::to_string(k + 1) + " 50000");
      if (enumerated.rfind("ports-enumerated ", 0) != 0 ||
          enumerated == "ports-enumerated timeout") {
        why = "B's controller did not enumerate the devices: " + enumerated;
        return;
      }
      ports = enumerated.substr(17);
    }
    for (int k = 0; k < 2; ++k)
      pids[k] = bench::NamespacePids(world->At(static_cast<size_t>(k) + 1).ns);
  }

  // One batch of `count` transfers on each device at `depth`; the seconds
  // it took at B.
  double Batch(const std::string& ep, std::size_t size, int depth, int count) {
    const std::string answer =
        world->TestPort(2, "bulk-stream " + ports + " " + ep + " " + std::to_string(size) + " " +
                               std::to_string(depth) + " " + std::to_string(count) + " 60000",
                        ms(120000));
    std::istringstream in(answer);
    std::string word;
    unsigned long long bytes = 0, micros = 0;
    if (!(in >> word >> bytes >> micros) || word != "bulk-stream" || bytes == 0) return -1;
    return static_cast<double>(micros) / 1e6;
  }

  // Payload bytes node K copied so far; -1 when it does not count them.
  double Copied(size_t k) const {
    const std::string answer = world->TestPort(k, "copies");
    unsigned long long bytes = 0;
    if (std::sscanf(answer.c_str(), "copies %llu", &bytes) != 1) return -1;
    return static_cast<double>(bytes);
  }
};

// The world of the compression and device count asked for; the other one
// ends first, as its namespaces and processes would only load the machine.
World* CaseWorld(benchmark::State& state, int zip, int devices) {
  static std::unique_ptr<World> world;
  static std::pair<int, int> made{-1, -1};
  if (made != std::pair{zip, devices}) {
    world.reset();
    world = std::make_unique<World>(zip, devices);
    made = {zip, devices};
  }
  if (world->why.empty()) return world.get();
  state.SkipWithError(world->why.c_str());
  return nullptr;
}

// Arguments: size, zip, depth, devices, round.
void BM_TwoNodesBulk(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  const int depth = static_cast<int>(state.range(2));
  const int devices = static_cast<int>(state.range(3));
  const int round = static_cast<int>(state.range(4));
  World* world = CaseWorld(state, zip, devices);
  if (world == nullptr) return;
  World& w = *world;
  const int count = Count(size);
  const double transfers = static_cast<double>(count) * devices;
  double total[2] = {0, 0};  // IN, OUT
  // One timed batch: its seconds, or <= 0 when it failed.
  auto batch = [&](const char* ep, Path path) {
    // The copy counts are read outside the sampled span: the test port's
    // answers are not the transfers' work.
    double copied[2];
    for (int k = 0; k < 2; ++k) copied[k] = w.Copied(static_cast<size_t>(k) + 1);
    bench::ProcessCounts before[2];
    for (int k = 0; k < 2; ++k) before[k] = bench::SampleProcesses(w.pids[k]);
    const double seconds = w.Batch(ep, size, depth, count);
    if (seconds <= 0) return seconds;
    for (int k = 0; k < 2; ++k) {
      const double now = w.Copied(static_cast<size_t>(k) + 1);
      copied[k] = now < 0 || copied[k] < 0 ? -1 : now - copied[k];
    }
    Record(g_tally[{zip, devices, size, depth, path}], w.pids, before, copied, seconds, transfers);
    return seconds;
  };
  for (auto _ : state) {
    // What the IN transfers take back, queued at A's devices: the OUT
    // batch, timed on its own.
    const double out = batch("0x01", kOut);
    const double in = out > 0 ? batch("0x81", kIn) : -1;
    if (in <= 0) {
      state.SkipWithError("a bulk batch failed");
      return;
    }
    state.SetIterationTime(in);
    total[0] += in;
    total[1] += out;
  }
  const double bytes = static_cast<double>(size) * transfers * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps[{zip, devices, size, depth, kIn, round}] = bytes / 1e6 / total[0];
  g_mbps[{zip, devices, size, depth, kOut, round}] = bytes / 1e6 / total[1];
}

// A bare TLS 1.3 stream between the world's two namespaces, each way: the
// link drivers' node contexts, the node link's path, nothing else; as many
// bytes a batch as one device's batch moves. Arguments: size, zip, devices,
// round.
void BM_BareTlsStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  const int devices = static_cast<int>(state.range(2));
  const int round = static_cast<int>(state.range(3));
  World* world = CaseWorld(state, zip, devices);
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
      const uint64_t bytes = static_cast<uint64_t>(size) * static_cast<uint64_t>(Count(size));
      const std::vector<int> drivers[2] = {{a.process.Pid()}, {b.process.Pid()}};
      const double transfers = static_cast<double>(Count(size));
      const double uncounted[2] = {-1, -1};
      for (auto _ : state) {
        bench::ProcessCounts before[2];
        for (int k = 0; k < 2; ++k) before[k] = bench::SampleProcesses(drivers[k]);
        const double to_b = bench::DriverPump(a, b, "plain", "plain", bytes);
        if (to_b > 0)
          Record(g_tally[{zip, devices, size, 0, kAToB}], drivers, before, uncounted,
                 static_cast<double>(bytes) / 1e6 / to_b, transfers);
        for (int k = 0; k < 2; ++k) before[k] = bench::SampleProcesses(drivers[k]);
        const double to_a = bench::DriverPump(b, a, "plain", "plain", bytes);
        if (to_a > 0)
          Record(g_tally[{zip, devices, size, 0, kBToA}], drivers, before, uncounted,
                 static_cast<double>(bytes) / 1e6 / to_a, transfers);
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
        g_mbps[{zip, devices, size, 0, kAToB, round}] = mb / out;
        g_mbps[{zip, devices, size, 0, kBToA, round}] = mb / back;
      }
    }
    a.process.CloseInput();
    b.process.CloseInput();
    a.process.WaitForExit();
    b.process.WaitForExit();
  }
  std::filesystem::remove_all(directory);
}

// Arguments: size, zip, depth, round.
void BM_RigBulkIn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int zip = static_cast<int>(state.range(1));
  const auto depth = static_cast<std::size_t>(state.range(2));
  const int round = static_cast<int>(state.range(3));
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
    for (; left > 0 && flying.size() < depth; --left) flying.push_back(rig.controller().submit(urb));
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
  g_mbps[{zip, 1, size, static_cast<int>(depth), 0, round}] = bytes / 1e6 / total;
}

// "64K", "1M" or plain bytes.
bool ParseSize(const std::string& text, long& out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  if (*end == 'K' || *end == 'k') {
    value *= 1024;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    value *= 1024 * 1024;
    ++end;
  }
  out = value;
  return *end == '\0';
}

// "a,b,c" into `out`, each item read by `parse` and within [low, high].
template <typename Parse>
bool ParseList(const std::string& text, long low, long high, Parse parse, std::vector<long>& out) {
  out.clear();
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    long value = 0;
    if (!parse(item, value) || value < low || value > high) return false;
    out.push_back(value);
  }
  return !out.empty();
}

bool ParseNumber(const std::string& text, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0';
}

bool ParseZip(const std::string& text, long& out) {
  for (int zip = 0; zip < kZips; ++zip)
    if (text == kZipWords[zip]) {
      out = zip;
      return true;
    }
  return false;
}

// Takes this bench's own arguments out of argv; false (after the usage) on
// one it cannot read.
bool ParseSweep(int& argc, char** argv) {
  bool own = false, rig = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    bool ok = true;
    long number = 0;
    if (key == "--sizes") {
      ok = ParseList(value, 4096, 1L << 20, ParseSize, g_sweep.sizes);
    } else if (key == "--depths") {
      ok = ParseList(value, 1, 64, ParseNumber, g_sweep.depths);
    } else if (key == "--devices") {
      ok = ParseList(value, 1, 8, ParseNumber, g_sweep.devices);
    } else if (key == "--zip") {
      ok = ParseList(value, 0, kZips - 1, ParseZip, g_sweep.zips);
    } else if (key == "--rounds") {
      ok = ParseNumber(value, number) && number >= 1 && number <= 100;
      g_sweep.rounds = static_cast<int>(number);
    } else if (key == "--batches") {
      ok = ParseNumber(value, number) && number >= 1 && number <= 1000;
      g_sweep.batches = static_cast<int>(number);
    } else if (arg == "--rig") {
      rig = true;
    } else {
      if (arg == "--help") std::fputs(kUsage, stdout);  // Google Benchmark's own help follows
      argv[kept++] = argv[i];
      continue;
    }
    if (!ok) {
      std::fprintf(stderr, "service_two_nodes_bulk_bench: cannot read %s\n%s", arg.c_str(), kUsage);
      return false;
    }
    own = true;
  }
  argc = kept;
  argv[argc] = nullptr;
  g_sweep.rig = !own || rig;
  return true;
}

void Register() {
  // Each point right after its reference, so that the machine's load moves
  // between them less; compression and device count outermost, as B attaches
  // once for each.
  auto add = [](const char* name, void (*function)(benchmark::State&),
                const std::vector<int64_t>& args, const std::vector<std::string>& names) {
    benchmark::RegisterBenchmark(name, function)
        ->Args(args)
        ->ArgNames(names)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_sweep.batches);
  };
  for (const long zip : g_sweep.zips)
    for (const long devices : g_sweep.devices)
      for (long round = 0; round < g_sweep.rounds; ++round)
        for (const long size : g_sweep.sizes) {
          if (g_sweep.rig && devices == 1)
            for (const long depth : g_sweep.depths)
              add("BM_RigBulkIn", &BM_RigBulkIn, {size, zip, depth, round},
                  {"size", "zip", "depth", "round"});
          add("BM_BareTlsStream", &BM_BareTlsStream, {size, zip, devices, round},
              {"size", "zip", "devices", "round"});
          for (const long depth : g_sweep.depths)
            add("BM_TwoNodesBulk", &BM_TwoNodesBulk, {size, zip, depth, devices, round},
                {"size", "zip", "depth", "devices", "round"});
        }
}

struct Spread {
  double min = 0, median = 0, max = 0;
  bool any = false;
};
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s = {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2,
       values.back(), true};
  return s;
}

std::string Load() {
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  return loadavg;
}

void PrintRatios() {
  std::printf(
      "\nbulk: two nodes over the TLS device link beside a bare TLS 1.3 stream on the same path\n"
      "in the same round (IN beside A to B, OUT beside B to A) and beside the engine rig (IN);\n"
      "with several devices the nodes' MB/s is their total beside one bare stream;\n"
      "min / median / max over %d round(s), MB/s medians\n",
      g_sweep.rounds);
  std::printf("%-4s %3s %8s %5s %-4s %10s %10s | %6s %6s %6s | %10s %6s\n", "zip", "dev", "size",
              "depth", "dir", "nodes MB/s", "bare MB/s", "min", "median", "max", "rig MB/s",
              "ratio");
  for (const long zip : g_sweep.zips)
    for (const long devices : g_sweep.devices)
      for (const long size : g_sweep.sizes)
        for (const long depth : g_sweep.depths)
          for (const Path path : {kIn, kOut}) {
            std::vector<double> nodes, bare, ratios, rigs, rig_ratios;
            const int bare_path = path == kIn ? kAToB : kBToA;
            for (int round = 0; round < g_sweep.rounds; ++round) {
              const auto key = [&](int d, int p) {
                return RateKey{static_cast<int>(zip), static_cast<int>(devices),
                               static_cast<std::size_t>(size), d, p, round};
              };
              const auto n = g_mbps.find(key(static_cast<int>(depth), path));
              const auto b = g_mbps.find(key(0, bare_path));
              const auto r = g_mbps.find(key(static_cast<int>(depth), 0));
              if (n != g_mbps.end()) nodes.push_back(n->second);
              if (b != g_mbps.end()) bare.push_back(b->second);
              if (n != g_mbps.end() && b != g_mbps.end()) ratios.push_back(n->second / b->second);
              if (path == kIn && r != g_mbps.end()) {
                rigs.push_back(r->second);
                if (n != g_mbps.end()) rig_ratios.push_back(n->second / r->second);
              }
            }
            if (nodes.empty()) continue;
            const Spread ratio = SpreadOf(ratios), rig = SpreadOf(rigs);
            std::printf("%-4s %3ld %8ld %5ld %-4s %10.1f %10.1f | %6.3f %6.3f %6.3f | ",
                        kZipWords[zip], devices, size, depth, path == kIn ? "IN" : "OUT",
                        SpreadOf(nodes).median, SpreadOf(bare).median, ratio.min, ratio.median,
                        ratio.max);
            if (rig.any)
              std::printf("%10.1f %6.3f\n", rig.median, SpreadOf(rig_ratios).median);
            else
              std::printf("%10s %6s\n", "-", "-");
          }
}

void PrintCounts() {
  std::printf(
      "\nper transfer of the point's size (the bare stream: per as many bytes), over all rounds:\n"
      "each side's hand-offs (voluntary context switches), read/write system calls, payload\n"
      "copies (bytes memcpy'd or memmove'd in calls of >= 1 KiB over bytes moved; '-' where\n"
      "not counted) and CPU microseconds; and each side's busiest thread with its share of the\n"
      "timed span. The nodes' counts hold B's stand-in controller and test port (the kernel's\n"
      "part on a real node) and A's simulated devices and fake usbfs; the bare stream's hold\n"
      "what its drivers do just before and after the span (making and checking the bytes)\n");
  std::printf("%-4s %3s %8s %5s %-9s | %6s %6s %6s %7s | %6s %6s %6s %7s | %s\n", "zip", "dev",
              "size", "depth", "path", "A hoff", "A call", "A copy", "A cpuus", "B hoff", "B call",
              "B copy", "B cpuus", "busiest threads (A | B): share");
  static const char* const kPaths[] = {"", "nodes IN", "nodes OUT", "bare A>B", "bare B>A"};
  auto row = [](long zip, long devices, long size, long depth, int path) {
    const auto found = g_tally.find(
        {static_cast<int>(zip), static_cast<int>(devices), static_cast<std::size_t>(size),
         static_cast<int>(depth), path});
    if (found == g_tally.end() || found->second.transfers <= 0) return;
    const Tally& t = found->second;
    const double n = t.transfers;
    std::printf("%-4s %3ld %8ld %5ld %-9s", kZipWords[zip], devices, size, depth, kPaths[path]);
    for (int k = 0; k < 2; ++k) {
      std::printf(" | %6.2f %6.2f", static_cast<double>(t.side[k].switches) / n,
                  static_cast<double>(t.side[k].calls) / n);
      if (t.copied[k] >= 0)
        std::printf(" %6.2f", t.copied[k] / (n * static_cast<double>(size)));
      else
        std::printf(" %6s", "-");
      std::printf(" %7.1f", static_cast<double>(t.side[k].cpu_ns) / n / 1e3);
    }
    std::printf(" |");
    for (int k = 0; k < 2; ++k) {
      const auto name = std::max_element(
          t.busiest_names[k].begin(), t.busiest_names[k].end(),
          [](const auto& x, const auto& y) { return x.second < y.second; });
      std::printf(" %s%s: %.2f", k == 0 ? "" : "| ",
                  name == t.busiest_names[k].end() ? "-" : name->first.c_str(),
                  t.busiest_ns[k] / 1e9 / t.seconds);
    }
    std::printf("\n");
  };
  for (const long zip : g_sweep.zips)
    for (const long devices : g_sweep.devices)
      for (const long size : g_sweep.sizes) {
        for (const int path : {kAToB, kBToA}) row(zip, devices, size, 0, path);
        for (const long depth : g_sweep.depths)
          for (const int path : {kIn, kOut}) row(zip, devices, size, depth, path);
      }
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseSweep(argc, argv)) return 2;
  Core::Logging::SetLevel(Core::Logging::kError, Log::kChannel);
  const std::string load_before = Load();
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  PrintCounts();
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), Load().c_str());
  return 0;
}
