// The session against the stand-in central server: the time from creation to
// activation next to a bare TLS connect with the same identity plus one
// request and answer; and a server "ping" to its acknowledgement next to a
// keep-alive round trip on the same link (both measured by the stand-in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/settings_global.h"
#include "core/settings_user.h"
#include "core/system_root.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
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

struct World {
  testing::TempRoot root;
  std::unique_ptr<testing::CentralStandIn> central;
  std::string identity;
  World() {
    // Paths looked up below the temporary root still reach the live process data through this
    // link.
    std::filesystem::create_symlink("/proc", root.Path() / "proc");
    // Only the directory part of the mapped path is kept: create_directories would otherwise make
    // a directory called machine-id where the next step writes a file.
    const std::filesystem::path dbus =
        std::filesystem::path(Core::SystemPath("/var/lib/dbus/machine-id")).parent_path();
    std::filesystem::create_directories(dbus);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server starts.
    std::ofstream(dbus / "machine-id") << "5e55104c0de5e55104c0de5e55104c0d\n";
    central = std::make_unique<testing::CentralStandIn>();
    identity = testing::NodeIdentity("42", "hw-bench", 9001);
    // The settings come after the server is made, because Port() needs it. The alternative port is
    // picked while the server holds its own.
    Settings::Global::Set("server_host", "127.0.0.1");
    Settings::Global::Set("server_port", std::to_string(central->Port()));
    Settings::Global::Set("server_port_alt", std::to_string(testing::FreeLoopbackPort()));
  }
};

// Built on the first call and shared by later ones. It is not deleted, so no destructor of it runs
// while the program exits.
World& TheWorld() {
  static World* world = new World();
  return *world;
}

// The number makes the user name: the login benchmark counts up from 1 and the ping benchmark
// takes 1000, so their records do not collide. The fields are written under the record's mutex,
// which is released before Save().
Settings::User::Ptr Record(World& world, int n) {
  Settings::User::Ptr record = Settings::User::Get("bench" + std::to_string(n), "bench@example.test");
  {
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    record->email = "bench@example.test";
    record->ident = world.identity;
    record->p2p_port = static_cast<uint16_t>(testing::FreeLoopbackPort());
  }
  record->Save();
  return record;
}

// Polls instead of waiting for an event, so a measured login can come out longer by about one 200
// microsecond sleep. Returns false once 20 seconds have passed without activation.
bool WaitActivated(const std::shared_ptr<SessionImpl>& session) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!session->IsActivated()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Sorts its own copy, so the caller's batches keep their order. The list must not be empty. With
// an even count the upper middle value is taken: 1, 2, 3, 4 gives index 2, which is 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Waits until the session is gone, operations on its loop included.
void EndSession(std::shared_ptr<SessionImpl>& session) {
  session->Terminate();
  // The weak pointer has to be taken before the reset, which empties the caller's own pointer. It
  // expires when the last other holder, such as a pending operation, lets go. After 20 seconds the
  // wait ends regardless.
  std::weak_ptr<SessionImpl> gone = session;
  session.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!gone.expired() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// TCP, TLS with the node identity, one request answered "OK": only the
// connect and the request are timed, the context and the loop are made first.
double ReferenceMs(World& world) {
  SSL::Context context = SSL::CreateContext(world.identity, "", true);
  auto loop = Core::WorkLoop::Create("bench:ref");
  loop->Launch(1);
  const auto start = Clock::now();
  const int fd = testing::ConnectLoopback(world.central->Port());
  IO::Transport::Ptr transport = IO::CreateSSLTransport("bench", fd, context, false);
  if (!transport) {
    loop->Terminate(true);
    return -1;
  }
  auto connection = JSON::Connection::Create(transport, "Reference", "ref-");
  connection->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                     [](const std::error_code&) {}, loop);
  // Lives on this stack frame and is captured by reference, so the function must not leave before
  // an answer came. An error answer ends the wait too. A promise takes one value, so just one of
  // the two callbacks may run, and once.
  std::promise<void> answered;
  Json::Value request;
  request["cmd"] = "echo";
  connection->Request(
      request, [&](const Json::Value&) { answered.set_value(); },
      [&](const std::string&, const Json::Value&) { answered.set_value(); });
  answered.get_future().wait();
  // The time is read before the connection and the loop are torn down, so that the teardown is not
  // counted.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  connection->Terminate();
  loop->Terminate(true);
  return ms;
}

