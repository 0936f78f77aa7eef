// Client control library figures. (1) Notification to client callback: the
// service side sends a connection_status and the library's client callback
// fetches it; beside it the plain message round trip over the same link (an
// unknown notification and the library's acknowledgement). The callback
// comes 10 ms after the latest event by design, so expect p50 about 10 ms
// plus the round trip. (2) Getters on a model of 1,000 computers with 10
// devices each, beside a plain copy and write of the same record. Prints
// figures; never fails. Any argument makes it a short smoke run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/node_record.h"
#include "core/semaphore.h"
#include "core/settings_global.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "net/json_text.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Set once at the top of main, before anything is measured. Latency reads it to choose its number
// of rounds and PerCall to shrink its iterations.
bool smoke = false;

// Takes the value at index p * size of the sorted copy, clamped to the last one. With 200 values p
// 0.5 reads index 100 and p 0.99 index 198; with the 5 of a smoke run p 0.99 gives 4.95, cut to
// index 4. An empty list gives 0, so a run that measured nothing still prints.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// ---- notification latency ---------------------------------------------------

std::atomic<control::CDllController*> bench_controller{nullptr};
// Points at a semaphore on Latency's stack. OnEvents uses it without a null check, so it must be
// set before bench_controller is.
Core::Semaphore* delivered = nullptr;

// Fetches the waiting events and signals Latency only when there were some, so a call that finds
// nothing is not counted as a delivery. The pointer is loaded once, so the null check and the use
// see the same value.
void OnEvents() {
  control::CDllController* controller = bench_controller;
  if (controller && !controller->GetEvents(-1).empty()) delivered->Signal();
}

// Plays the service itself: it listens, lets the library connect to it, then sends one message at
// a time and times the answer or the callback. A listener or TLS link that fails ends it with a
// printed line and no figures.
void Latency() {
  int port = 0;
  const int listener = testing::ListenLoopback(port, 1);
  if (listener < 0) {
    std::printf("latency: no listener\n");
    return;
  }
  // The library must find this listener, so host and port have to be in the settings before the
  // controller starts.
  Settings::Global::Set("gui_host", "127.0.0.1");
  Settings::Global::Set("gui_port", std::to_string(port));
  IO::Transport::Ptr service_transport;
  // A TLS handshake needs both ends working at once, so the service's end runs on its own thread
  // while this one starts the controller.
  std::thread acceptor([&] {
    const int socket = testing::AcceptOne(listener);
    if (socket >= 0)
      service_transport = IO::CreateSSLTransport("bench:service", socket, SSL::CreateContextDH(), true);
  });
  auto model = std::make_shared<control::CDllModel>();
  auto controller = std::make_unique<control::CDllController>();
  controller->AttachModel(model);
  controller->Start();
  // The acceptor thread writes service_transport; only after the join may this thread read it.
  acceptor.join();
  ::close(listener);
  if (!service_transport) {
    std::printf("latency: no TLS link\n");
    return;
  }
  auto loop = Core::WorkLoop::Create("bench:service");
  loop->Launch(1);
  auto service = JSON::Connection::Create(service_transport, "Client", "svc-");
  // Echoes the command and tag of whatever the library sends, with "OK", so that its requests are
  // answered.
  service->Launch(
      [service](const std::string& cmd, const std::string& tag, const Json::Value&) {
        Json::Value reply(Json::objectValue);
        reply["cmd"] = cmd;
        reply["tag"] = tag;
        reply["err"] = "OK";
        service->Send(reply);
      },
      nullptr, loop);

  Core::Semaphore events;
  // The semaphore and the controller are both in place before the callback is registered, because
  // OnEvents may run from then on.
  delivered = &events;
  bench_controller = controller.get();
  controller->SetEventCallback(&OnEvents);

  const int rounds = smoke ? 5 : 200;
  std::vector<double> callback_ms, round_trip_ms;
  for (int i = 0; i < rounds; ++i) {
    Core::Semaphore answered;
    Json::Value ping(Json::objectValue);
    ping["cmd"] = "bench_ping";
    const auto start = Clock::now();
    // Round trip: from just before the request until the reply handler runs. The next step starts
    // only after that, so one message is under way at a time.
    service->Request(ping, [&](const Json::Value&) { answered.Signal(); }, nullptr);
    // Five seconds without an answer end the loop; the percentiles then cover the rounds gathered
    // so far.
    if (!answered.Wait(5000)) break;
    round_trip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    Json::Value status(Json::objectValue);
    status["cmd"] = "connection_status";
    status["tag"] = "bench-" + std::to_string(i);
    status["id_connection"] = "1";
    status["status"] = "sharing";
    // The span covers the send, the library's handling, its delay and the callback's fetching of
    // the events. Waiting for the callback before the next round keeps two statuses from sharing
    // one callback.
    const auto sent = Clock::now();
    service->Send(status);
    if (!events.Wait(5000)) break;
    callback_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  controller->Shutdown();
  // From here a late OnEvents finds null and does nothing.
  bench_controller = nullptr;
  service->Terminate();
  loop->Terminate(true);
  // The reference is also the divisor of the last figure. With a callback p50 of 10.3 ms and a
  // round trip of 0.2 ms it prints (10.3 - 10) / 0.2 = 1.5; a reference of 0 prints 0.0 instead of
  // dividing.
  const double reference = Percentile(round_trip_ms, 0.5);
  std::printf("notification to callback: p50 %.2f ms, p99 %.2f ms | message round trip on the "
              "same link: p50 %.3f ms, p99 %.3f ms | p50 minus the 10 ms delay, as a multiple "
              "of the round trip: %.1f (target <= 2)\n",
              Percentile(callback_ms, 0.5), Percentile(callback_ms, 0.99), reference,
              Percentile(round_trip_ms, 0.99),
              reference > 0 ? (Percentile(callback_ms, 0.5) - 10.0) / reference : 0.0);
}

// ---- getters --------------------------------------------------------------

Json::Value ServiceComputer(int n) {
  // Builds a record as the service would send it, before ConvertNodeRecord. Computer n has nid
  // 1000 + n, every third one is "off", and device d has the serial number n * 10 + d, so no two
  // devices of the model's computers share a key. Getters computes the same numbers to look them
  // up.
  Json::Value record(Json::objectValue);
  record["nid"] = std::to_string(1000 + n);
  record["name"] = "computer-" + std::to_string(n);
  record["st"] = n % 3 == 0 ? "off" : "onl";
  record["eip"] = true;
  for (int d = 0; d < 10; ++d) {
    Json::Value device(Json::objectValue);
    device["st"] = "onl";
    Json::Value& info = device["info"];
    info["kind"] = "usb";
    info["name"] = "Device " + std::to_string(d);
    info["nick"] = "desk " + std::to_string(d);
    info["usb"]["vid"] = "0x046d";
    info["usb"]["pid"] = "0xc52b";
    info["usb"]["loc"] = "1-" + std::to_string(d);
    for (int c : {3, 1, 2}) info["usb"]["cls"].append(c);
    record["devs"]["USB/VID_046D&PID_C52B&SN_" + std::to_string(n * 10 + d)] = device;
  }
  return record;
}

// Seconds per call, the best of three runs, so that a disturbance in one run does not count. A
// smoke run divides the iterations by 100 but keeps at least one: 20000 becomes 200 and 300
// becomes 3.
double PerCall(int iterations, const std::function<void(int)>& call) {
  if (smoke) iterations = std::max(1, iterations / 100);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) call(i);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / iterations);
  }
  return best;
}

