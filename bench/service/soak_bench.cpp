// Two simulated nodes in namespaces (testing/world) over a long run, for
// what stays behind:
// - BM_ConnectCycles: node B attaches node A's device (cvcli
//   connect-device, as a user would), moves one block through it and back,
//   A's cvcli lists its devices, and B detaches the device again (cvcli
//   disconnect-device), CORVANE_SOAK_CYCLES times (default 1000). After
//   every cycle each node's resident memory (all, and its anonymous part),
//   its heap in use (what the allocator handed out and did not get back),
//   descriptors and threads are read; the growth per cycle is counted from
//   cycle CORVANE_SOAK_WARMUP on (default 100, a tenth of the cycles when
//   fewer), end to end and as the slope of a line fitted to every sample.
//   Goal: at most 0.2 kB per cycle. At the start of the count and at the
//   end the allocator also gives its free pages back (malloc_trim), which
//   tells what of the resident memory it only kept: the growth between
//   those two is what the cycles left.
// - BM_Transfer: one connection carrying a sequence-numbered loopback
//   stream for CORVANE_SOAK_SECONDS (default 600), A's device logging every
//   OUT: each node's memory per 1,000 messages, counted from the first tenth
//   of the time on. Goal: flat within noise.
// A smoke run (given --benchmark_min_time) makes 3 cycles and streams for
// 2 s. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/service/process_footprint.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

bool g_smoke = false;

long Setting(const char* name, long normal, long smoke) {
  if (const char* text = std::getenv(name)) return std::max(1L, std::atol(text));
  return g_smoke ? smoke : normal;
}

// One sample of a node: /proc's figures and its heap (test_port_memory.h).
struct Sample {
  bench::Footprint proc;
  long heap_kb = -1, held_kb = -1;
};

struct Soak {
  std::unique_ptr<testing::CentralWorld> world;
  std::unique_ptr<testing::WorldClient> client;
  std::string alias;  // of A's device in B's listings
  std::string why;
  Soak() {
    testing::CentralWorld::Options options;
    options.devices = {"1:plug 1-1 1 2 product=Soak"};
    world = std::make_unique<testing::CentralWorld>(options);
    if (!world->Started()) {
      why = world->Why();
      return;
    }
    client = world->Client(2);
    if (testing::WaitForOnlineDevice(*client, "1", ms(60000)).empty()) {
      why = "node 2 sees no device of node 1";
      return;
    }
    alias = Alias();
    if (alias.empty()) why = "B's cvcli lists no device of A";
  }

