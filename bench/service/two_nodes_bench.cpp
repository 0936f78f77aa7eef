// Two simulated nodes in namespaces (testing/world): the time from a
// client's "connect_remote_dev" to both start acknowledgements at the central
// stand-in, split at the link report ("conn_info"), beside the bare link
// set-up between the same namespaces by two link drivers (conn_tcp to both
// hand-overs), one of each in turn: p50, min and max of CORVANE_CONNECTS tries
// each (default 50, 5 in a smoke run that gives --benchmark_min_time), and
// how many connects failed (each failure's story goes to standard error, and
// the tries go on). Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"
#include "tests/service/world_requests.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

struct Bench {
  std::unique_ptr<testing::CentralWorld> world;
  std::unique_ptr<testing::WorldClient> client;
  std::string devid;
  std::string why;
  Bench() {
    testing::CentralWorld::Options options;
    options.devices = {"1:plug 1-1 1 2 product=Bench"};
    world = std::make_unique<testing::CentralWorld>(options);
    if (!world->Started()) {
      why = world->Why();
      return;
    }
    client = world->Client(2);
    devid = testing::WaitForOnlineDevice(*client, "1", ms(20000));
    if (devid.empty()) why = "node 2 sees no device of node 1";
  }
};

// Waits for the next line of the driver's output past `*cursor` that holds
// `text`; false after the time-out.
bool WaitFor(testing::PeerProcess& driver, size_t* cursor, const std::string& text) {
  const auto deadline = Clock::now() + ms(30000);
  for (;;) {
    const std::string& out = driver.Output();
    size_t end;
    while ((end = out.find('\n', *cursor)) != std::string::npos) {
      const bool found = out.substr(*cursor, end - *cursor).find(text) != std::string::npos;
      *cursor = end + 1;
      if (found) return true;
    }
    if (Clock::now() > deadline) return false;
    driver.WaitForLine("\x01", ms(5));
  }
}

// p50, min and max of one series, in milliseconds.
struct Spread {
  double p50 = 0, min = 0, max = 0;
  size_t n = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.p50 = values[values.size() / 2];
  spread.min = values.front();
  spread.max = values.back();
  spread.n = values.size();
  return spread;
}

Spread g_bare, g_connect, g_link;
int g_failures = 0;
// "conn_share" answered "no_connection_id": the sharing node had not taken
// its end of the link over yet, and the stand-in waited to ask again.
int g_reshares = 0;

int Tries(int argc, char** argv) {
  if (const char* tries = std::getenv("CORVANE_CONNECTS")) return std::max(1, std::atoi(tries));
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0) return 5;
  return 50;
}

// Two link drivers in the nodes' namespaces: conn_tcp to both hand-overs.
class BareLink {
 public:
  // Empty when both drivers listen; otherwise why not.
  std::string Start(testing::CentralWorld& world) {
    const std::string ca = CORVANE_BENCH_BUILD_DIR "/testing/ca";
    for (int k = 1; k <= 2; ++k) {
      const std::string out =
          "/tmp/two-nodes-bench-" + std::to_string(::getpid()) + "-" + std::to_string(k);
      testing::PeerProcess issue({CORVANE_BENCH_CA_TOOL, "issue", ca, out,
                                  "/CN=node " + std::to_string(k), std::to_string(0x200 + k)});
      issue.WaitForExit(ms(60000));
      identities_.push_back(out);
      drivers_.push_back(std::make_unique<testing::PeerProcess>(std::vector<std::string>{
          "/usr/sbin/ip", "netns", "exec", world.At(k).ns,
          CORVANE_BENCH_BUILD_DIR "/testing/link_driver/corvane-link-driver", "--node",
          std::to_string(k), "--identity", out + ".ident"}));
      const std::string line =
          drivers_.back()->WaitForLine("{\"event\":\"listening\"", ms(30000));
      Json::Value ready;
      cursors_[k - 1] = drivers_.back()->Output().size();
      if (line.empty() || !Core::ParseJson(line, ready)) return "a link driver did not start";
      ports_.push_back(ready["port"].asInt());
    }
    address_ = world.At(1).ip + ":" + std::to_string(ports_[0]);
    return {};
  }

  // One link set up and stopped again: milliseconds from conn_tcp to both
  // hand-overs, or a negative value when a hand-over did not come.
  double Once() {
    ++cid_;
    Json::Value order;
    order["cid"] = std::to_string(cid_);
    order["devid"] = "dev-bench";
    order["nid_server"] = "1";
    order["nid_client"] = "2";
    order["phase"] = "ph";
    order["zip"] = "no";
    order["cmd"] = "conn_accept";
    order["ssl_crt_other"] = "202";
    drivers_[0]->WriteInput(Core::JsonCompact(order) + "\n");
    WaitFor(*drivers_[0], &cursors_[0], "\"answer\"");
    order["cmd"] = "conn_tcp";
    order["ssl_crt_other"] = "201";
    order["tcp_addr"].append(address_);
    const auto begun = Clock::now();
    drivers_[1]->WriteInput(Core::JsonCompact(order) + "\n");
    bool handed = true;
    for (size_t i = 0; i < drivers_.size(); ++i)
      handed &= WaitFor(*drivers_[i], &cursors_[i], "\"handover\"");
    const double taken = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    Json::Value stop;
    stop["cmd"] = "conn_stop";
    stop["cid"] = std::to_string(cid_);
    stop["reason"] = "disconnect";
    for (auto& driver : drivers_) driver->WriteInput(Core::JsonCompact(stop) + "\n");
    return handed ? taken : -1;
  }