void Getters() {
  control::CDllModel model;
  model.SetPipeConnected(true);
  Json::Value account(Json::objectValue);
  account["username"] = "bench";
  model.SetAccountRecord(account);
  model.SetServerConnected(true);
  model.SetLocalNode("1", "local");
  // n = -999 gives nid 1000 - 999 = "1", the same id as the local node set above.
  model.ApplyLocalComputer(control::ConvertNodeRecord(ServiceComputer(-999)));
  std::vector<Json::Value> records;
  for (int n = 0; n < 1000; ++n) {
    // The converted records are kept as well as applied, since the reference measurement copies
    // and writes these very values.
    records.push_back(control::ConvertNodeRecord(ServiceComputer(n)));
    model.ApplyRemoteComputer(records.back());
  }
  // Collects something from each result and is printed at the end, so the measured work cannot be
  // dropped as unused.
  size_t sink = 0;
  // Cycles through the nids "1000" to "1999", so each lookup names a computer that was applied
  // above.
  const auto id = [](int i) { return std::to_string(1000 + i % 1000); };
  const double reference = PerCall(20000, [&](int i) {
    const Json::Value copy = records[static_cast<size_t>(i % 1000)];
    sink += JSON::ValueToString(copy).size();
  });
  const double info = PerCall(20000, [&](int i) { sink += model.GetComputerInfo(id(i)).size(); });
  const double device = PerCall(20000, [&](int i) {
    // Asks for device 5 of the same computer that id(i) names: i = 1234 gives nid "1234", which is
    // n = 234, and the serial number 234 * 10 + 5 = 2345.
    sink += model.GetDeviceInfo(id(i), "USB/VID_046D&PID_C52B&SN_" + std::to_string(i % 1000 * 10 + 5)).size();
  });
  std::string out;
  const double devices = PerCall(20000, [&](int i) { sink += model.GetDeviceList(id(i), &out); });
  // Each call covers all 1,000 computers, hence the fewer iterations. Its ratio is still to a
  // single record: a list costing as much per computer as the plain copy and write would show
  // 0.0010.
  const double list = PerCall(300, [&](int) { sink += model.GetComputerList("all", &out); });
  std::printf("getters on 1,000 computers x 10 devices, per second (ratio to copying and writing "
              "one computer's record, %.0f/s): computer info %.0f (%.2f), device info %.0f (%.2f), "
              "device list %.0f (%.2f), computer list \"all\" %.0f (%.4f)  [%zu]\n",
              1 / reference, 1 / info, reference / info, 1 / device, reference / device,
              1 / devices, reference / devices, 1 / list, reference / list, sink % 10);
}

}  // namespace

int main(int argc, char**) {
  smoke = argc > 1;
  testing::TempRoot root;  // settings written for the pipe stay private
  // Comes before Latency, which creates TLS contexts on two threads.
  SSL::Initialize();
  Latency();
  Getters();
  std::printf("(ratio > 1: the getter is faster than the plain copy and write)\n");
  return 0;
}