  // One cvcli command on node K, run as a user of it would; its output.
  std::string Cvcli(size_t k, const std::vector<std::string>& arguments) const {
    const auto& node = world->At(k);
    std::vector<std::string> argv = {"/usr/bin/env",  "CORVANE_ROOT=" + node.root,
                                     "HOME=" + node.root, "/usr/sbin/ip", "netns", "exec",
                                     node.ns,          CORVANE_BENCH_CVCLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::PeerProcess cvcli(argv);
    return cvcli.WaitForExit(ms(90000));
  }

  // The alias B's listing gives A's device; empty when it shows none.
  std::string Alias() const {
    std::istringstream listing(Cvcli(2, {"show-remote"}));
    for (std::string line; std::getline(listing, line);) {
      const size_t tab = line.find('\t');
      if (tab != 0 && tab != std::string::npos && line.find("\tSoak") != std::string::npos)
        return line.substr(0, tab);
    }
    return {};
  }

  // B attaches A's device through cvcli, as a user would: its port on B's
  // controller, empty on failure (`why` tells). The server keeps a
  // connection until both nodes reported its end, and refuses the device
  // meanwhile: asked again until then.
  std::string Connect() {
    const auto deadline = Clock::now() + ms(60000);
    for (;;) {
      const std::string out = Cvcli(2, {"connect-device", alias});
      if (out.find("already_connected") != std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(ms(10));
        continue;
      }
      if (out.find("Success") == std::string::npos) {
        why = "cvcli connect-device: " + out;
        return {};
      }
      break;
    }
    const std::string enumerated = world->TestPort(2, "enumerated 1 60000");
    if (enumerated.rfind("enumerated ", 0) != 0 || enumerated == "enumerated timeout") {
      why = "B's controller did not enumerate the device: " + enumerated;
      return {};
    }
    return enumerated.substr(11, enumerated.find(' ', 11) - 11);
  }

  bool Disconnect(const std::string& port) {
    const std::string out = Cvcli(2, {"disconnect-device", alias});
    if (out.find("Success") == std::string::npos) {
      why = "cvcli disconnect-device: " + out;
      return false;
    }
    if (world->TestPort(2, "detached " + port + " 60000", ms(70000)) != "detached") {
      why = "the device stayed on B's controller";
      return false;
    }
    return true;
  }

  // One block out to A's device and back.
  bool Echo(const std::string& port, unsigned seed) {
    const std::string tail = " 512 " + std::to_string(seed) + " 60000";
    if (world->TestPort(2, "bulk " + port + " 0x01" + tail) == "bulk 0 512" &&
        world->TestPort(2, "bulk " + port + " 0x81" + tail) == "bulk 0 512 match")
      return true;
    why = "the device did not echo a block";
    return false;
  }

  // Node K now; "heap trim" first gives the allocator's free pages back.
  Sample Of(size_t k, const char* heap = "heap") const {
    Sample sample;
    std::istringstream answer(world->TestPort(k, heap));
    std::string word;
    long long in_use = 0, held = 0;
    if (answer >> word >> in_use >> held && word == "heap") {
      sample.heap_kb = static_cast<long>(in_use / 1024);
      sample.held_kb = static_cast<long>(held / 1024);
    }
    sample.proc = bench::FootprintOf(world->At(k).pid);
    return sample;
  }
};

// Made by the first benchmark that runs; ended by main, so that the world
// is gone when the program is.
std::unique_ptr<Soak> g_soak;

Soak& TheSoak() {
  if (!g_soak) g_soak = std::make_unique<Soak>();
  return *g_soak;
}

// One node's samples over a run, against a count (cycles, messages).
struct Series {
  std::vector<double> at;
  std::vector<Sample> seen;
  void Add(double x, const Sample& s) {
    at.push_back(x);
    seen.push_back(s);
  }
  // Resident, anonymous and heap kB at each tenth of the run, its shape.
  std::string Tenths() const {
    std::string text;
    for (int tenth = 1; tenth <= 10 && !seen.empty(); ++tenth) {
      const Sample& s = seen[std::min(seen.size() - 1, (seen.size() - 1) * tenth / 10)];
      text += (text.empty() ? "" : " ") + std::to_string(s.proc.rss_kb) + "/" +
              std::to_string(s.proc.anon_kb) + "/" + std::to_string(s.heap_kb);
    }
    return text;
  }
  // Growth in kB per unit of the count of one figure, from the first sample
  // at or past `begin` to the last: end to end, and the fitted line's slope.
  struct Growth {
    double end_to_end = 0, fit = 0;
  };
  Growth Of(double begin, long (*figure)(const Sample&)) const {
    Growth g;
    const auto i = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), begin) - at.begin());
    if (i + 1 >= at.size()) return g;
    g.end_to_end = static_cast<double>(figure(seen.back()) - figure(seen[i])) / (at.back() - at[i]);
    std::vector<double> xs(at.begin() + static_cast<long>(i), at.end()), ys;
    for (size_t j = i; j < seen.size(); ++j) ys.push_back(static_cast<double>(figure(seen[j])));
    g.fit = bench::Slope(xs, ys);
    return g;
  }
  const Sample& At(double begin) const {
    const auto i = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), begin) - at.begin());
    return seen[std::min(i, seen.size() - 1)];
  }
};

long Rss(const Sample& s) { return s.proc.rss_kb; }
long Anon(const Sample& s) { return s.proc.anon_kb; }
long Heap(const Sample& s) { return s.heap_kb; }