  ~BareLink() {
    for (auto& driver : drivers_) driver->WriteInput("{\"cmd\":\"quit\"}\n");
    drivers_.clear();
    for (const auto& out : identities_)
      for (const char* suffix : {".pem", ".key", ".ident"}) std::remove((out + suffix).c_str());
  }

 private:
  std::vector<std::unique_ptr<testing::PeerProcess>> drivers_;
  std::vector<int> ports_;
  size_t cursors_[2] = {0, 0};
  std::vector<std::string> identities_;
  std::string address_;
  int cid_ = 900000;
};

Bench& TheBench() {
  static Bench* bench = new Bench();
  return *bench;
}

// Each try: a bare link set up and stopped, then one attach and detach
// through the service (the stand-in's figures). Taking turns, both see the
// same load, which comes and goes on a shared machine.
void BM_ConnectToAcks(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.why.empty()) {
    state.SkipWithError(bench.why.c_str());
    return;
  }
  BareLink bare;
  if (const std::string why = bare.Start(*bench.world); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> link_ms, acks_ms, bare_ms;
  int tried = 0;
  for (auto _ : state) {
    ++tried;
    const double set_up = bare.Once();
    if (set_up < 0) {
      state.SkipWithError("no hand-over between the link drivers");
      return;
    }
    bare_ms.push_back(set_up);
    const Json::Value connect = testing::ConnectRequest(bench.devid, "no");
    const Json::Value reply = bench.client->Call(connect, ms(60000));
    // The stand-in times only the connects it answered "OK".
    const bool answered = reply["err"].asString() == "OK";
    const std::string timing =
        answered ? bench.world->Central().Next("TIMING connect ", ms(60000)) : std::string();
    char cid[64] = {};
    double to_link = 0, to_acks = 0;
    const bool made =
        answered && !timing.empty() &&
        std::sscanf(timing.c_str(), "TIMING connect %63s %lf %lf", cid, &to_link, &to_acks) == 3;
    if (!made) {
      // What each side saw, to tell a slow machine from a fault.
      ++g_failures;
      const std::string why = reply.isNull() ? "no answer within 60 s"
                              : !answered    ? "answered \"" + reply["err"].asString() + "\""
                                             : "no timing from the central stand-in";
      std::fprintf(stderr, "connect %d failed: %s\nreply: %s\ntiming: %s\n", tried,
                   why.c_str(), Core::JsonText(reply).c_str(), timing.c_str());
      for (size_t k : {1, 2}) {
        const std::string out = bench.world->Output(k);
        std::fprintf(stderr, "--- node %zu, last lines:\n%s\n", k,
                     out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
      }
      state.SetIterationTime(0);
      if (reply["cid"].asString().empty()) continue;
      std::snprintf(cid, sizeof cid, "%s", reply["cid"].asString().c_str());
    } else {
      state.SetIterationTime(to_acks / 1e3);
      link_ms.push_back(to_link);
      acks_ms.push_back(to_acks);
    }
    Json::Value disconnect;
    disconnect["cmd"] = "disconnect_remote_dev";
    disconnect["cid"] = cid;
    bench.client->Call(disconnect, ms(60000));
    // Both ends reported this connection's end: the device is free again.
    // (The answer to the disconnect comes first, and the connecting side's
    // "connected" report is a conn_info too: the next connect must not go
    // out on those, or the server still holds the device.)
    for (const char* nid : {"1", "2"}) {
      if (testing::WaitNodeRequest(bench.world->Central(), nid, "conn_info", 0, ms(60000),
                                   [&](const Json::Value& m) {
                                     return m["cid"].asString() == cid &&
                                            m["st"].asString() == "disconnected";
                                   })
              .isNull() &&
          made) {
        state.SkipWithError("the connection did not end");
        return;
      }
    }
  }
  for (const auto& line : bench.world->Central().Lines("RECV "))
    g_reshares += line.find("\"cmd\":\"conn_share\"") != std::string::npos &&
                  line.find("\"err\":\"no_connection_id\"") != std::string::npos;
  g_bare = SpreadOf(bare_ms);
  state.counters["set_up_p50_ms"] = g_bare.p50;
  g_link = SpreadOf(link_ms);
  g_connect = SpreadOf(acks_ms);
  state.counters["to_conn_info_p50_ms"] = g_link.p50;
  state.counters["to_acks_p50_ms"] = g_connect.p50;
  state.counters["to_acks_min_ms"] = g_connect.min;
  state.counters["to_acks_max_ms"] = g_connect.max;
  state.counters["failures"] = g_failures;
}

}  // namespace

// The ratio of the two is the figure: connect-to-acks over the bare set-up.
int main(int argc, char** argv) {
  const int tries = Tries(argc, argv);
  benchmark::RegisterBenchmark("BM_ConnectToAcks", BM_ConnectToAcks)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(tries);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("connect -> both acks (ms): p50 %.2f min %.2f max %.2f of %zu; to conn_info p50 "
              "%.2f\nbare link set-up (ms):   p50 %.2f min %.2f max %.2f of %zu\n",
              g_connect.p50, g_connect.min, g_connect.max, g_connect.n, g_link.p50, g_bare.p50,
              g_bare.min, g_bare.max, g_bare.n);
  if (g_bare.p50 > 0 && g_connect.p50 > 0)
    std::printf("connect-to-acks / bare link set-up, p50: %.2f (to conn_info %.2f)\n",
                g_connect.p50 / g_bare.p50, g_link.p50 / g_bare.p50);
  std::printf("%d of %d connects failed; the stand-in asked for a share again %d times\n",
              g_failures, tries, g_reshares);
  return 0;
}
