// Two simulated nodes in namespaces (testing/world): a kept device
// connection's link cut with `ss -K` on the attaching node, timed from the cut
// itself (the moment the command that makes it has done, by the clock of the
// shell that ran it, so its start-up does not count) to the first echoed block
// (sent right after the cut, held through the reconnection and answered once
// the replay is done, its answer read as it is written), beside the
// connect-to-acknowledgements time of the same device's connections in the
// same run (the median of several). Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/tls_support.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"
#include "tests/service/world_requests.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How many "chan_use" orders the nodes acknowledged so far.
size_t ChannelsInUse(testing::CentralStandIn& central) {
  size_t seen = 0;
  for (const auto& line : central.Lines("RECV "))
    seen += line.find("\"cmd\":\"chan_use\"") != std::string::npos &&
            line.find("\"err\":\"OK\"") != std::string::npos;
  return seen;
}

// A connection of A's device to B with keep-device on: its id (empty when
// it was not made), its port on B's controller and the stand-in's time from
// the request to both acknowledgements.
struct Connected {
  std::string cid, port;
  double to_acks_ms = 0;
};

Connected Connect(testing::CentralWorld& world, testing::WorldClient& client,
                  const std::string& devid) {
  Json::Value connect = testing::ConnectRequest(devid, "no");
  connect["keepdev"] = true;
  const Json::Value reply = client.Call(connect, ms(60000));
  const std::string timing = world.Central().Next("TIMING connect ", ms(60000));
  char cid[64] = {};
  double to_link = 0, to_acks = 0;
  if (reply["err"].asString() != "OK" ||
      std::sscanf(timing.c_str(), "TIMING connect %63s %lf %lf", cid, &to_link, &to_acks) != 3)
    return {};
  const std::string enumerated = world.TestPort(2, "enumerated 1 60000");
  if (enumerated.rfind("enumerated ", 0) != 0 || enumerated == "enumerated timeout") return {};
  return {cid, enumerated.substr(11, enumerated.find(' ', 11) - 11), to_acks};
}

// Ends the connection and waits until its device has left B's controller and
// both nodes reported it ended (the server keeps it until then).
bool Disconnect(testing::CentralWorld& world, testing::WorldClient& client,
                const Connected& connected) {
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = connected.cid;
  if (client.Call(disconnect)["err"].asString() != "OK" ||
      world.TestPort(2, "detached " + connected.port + " 60000", ms(70000)) != "detached")
    return false;
  for (const char* nid : {"1", "2"})
    if (testing::WaitNodeRequest(world.Central(), nid, "conn_info", 0, ms(60000),
                                 [&](const Json::Value& m) {
                                   return m["cid"].asString() == connected.cid &&
                                          m["st"].asString() == "disconnected";
                                 })
            .isNull())
      return false;
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_KeepdevCutToData(benchmark::State& state) {
  testing::CentralWorld::Options options;
  options.devices = {"1:plug 1-1 1 2 product=Bench"};
  testing::CentralWorld world(options);
  if (!world.Started()) {
    state.SkipWithError(world.Why().c_str());
    return;
  }
  auto& central = world.Central();
  auto client = world.Client(2);
  const std::string devid = testing::WaitForOnlineDevice(*client, "1");
  if (devid.empty()) {
    state.SkipWithError("no device online");
    return;
  }
  // The connect reference: several connections, each but the last ended
  // again before the next; the last one is the one cut below.
  constexpr int kConnects = 5;
  std::vector<double> connects_ms;
  Connected connected;
  for (int i = 0; i < kConnects; ++i) {
    if (i > 0 && !Disconnect(world, *client, connected)) {
      state.SkipWithError("the connection did not end");
      return;
    }
    connected = Connect(world, *client, devid);
    if (connected.cid.empty()) {
      state.SkipWithError("the connection was not made");
      return;
    }
    connects_ms.push_back(connected.to_acks_ms);
  }
  const double to_acks = Median(connects_ms);
  const std::string port = connected.port;
  unsigned seed = 0;
  // One block out and back: the device echoes it.
  auto echo = [&] {
    const std::string block = testing::PatternHex(512, ++seed);
    return world.TestPort(2, "urb " + port + " 3 0x01 0 0 0 0 0 " + block + " 60000") ==
               "urb 0 512 -" &&
           world.TestPort(2, "urb " + port + " 3 0x81 0 0 0 0 512 - 60000") == "urb 0 512 " + block;
  };
  if (!echo()) {
    state.SkipWithError("the device does not answer");
    return;
  }

  // A shell kept in the attaching node's namespace runs each ss -K and tells
  // the time it ended by its own clock, so neither starting processes to
  // enter the namespace nor the command's start-up counts.
  testing::PeerProcess cutter({"/usr/sbin/ip", "netns", "exec", world.At(2).ns, "/bin/bash"});
  int cuts = 0;
  double data_ms = 0, echo_ms = 0, cut_ms = 0;
  for (auto _ : state) {
    const size_t asked = testing::NodeRequests(central, "2", "reconnect_dev").size();
    const size_t used = ChannelsInUse(central);
    // What the harness itself costs: one echo on the live link, which the
    // time after a cut holds too.
    const auto echo_begun = Clock::now();
    if (!echo()) {
      state.SkipWithError("the device does not answer");
      return;
    }
    echo_ms += Ms(Clock::now() - echo_begun);
    const auto command = Clock::now();
    const std::string done = "cut-" + std::to_string(++cuts);
    cutter.WriteInput("ss -K dst " + world.At(1).ip + " >/dev/null 2>&1; echo " + done +
                      " $EPOCHREALTIME\n");
    const std::string line = cutter.WaitForLine(done + " ", ms(60000));
    const auto read_steady = Clock::now();
    const auto read_wall = std::chrono::system_clock::now();
    double ended = 0;  // seconds since the epoch, by the shell's clock
    if (line.empty() || std::sscanf(line.c_str() + done.size(), " %lf", &ended) != 1) {
      state.SkipWithError("ss -K failed");
      return;
    }
    const auto since_cut = std::chrono::duration<double>(
        std::chrono::duration<double>(read_wall.time_since_epoch()).count() - ended);
    const auto cut = read_steady - std::chrono::duration_cast<Clock::duration>(since_cut);
    cut_ms += Ms(cut - command);
    if (!echo()) {
      state.SkipWithError("no data after the cut");
      return;
    }
    const auto flowing = Clock::now();
    // The block went through a reconnection, not past a link that lived on.
    if (testing::NodeRequests(central, "2", "reconnect_dev").size() <= asked ||
        ChannelsInUse(central) < used + 2) {
      state.SkipWithError("the cut did not make the nodes reconnect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(flowing - cut).count());
    data_ms += Ms(flowing - cut);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["to_data_ms"] = data_ms / n;
  state.counters["echo_on_live_link_ms"] = echo_ms / n;
  state.counters["ss_command_to_cut_ms"] = cut_ms / n;
  state.counters["connect_to_acks_ms"] = to_acks;  // the median
  // Target: at most 1.5. The first ratio holds everything from the cut; the
  // second leaves out one echo as the live link takes it, which the connect
  // time beside it does not hold either.
  state.counters["ratio_to_connect"] = to_acks > 0 ? data_ms / n / to_acks : 0;
  state.counters["ratio_less_echo"] = to_acks > 0 ? (data_ms - echo_ms) / n / to_acks : 0;
}
BENCHMARK(BM_KeepdevCutToData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