void BM_LoginTimeNextToTlsRequest(benchmark::State& state) {
  World& world = TheWorld();
  double login_total = 0, reference_total = 0;
  int n = 0;
  for (auto _ : state) {
    // The record is made and saved before the clock starts, so the figure covers creation to
    // activation and not the settings work.
    Settings::User::Ptr record = Record(world, ++n);
    const auto start = Clock::now();
    auto session = std::dynamic_pointer_cast<SessionImpl>(
        Session::Create(record, [](Settings::User::Ptr, const std::string&) {}));
    if (!session || !WaitActivated(session)) {
      state.SkipWithError("no login");
      return;
    }
    login_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The session is ended outside the timed span and before the reference runs, so the two do not
    // compete for the same server.
    EndSession(session);
    reference_total += ReferenceMs(world);
  }
  state.counters["login_ms"] = login_total / n;
  state.counters["reference_ms"] = reference_total / n;
  // A ratio of sums, in which slow passes weigh more than in a mean of ratios. Totals of 30 and 20
  // ms over 10 passes give 3 ms, 2 ms and 1.5.
  state.counters["ratio"] = login_total / reference_total;  // target at most 2
}
BENCHMARK(BM_LoginTimeNextToTlsRequest)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ServerPingNextToKeepAlive(benchmark::State& state) {
  World& world = TheWorld();
  world.central->Set("ping", "0");
  Settings::User::Ptr record = Record(world, 1000);
  auto session = std::dynamic_pointer_cast<SessionImpl>(
      Session::Create(record, [](Settings::User::Ptr, const std::string&) {}));
  if (!session || !WaitActivated(session)) {
    state.SkipWithError("no login");
    return;
  }
  // Reads off what the server printed during the login, so the batches start from fresh output.
  world.central->Skip();
  // Each iteration is one batch of interleaved round trips; the figures are
  // the batches' medians, and the ratios' spread over the batches is shown.
  std::vector<double> ping50, ping99, keep50, keep99, ratio50, ratio99;
  for (auto _ : state) {
    world.central->Do("bench 400");
    const std::string line = world.central->Next("BENCH ");
    // Drops the six characters of "BENCH ". The two labels are read into the same throwaway word:
    // "BENCH a 40 90 b 20 60" gives 40 and 90 for the ping, 20 and 60 for the keep-alive, so
    // ratios of 2 and 1.5.
    std::istringstream in(line.substr(6));
    std::string word;
    double p50 = 0, p99 = 0, k50 = 0, k99 = 0;
    in >> word >> p50 >> p99 >> word >> k50 >> k99;
    // Catches figures that could not be parsed, which stay at 0, and keeps the divisions below
    // from dividing by zero.
    if (k50 <= 0 || k99 <= 0) {
      state.SkipWithError("no round trips");
      // Leaves the loop rather than the function, so the session is still ended and the ping
      // setting put back.
      break;
    }
    ping50.push_back(p50);
    ping99.push_back(p99);
    keep50.push_back(k50);
    keep99.push_back(k99);
    ratio50.push_back(p50 / k50);
    ratio99.push_back(p99 / k99);
  }
  if (!ratio50.empty()) {
    state.counters["ping_p50_us"] = Median(ping50);
    state.counters["ping_p99_us"] = Median(ping99);
    state.counters["keepalive_p50_us"] = Median(keep50);
    state.counters["keepalive_p99_us"] = Median(keep99);
    // The median of the per-batch ratios, which can differ from the ratio of the two medians
    // above.
    state.counters["ratio_p50"] = Median(ratio50);  // target at most 2
    state.counters["ratio_p99"] = Median(ratio99);  // target at most 2
    state.counters["ratio_p50_min"] = *std::min_element(ratio50.begin(), ratio50.end());
    state.counters["ratio_p50_max"] = *std::max_element(ratio50.begin(), ratio50.end());
    state.counters["ratio_p99_min"] = *std::min_element(ratio99.begin(), ratio99.end());
    state.counters["ratio_p99_max"] = *std::max_element(ratio99.begin(), ratio99.end());
  }
  EndSession(session);
  // Replaces the "0" set at the start, since the world outlives this benchmark.
  world.central->Set("ping", "30");
}
// Five batches, so each median is the third value in order.
BENCHMARK(BM_ServerPingNextToKeepAlive)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
