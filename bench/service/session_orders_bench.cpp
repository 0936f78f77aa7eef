// Two nodes' sessions against the stand-in central server: the time from the
// channel orders to the connecting node's "chan_info" connected, next to a
// bare TLS connect with the same identity to the same peer listener. The
// channel figure includes the stand-in's two scripted sends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"
#include "core/system_root.h"
#include "core/work_loop.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "service/session_impl.h"
#include "tests/service/central_stand_in.h"
#include "tests/service/control_client.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

struct Node {
  std::string identity;
  Settings::User::Ptr record;
  std::shared_ptr<SessionImpl> session;
  std::string link;
  uint16_t port = 0;
};

// Local to the benchmark run. Members are destroyed in reverse order, so on an early return the
// nodes drop their sessions while the server and the root directory still exist.
struct World {
  testing::TempRoot root;
  std::unique_ptr<testing::CentralStandIn> central;
  Node a, b;

  World() {
    std::filesystem::create_symlink("/proc", root.Path() / "proc");
    const std::filesystem::path dbus =
        std::filesystem::path(Core::SystemPath("/var/lib/dbus/machine-id")).parent_path();
    std::filesystem::create_directories(dbus);
    std::ofstream(dbus / "machine-id") << "5e55104c0de5e55104c0de5e55104c0d\n";
    central = std::make_unique<testing::CentralStandIn>();
    Settings::Global::Set("server_host", "127.0.0.1");
    Settings::Global::Set("server_port", std::to_string(central->Port()));
    Settings::Global::Set("server_port_alt", std::to_string(testing::FreeLoopbackPort()));
    // The last arguments return as hexadecimal text in the orders below: 0x1389 is A's "1389",
    // sent to B as peer_crt, and 0x138a is B's "138a", sent to A. Change them together.
    a.identity = testing::NodeIdentity("42", "hw-bench-a", 0x1389);
    b.identity = testing::NodeIdentity("43", "hw-bench-b", 0x138a);
  }

  // Logs one node in and learns its link. The nid is set on the shared server before the session
  // is created, so nodes must start one at a time, each activated before the next call changes it.
  // False means no session, no activation within 20 seconds or an empty link.
  bool Start(Node& node, const std::string& nid, const std::string& user) {
    central->Set("nid", nid);
    node.record = Settings::User::Get(user, "bench@example.test");
    {
      std::lock_guard<std::mutex> lock(node.record->fields_mutex);
      node.record->email = "bench@example.test";
      node.record->ident = node.identity;
      node.record->p2p_port = static_cast<uint16_t>(testing::FreeLoopbackPort());
      node.port = node.record->p2p_port;
    }
    node.record->Save();
    node.session = std::dynamic_pointer_cast<SessionImpl>(
        Session::Create(node.record, [](Settings::User::Ptr, const std::string&) {}));
    if (!node.session) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!node.session->IsActivated())
      if (Clock::now() > deadline) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string line = central->Next("LINK ");
    // Takes the word after "LINK ": in "LINK 7 x" the next space is at index 6, so one character
    // from index 5 is kept, "7". With no further space the rest of the line is taken.
    node.link = line.substr(5, line.find(' ', 5) - 5);
    return !node.link.empty();
  }

  // Does nothing for a node without a session. Otherwise it waits up to 20 seconds for the other
  // holders to let go, so the weak pointer is taken before the reset.
  static void End(Node& node) {
    if (!node.session) return;
    node.session->Terminate();
    std::weak_ptr<SessionImpl> gone = node.session;
    node.session.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!gone.expired() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

bool SendTo(World& world, const Node& node, const std::string& json) {
  return world.central->Do("sendto " + node.link + " " + json);
}

// TCP and TLS from B's identity to A's peer listener.
double ReferenceMs(World& world) {
  // The clock also covers making the TLS context here, and stops before the transport is shut
  // down.
  const auto start = Clock::now();
  const int fd = testing::ConnectLoopback(world.a.port);
  SSL::Context context = SSL::CreateContext(world.b.identity, "", true);
  IO::Transport::Ptr transport = IO::CreateSSLTransport("bench", fd, context, false);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!transport) return -1;
  transport->Shutdown();
  return ms;
}

void BM_ChannelOrdersNextToTlsConnect(benchmark::State& state) {
  World world;
  // A starts first, and B is not started if A fails. A's port must be known before B can be told
  // where to connect.
  if (!world.Start(world.a, "42", "bench-a") || !world.Start(world.b, "43", "bench-b")) {
    state.SkipWithError("no login");
    return;
  }
  world.central->Skip();
  double channel_total = 0, reference_total = 0;
  int n = 0;
  for (auto _ : state) {
    // A new channel number for each pass, 1 to 20, so that a late message about an earlier channel
    // cannot end the wait below.
    const std::string chid = std::to_string(++n);
    const auto start = Clock::now();
    // The accepting side is told first, so its order is already sent when B is told to connect.
    // Each order names the other node's nid and certificate number.
    SendTo(world, world.a,
           R"({"cmd":"chan_accept","peer_nid":"43","peer_crt":"138a","phase":"b","chid":")" + chid +
               R"("})");
    SendTo(world, world.b,
           R"({"cmd":"chan_tcp","peer_nid":"42","peer_crt":"1389","phase":"b","tcp_addr":["127.0.0.1:)" +
               std::to_string(world.a.port) + R"("],"chid":")" + chid + R"("})");
    // Reads B's messages until a chan_info with this pass's number turns up; others are dropped.
    // An empty line means none came, which ends the benchmark.
    for (;;) {
      const std::string line = world.central->Next("RECV " + world.b.link + " ");
      if (line.empty()) {
        state.SkipWithError("no chan_info");
        return;
      }
      Json::Value message;
      // Parsing starts at the first brace, past the "RECV" word and the link name.
      if (Core::ParseJson(line.substr(line.find('{')), message) &&
          message["cmd"].asString() == "chan_info" && message["chid"].asString() == chid)
        break;
    }
    channel_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Both ends are stopped after the clock was read and before the reference connects, so the
    // channel's teardown counts in neither figure.
    SendTo(world, world.a, R"({"cmd":"chan_stop","phase":"b","chid":")" + chid + R"("})");
    SendTo(world, world.b, R"({"cmd":"chan_stop","phase":"b","chid":")" + chid + R"("})");
    reference_total += ReferenceMs(world);
  }
  state.counters["channel_ms"] = channel_total / n;
  state.counters["reference_ms"] = reference_total / n;
  // Gives 0 instead of dividing when the reference total is not positive.
  state.counters["ratio"] = reference_total > 0 ? channel_total / reference_total : 0;
  World::End(world.a);
  World::End(world.b);
}
BENCHMARK(BM_ChannelOrdersNextToTlsConnect)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