const char* const kNodes[2] = {"A (sharing)  ", "B (attaching)"};
std::vector<std::string> g_report;

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void Report(const std::string& line) {
  g_report.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The lines of one node: growth per `unit` (kB, times `scale`) from `begin`,
// and in the second half of the run (past the allocator's own warm-up).
void ReportNode(size_t k, const Series& s, double begin, double scale, const char* unit) {
  const auto rss = s.Of(begin, Rss), anon = s.Of(begin, Anon), heap = s.Of(begin, Heap);
  const double half = s.at.empty() ? 0 : s.at[s.at.size() / 2];
  const auto rss2 = s.Of(half, Rss), anon2 = s.Of(half, Anon), heap2 = s.Of(half, Heap);
  const Sample &first = s.seen.front(), &from = s.At(begin), &last = s.seen.back();
  Report(Line("  node %s RSS %.1f -> %.1f -> %.1f MB: %+.3f kB %s (fit %+.3f); anonymous "
              "%+.3f (fit %+.3f); heap in use %+.3f (fit %+.3f)",
              kNodes[k], first.proc.rss_kb / 1024.0, from.proc.rss_kb / 1024.0,
              last.proc.rss_kb / 1024.0, scale * rss.end_to_end, unit, scale * rss.fit,
              scale * anon.end_to_end, scale * anon.fit, scale * heap.end_to_end,
              scale * heap.fit));
  Report(Line("    second half (from %.0f): RSS fit %+.3f, anonymous fit %+.3f, heap fit %+.3f; "
              "the allocator held %ld -> %ld kB",
              half, scale * rss2.fit, scale * anon2.fit, scale * heap2.fit, from.held_kb,
              last.held_kb));
  Report(Line("    descriptors %ld -> %ld, threads %ld -> %ld; RSS/anonymous/heap kB at each "
              "tenth of %zu samples: %s",
              from.proc.fds, last.proc.fds, from.proc.threads, last.proc.threads,
              s.seen.size(), s.Tenths().c_str()));
}

void BM_ConnectCycles(benchmark::State& state) {
  Soak& soak = TheSoak();
  if (!soak.why.empty()) {
    state.SkipWithError(soak.why.c_str());
    return;
  }
  const long cycles = state.max_iterations;
  const long warmup = Setting("CORVANE_SOAK_WARMUP", std::min(100L, cycles / 10), 1);
  Series series[2];
  for (size_t k = 0; k < 2; ++k) series[k].Add(0, soak.Of(k + 1));
  // Right after the allocator gave its free pages back, at the start of the
  // count and at the end: what the cycles between left resident, without
  // what the allocator happened to keep at either moment.
  Sample trimmed[2][2];
  if (warmup >= cycles)
    for (size_t k = 0; k < 2; ++k) trimmed[0][k] = soak.Of(k + 1, "heap trim");
  long done = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    const std::string port = soak.Connect();
    bool fine = !port.empty() && soak.Echo(port, static_cast<unsigned>(done));
    // A user of the sharing node looks at its devices meanwhile.
    if (fine && soak.Cvcli(1, {"show-local"}).find("Soak") == std::string::npos) {
      soak.why = "A's cvcli lists no device";
      fine = false;
    }
    if (!fine || !soak.Disconnect(port)) {
      state.SkipWithError(("cycle " + std::to_string(done + 1) + ": " + soak.why).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    ++done;
    // What the central stand-in printed is read, so it never waits on us.
    soak.world->Central().Skip();
    for (size_t k = 0; k < 2; ++k) series[k].Add(static_cast<double>(done), soak.Of(k + 1));
    if (done == warmup)
      for (size_t k = 0; k < 2; ++k) trimmed[0][k] = soak.Of(k + 1, "heap trim");
  }
  const double begin = static_cast<double>(std::min(warmup, done));
  Report(Line("connect/disconnect cycles: %ld, growth counted from cycle %.0f on", done, begin));
  for (size_t k = 0; k < 2; ++k) {
    ReportNode(k, series[k], begin, 1, "per cycle");
    const Sample& last = series[k].seen.back();
    trimmed[1][k] = soak.Of(k + 1, "heap trim");
    const double span = static_cast<double>(done) - begin;
    Report(Line("    with the allocator's free pages given back (it held %ld kB for a heap of "
                "%ld kB), RSS %.1f -> %.1f MB, anonymous %ld -> %ld kB: %+.3f kB per cycle",
                last.held_kb, last.heap_kb, trimmed[0][k].proc.rss_kb / 1024.0,
                trimmed[1][k].proc.rss_kb / 1024.0, trimmed[0][k].proc.anon_kb,
                trimmed[1][k].proc.anon_kb,
                span > 0 ? static_cast<double>(trimmed[1][k].proc.anon_kb -
                                               trimmed[0][k].proc.anon_kb) / span
                         : 0.0));
    state.counters[k == 0 ? "A_kB_per_cycle" : "B_kB_per_cycle"] = series[k].Of(begin, Rss).fit;
  }
}

void BM_Transfer(benchmark::State& state) {
  Soak& soak = TheSoak();
  if (!soak.why.empty()) {
    state.SkipWithError(soak.why.c_str());
    return;
  }
  const auto seconds = std::chrono::seconds(Setting("CORVANE_SOAK_SECONDS", 600, 2));
  const auto every = std::min<Clock::duration>(std::chrono::seconds(5), seconds / 8);
  for (auto _ : state) {
    const std::string port = soak.Connect();
    if (port.empty()) {
      state.SkipWithError(soak.why.c_str());
      return;
    }
    if (soak.world->TestPort(1, "devlog on") != "devlog on" ||
        soak.world->TestPort(2, "stream start " + port + " 4096 4 60000") != "stream started") {
      state.SkipWithError("the stream did not start");
      return;
    }
    Series series[2];
    const auto begun = Clock::now();
    unsigned long long completed = 0;
    for (;;) {
      std::istringstream status(soak.world->TestPort(2, "stream status"));
      std::string word, how;
      status >> word >> how >> completed;
      if (how != "running") break;
      for (size_t k = 0; k < 2; ++k) series[k].Add(static_cast<double>(completed), soak.Of(k + 1));
      soak.client->Commands();  // B's notifications are read, so it never waits on us
      soak.world->Central().Skip();
      if (Clock::now() - begun >= seconds) break;
      std::this_thread::sleep_for(every);
    }
    const double taken = std::chrono::duration<double>(Clock::now() - begun).count();
    const std::string status = soak.world->TestPort(2, "stream stop 60000");
    const std::string log = soak.world->TestPort(1, "devlog");
    soak.world->TestPort(1, "devlog off");
    if (status.rfind("stream stopped ", 0) != 0 || status.substr(status.rfind(' ')) != " -") {
      state.SkipWithError(("the stream failed: " + status).c_str());
      return;
    }
    std::istringstream words(status);
    std::string word;
    words >> word >> word >> completed;
    state.SetIterationTime(taken);
    state.counters["messages_per_s"] = static_cast<double>(completed) / taken;
    // From the first tenth of the time on: the sample nearest to it.
    const double begin = series[0].at.empty() ? 0 : series[0].at[series[0].at.size() / 10];
    Report(Line("transfer: %llu messages of 4096 bytes in %.0f s (%.0f/s), growth counted from "
                "message %.0f on; A's device log: %s",
                completed, taken, static_cast<double>(completed) / taken, begin,
                log.substr(0, 60).c_str()));
    for (size_t k = 0; k < 2; ++k) {
      ReportNode(k, series[k], begin, 1000, "per 1000 messages");
      state.counters[k == 0 ? "A_kB_per_1000" : "B_kB_per_1000"] =
          1000 * series[k].Of(begin, Rss).fit;
    }
    if (!soak.Disconnect(port)) {
      state.SkipWithError(soak.why.c_str());
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    g_smoke |= std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0;
  benchmark::RegisterBenchmark("BM_ConnectCycles", BM_ConnectCycles)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(Setting("CORVANE_SOAK_CYCLES", 1000, 3));
  benchmark::RegisterBenchmark("BM_Transfer", BM_Transfer)
      ->UseManualTime()
      ->Unit(benchmark::kSecond)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_soak.reset();
  for (const auto& line : g_report) std::printf("%s\n", line.c_str());
  return 0;
}
