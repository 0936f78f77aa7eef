// The local control server before login: a "get_proxy_settings" round trip
// next to a bare JSON request/reply on the same kind of link (anonymous TLS on
// loopback), and the time from connecting to "request_login" for a user's
// first client (the key is made) and for later ones, also behind connections
// that opened and stay silent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/work_loop.h"
#include "net/json_connection.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "service/control_host.h"
#include "service/prelogin_keys.h"
#include "tests/net/tls_load.h"
#include "tests/service/control_client.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

using corvane::testing::ControlClient;
using Clock = std::chrono::steady_clock;

// The process runs under a private root with /proc linked inside.
struct BenchRoot {
  corvane::testing::TempRoot root;
  BenchRoot() { std::filesystem::create_symlink("/proc", root.Path() / "proc"); }
};

BenchRoot& Root() {
  static BenchRoot* root = new BenchRoot();
  return *root;
}

int ControlPort() {
  static int port = [] {
    Root();
    const int chosen = corvane::testing::FreeLoopbackPort();
    corvane::Control::Host::Setup("127.0.0.1", std::to_string(chosen),
                                  [](corvane::Settings::User::Ptr,
                                     corvane::JSON::Connection::Ptr connection) {
                                    if (connection) connection->Terminate();
                                  });
    return chosen;
  }();
  return port;
}

// The reference: a JSON connection on anonymous TLS that answers every
// command "OK" at once.
struct BareServer {
  int port = 0;
  int listener = -1;
  corvane::Core::WorkLoop::Ptr loop = corvane::Core::WorkLoop::Create("bare");
  corvane::JSON::Connection::Ptr connection;
  std::thread thread;
  BareServer() {
    listener = corvane::testing::ListenLoopback(port);
    loop->Launch(1);
    thread = std::thread([this] {
      const int fd = corvane::testing::AcceptOne(listener);
      auto transport = corvane::IO::CreateSSLTransport("bare", fd, corvane::SSL::CreateContextDH(),
                                                       true);
      connection = corvane::JSON::Connection::Create(transport, "bare", "b-");
      auto raw = connection.get();
      connection->Launch(
          [raw](const std::string& cmd, const std::string& tag, const Json::Value&) {
            raw->Response(cmd, tag, "OK", corvane::JSON::Object("cmd", cmd));
          },
          [](const std::error_code&) {}, nullptr);
    });
  }
  ~BareServer() {
    thread.join();
    if (connection) connection->Terminate();
    loop->Terminate(true);
    ::close(listener);
  }
};

Json::Value GetProxy() {
  Json::Value message(Json::objectValue);
  message["cmd"] = "get_proxy_settings";
  return message;
}

void BM_ControlRoundTrip(benchmark::State& state) {
  BareServer bare;
  ControlClient reference;
  if (!reference.Connect(bare.port)) {
    state.SkipWithError("no bare link");
    return;
  }
  ControlClient client;
  if (!client.Connect(ControlPort()) || client.WaitForCommand("request_login").isNull()) {
    state.SkipWithError("no pre-login link");
    return;
  }
  double bare_seconds = 0, prelogin_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(reference.Call(GetProxy()));
    auto middle = Clock::now();
    benchmark::DoNotOptimize(client.Call(GetProxy()));
    auto end = Clock::now();
    bare_seconds += std::chrono::duration<double>(middle - start).count();
    prelogin_seconds += std::chrono::duration<double>(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_per_s"] = n / bare_seconds;
  state.counters["prelogin_per_s"] = n / prelogin_seconds;
  // Aim: at least 0.5.
  state.counters["prelogin_to_bare"] = bare_seconds / prelogin_seconds;
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime();

// Argument 1: the user's first client, whose request and key are made anew.
void BM_AcceptToRequestLogin(benchmark::State& state) {
  const int port = ControlPort();
  const bool first = state.range(0) == 1;
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      corvane::Control::PreloginKeys::Consume("root", corvane::Control::PreloginKeys::Key("root"));
      state.ResumeTiming();
    }
    ControlClient client;
    if (!client.Connect(port) || client.WaitForCommand("request_login").isNull()) {
      state.SkipWithError("no request_login");
      break;
    }
    state.PauseTiming();
    client.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcceptToRequestLogin)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seconds from connecting to "request_login" for a later client; -1 without it.
double TimeToRequestLogin(int port) {
  const auto start = Clock::now();
  ControlClient client;
  if (!client.Connect(port) || client.WaitForCommand("request_login").isNull()) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client.Close();
  return seconds;
}

// A later client alone, then behind 64 connections that opened and stay
// silent; the ratio is the cost of the silent ones to a good client.
void BM_RequestLoginBehindSilentConnections(benchmark::State& state) {
  const int port = ControlPort();
  double unloaded = 0, loaded = 0;
  for (auto _ : state) {
    const double alone = TimeToRequestLogin(port);
    corvane::testing::SilentFlood flood(port, 64, false);
    const double behind = TimeToRequestLogin(port);
    if (alone < 0 || behind < 0) {
      state.SkipWithError("no request_login");
      return;
    }
    unloaded += alone;
    loaded += behind;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["unloaded_ms"] = unloaded / n * 1000;
  state.counters["behind_64_silent_ms"] = loaded / n * 1000;
  // Aim: close to 1.
  state.counters["silent_to_unloaded"] = loaded / unloaded;
}
BENCHMARK(BM_RequestLoginBehindSilentConnections)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
