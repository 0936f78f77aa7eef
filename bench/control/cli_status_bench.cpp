// `cvcli status` against the control-service stand-in greeting as a logged-in
// service does (status, account record, one remote computer), beside a bare
// round trip to the same port: a process that connects, runs the anonymous
// TLS handshake, acknowledges the greeting and has one command answered. Both are whole program runs,
// taken in turns so that a load that comes and goes hits both alike. The
// ratio of the medians is the figure (goal: at most 1.3). Prints figures;
// never fails. Any argument makes it a short smoke run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/semaphore.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "net/socket_tools.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/control/service_stand_in.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr char kRoundTrip[] = "--round-trip";

// The reference client, made of the library's own pieces: connect (the
// socket prepared as the library prepares its own), handshake, one answered
// command, and nothing of the winding down.
[[noreturn]] void RoundTrip(int port) {
  SSL::Initialize();
  const int fd = testing::ConnectLoopback(port);
  if (fd < 0) std::_Exit(1);
  Net::Tools::PrepareTcpSocket(fd);
  IO::Transport::Ptr transport =
      IO::CreateSSLTransport("round-trip", fd, SSL::CreateContextDH(), false);
  if (!transport) std::_Exit(1);
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("round-trip");
  loop->Launch(1);
  JSON::Connection::Ptr connection = JSON::Connection::Create(transport, "round-trip", "bench-");
  Core::Semaphore done;
  bool answered = false;
  // The service's own messages are acknowledged, as any client does: an
  // unacknowledged one would hold the answer back behind the peer's
  // delayed acknowledgement.
  JSON::Connection* self = connection.get();
  auto acknowledge = [self](const std::string& cmd, const std::string& tag, const Json::Value&) {
    Json::Value ack(Json::objectValue);
    ack["cmd"] = cmd;
    ack["tag"] = tag;
    ack["err"] = "OK";
    self->Send(ack);
  };
  if (!connection->Launch(acknowledge, [&done](const std::error_code&) { done.Signal(); }, loop))
    std::_Exit(1);
  Json::Value command(Json::objectValue);
  command["cmd"] = "get_proxy_settings";
  connection->Request(
      command,
      [&](const Json::Value&) {
        answered = true;
        done.Signal();
      },
      [&done](const std::string&, const Json::Value&) { done.Signal(); });
  done.Wait();
  std::_Exit(answered ? 0 : 1);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds of one run; negative when it failed or said something else.
double Timed(const std::vector<std::string>& argv, const std::string& expected) {
  std::string output;
  const auto began = Clock::now();
  const int status = testing::RunProgram(argv, &output);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (status != 0 || (!expected.empty() && output != expected)) {
    std::fprintf(stderr, "run failed (%d): %s", status, output.c_str());
    return -1;
  }
  return ms;
}

void Greet(testing::ServiceStandIn& service, const std::string& message) {
  service.Tell("greet " + message);
  service.WaitForLine("DONE greet");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kRoundTrip) RoundTrip(std::atoi(argv[2]));
  const bool smoke = argc > 1;
  const int rounds = smoke ? 3 : 40;
  testing::TempRoot root;
  testing::ServiceStandIn service;
  if (!service.Start()) {
    std::printf("cvcli status: the control-service stand-in did not start\n");
    return 0;
  }
  root.WriteFile("/etc/Quenmark/corvane/main.conf",
                 R"({"gui_host":"127.0.0.1","gui_port":")" + std::to_string(service.Port()) +
                     "\"}\n");
  // The library looks up the owner of the service's end in the live tables.
  std::filesystem::create_directories(root.Path() / "proc/net");
  for (const char* table : {"proc/net/tcp", "proc/net/tcp6"})
    std::filesystem::create_symlink(std::string("/") + table, root.Path() / table);
  Greet(service,
        R"({"cmd":"service_status","tag":"s1","status":{"server":{"connected":true,"logged":true},)"
        R"("ssl":{"crt_exists":true,"crt_valid":true},"usb":{"driver_usb_ok":true,"driver_serial_ok":true}}})");
  Greet(service, R"({"cmd":"node_info","tag":"n1","nid":"100","name":"me","email":"me@x.org",)"
                 R"("nodes":["100","200"],"account":{"username":"me@x.org","id_user":"9","subacc":false}})");
  Greet(service, R"({"cmd":"notify_list_devs","tag":"n2","nid":"200","name":"other","st":"onl",)"
                 R"("eip":false,"devs":{"u1":{"st":"onl","info":{"name":"Cam","kind":"usb"}}}})");
  service.Tell(R"(rule get_local_list_dev {"err":"OK","nid":"100","name":"me","devs":{}})");
  service.WaitForLine("DONE rule");

  const std::vector<std::string> status = {"/usr/bin/env", "HOME=" + root.Path().string(), CVCLI,
                                           "status"};
  const std::vector<std::string> bare = {"/proc/self/exe", kRoundTrip,
                                         std::to_string(service.Port())};
  std::vector<double> cli, reference;
  // The first of each warms the caches; it is not counted.
  Timed(status, "");
  Timed(bare, "");
  for (int i = 0; i < rounds; ++i) {
    const double a = Timed(status, "Computer logged in, all drivers are OK\n");
    const double b = Timed(bare, "");
    if (a < 0 || b < 0) {
      std::printf("cvcli status: a run failed; no figures\n");
      return 0;
    }
    cli.push_back(a);
    reference.push_back(b);
  }
  const double c = Median(cli), r = Median(reference);
  std::printf("cvcli status p50 %.1f ms; bare round trip p50 %.1f ms; ratio %.2f (goal <= 1.3)\n",
              c, r, r > 0 ? c / r : 0.0);
  return 0;
}
