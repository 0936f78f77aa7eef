// A kept device connection losing its link, in process against the stand-in
// central server: the time from the transport's report to the "reconnect_dev"
// request at the server, beside a server "ping" to its acknowledgement on the
// same link (both read from the stand-in's output, so they share its costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/settings_global.h"
#include "core/settings_user.h"
#include "core/system_root.h"
#include "service/session_impl.h"
#include "tests/peers/device_connections_support.h"
#include "tests/service/central_stand_in.h"
#include "tests/service/control_client.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration plays the transport and the server by hand: it reports a lost link, waits for the
// session's request, answers it, then pings over the same server connection. The two halves are
// summed separately and appear as counters, while the benchmark's own time covers both.
void BM_KeepdevAskNextToServerPing(benchmark::State& state) {
  testing::TempRoot root;
  std::filesystem::create_symlink("/proc", root.Path() / "proc");
  const std::filesystem::path dbus =
      std::filesystem::path(Core::SystemPath("/var/lib/dbus/machine-id")).parent_path();
  std::filesystem::create_directories(dbus);
  std::ofstream(dbus / "machine-id") << "5e55104c0de5e55104c0de5e55104c0d\n";
  testing::CentralStandIn central;
  Settings::Global::Set("server_host", "127.0.0.1");
  Settings::Global::Set("server_port", std::to_string(central.Port()));
  Settings::Global::Set("server_port_alt", std::to_string(testing::FreeLoopbackPort()));
  Settings::User::Ptr record = Settings::User::Get("keepdev", "bench@example.test");
  {
    // The inner scope releases the lock before Save runs.
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    record->email = "bench@example.test";
    record->ident = testing::NodeIdentity("42", "hw-bench", 9101);
    record->p2p_port = static_cast<uint16_t>(testing::FreeLoopbackPort());
  }
  record->Save();

  testing::dc::FakeFactory factory;
  SessionImpl::Seams seams;
  seams.connections.make_transport = factory.Factory();
  seams.connections.refresh_devices = [] {};
  seams.connections.terminate_wait_ms = 2000;
  seams.usb_driver_started = [] { return true; };
  seams.com_driver_started = [] { return false; };
  // Set before Create, so the session starts with the fake transports and driver answers.
  SessionImpl::SetSeams(seams);
  auto session = std::dynamic_pointer_cast<SessionImpl>(
      Session::Create(record, [](Settings::User::Ptr, const std::string&) {}));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // A null session ends this wait at once, and the check after it reports both that and a login
  // that took over 20 seconds.
  while (session && !session->IsActivated() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!session || !session->IsActivated()) {
    state.SkipWithError("no login");
    return;
  }
  central.Set("answer", "off");
  // Past the activation's own round for waiting connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(seams.timings.keepdev_ms + 500));

  Json::Value params = testing::dc::Params("USB/1-2", "7", "42");
  params["keepdev"] = true;
  // Runs on the session's own loop and blocks until done, so the captured locals stay valid and
  // the transport can be looked up right after. Node 7 is listed as online before the connection
  // to its device is added and started.
  session->GetWorkLoop()->PerformSync([&] {
    Json::Value node(Json::objectValue);
    node["st"] = "onl";
    std::map<std::string, Json::Value> infos;
    session->GetNodes().ProcessListDevs("7", "", node, infos);
    session->GetConnections().Add("600", params, nullptr);
    session->GetConnections().StartDeviceClient("600", "ph0", 0, params);
  });
  auto transport = factory.For(600);
  if (!transport) {
    state.SkipWithError("no connection");
    return;
  }
  central.Skip();

  double ask = 0, ping = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    transport->waiting = true;
    transport->ReportOnOwnLoop("reconnecting");
    const Json::Value request = central.NextMessage("reconnect_dev");
    ask += Ms(Clock::now() - start);
    if (request.isNull()) {
      state.SkipWithError("no reconnect_dev");
      break;
    }
    Json::Value reply(Json::objectValue);
    reply["cmd"] = "reconnect_dev";
    // The request's own tag goes back in the reply, which pairs the two.
    reply["tag"] = request["tag"];
    reply["err"] = "OK";
    central.Send(reply);
    transport->waiting = false;

    Json::Value command(Json::objectValue);
    command["cmd"] = "ping";
    // A new tag each round (bench-1, bench-2 and so on) keeps an earlier answer from being taken
    // for this one; n also counts the rounds for the averages.
    command["tag"] = "bench-" + std::to_string(++n);
    start = Clock::now();
    central.Send(command);
    central.NextAnswer(command["tag"].asString());
    ping += Ms(Clock::now() - start);
  }
  // n stays 0 when the first round fails, and nothing is divided then. With 20 rounds, 60 ms of
  // asks and 40 ms of pings give 3, 2 and a ratio of 1.5.
  if (n > 0) {
    state.counters["ask_ms"] = ask / n;
    state.counters["server_ping_ms"] = ping / n;
    state.counters["ratio"] = ping > 0 ? ask / ping : 0;
  }
  session->Terminate();
  std::weak_ptr<SessionImpl> gone = session;
  session.reset();
  while (!gone.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SessionImpl::SetSeams(SessionImpl::Seams());
}
BENCHMARK(BM_KeepdevAskNextToServerPing)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
