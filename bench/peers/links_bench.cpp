// Peer links on loopback: throughput of a link that the connector set up,
// beside a TLS transport of the same net code, contexts and cipher made
// directly over a loopback socket (ratio in the same run), and the set-up
// time of direct and relay links (p50 and p99 of 50 each).
// CORVANE_LINK_BENCH_MIB sets the volume each way (default 1024).
// Under `testing/net/pair run` (root), BM_PairThroughput does the same between
// two link drivers in the pair's namespaces; elsewhere it is skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench/peers/driver_process.h"
#include "core/json_text.h"
#include "core/semaphore.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "tests/peers/connector_rig.h"
#include "tests/support/loopback.h"

namespace {

using namespace corvane;
using testing::ConnectionCommand;
using testing::Node;

// Links are made either between two nodes in this process or between two driver processes, then
// loaded with a fixed volume or set up repeatedly under a clock. In-process set-ups register the
// connection on both nodes before any connect, then take the transports from the reports that the
// delegates collect. Throughput runs go plain, link, link, plain, with the direction reversed
// halfway, and compare the sums. Volumes are given in MiB but speeds are in units of 1e6 bytes, so
// 1024 MiB in one second reads as 1073.7 MB/s.
uint64_t Volume() {
  const char* mib = std::getenv("CORVANE_LINK_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Bytes from one transport to the other; MB/s, or 0 when it broke.
double Pump(const IO::Transport::Ptr& from, const IO::Transport::Ptr& to, uint64_t bytes) {
  constexpr size_t kPiece = 256 * 1024;
  struct State {
    Core::Semaphore piece;
    bool failed = false;
  };
  // Shared with the receive callback, which holds its own reference and so can run after this
  // function has left its loop.
  auto state = std::make_shared<State>();
  const auto started = std::chrono::steady_clock::now();
  // Sending needs its own thread: with one thread for both ends, a blocking Send would stall once
  // the buffers were full and nobody was reading.
  std::thread sender([&] {
    std::vector<uint8_t> piece(kPiece, 0x5A);
    for (uint64_t left = bytes; left > 0;) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
      if (from->Send(piece.data(), size) != static_cast<int>(size)) return;
      left -= size;
    }
  });
  for (uint64_t got = 0; got < bytes && !state->failed;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(bytes - got, kPiece));
    // One receive is outstanding at a time; the next is posted only after the callback has
    // signalled.
    if (!to->RecvExact(size, [state](const uint8_t*, size_t, int code) {
          state->failed = code != 0;
          state->piece.Signal();
        }))
      break;
    // The semaphore also orders the callback's write of `failed` before the loop condition reads
    // it.
    state->piece.Wait();
    got += size;
  }
  sender.join();
  return state->failed ? 0 : static_cast<double>(bytes) / 1e6 / Seconds(started);
}

// A link that two connectors set up: (A's end, B's end).
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> ConnectorLink(Node& a, Node& b,
                                                                 const std::string& cid) {
  // Each side's command names the other node: `a` gets "2a" and `b` gets "7", matching the second
  // arguments the callers give their nodes.
  Json::Value ours = ConnectionCommand("2a"), theirs = ConnectionCommand("7");
  ours["cid"] = theirs["cid"] = cid;
  // `b` is registered before `a` dials, so it already knows the cid when the connection arrives.
  // The cid must be the same on both sides.
  b.connector.RegisterConnection(cid, theirs);
  a.connector.RegisterConnection(cid, ours);
  Json::Value address(Json::arrayValue);
  address.append("127.0.0.1:" + std::to_string(b.port));
  // Reports accumulate over a node's life, so the new one is found by its index. The counts are
  // taken before connecting, or a quick report would be mistaken for an old one. After three
  // reported links the count is 3 and the next link is Reports()[3].
  const size_t before_a = a.delegate.Reports().size(), before_b = b.delegate.Reports().size();
  a.connector.ConnectWithTCP(cid, address, "");
  // Without a report from both sides the caller gets two null transports.
  if (!a.delegate.WaitReports(before_a + 1) || !b.delegate.WaitReports(before_b + 1)) return {};
  return {a.delegate.Reports()[before_a].transport, b.delegate.Reports()[before_b].transport};
}

void BM_LinkThroughput(benchmark::State& state) {
  const uint64_t bytes = Volume();
  for (auto _ : state) {
    Node a("17", "7"), b("42", "2A");
    a.Launch();
    b.Launch();
    auto [link_a, link_b] = ConnectorLink(a, b, "1234");
    if (!link_a || !link_b) {
      state.SkipWithError("no link");
      return;
    }
    // The same contexts, directly over a loopback socket.
    int port = 0;
    const int listener = testing::ListenLoopback(port);
    IO::Transport::Ptr plain_server;
    // Both ends must shake hands at the same time, so the server side runs on a thread while the
    // client side runs here.
    std::thread accept([&] {
      const int socket = testing::AcceptOne(listener);
      plain_server = IO::CreateSSLTransport("plain-server", socket, b.context, true);
    });
    auto plain_client = IO::CreateSSLTransport("plain-client", testing::ConnectLoopback(port),
                                               a.context, false);
    // Also makes `plain_server`, which the thread wrote, ready to be read here.
    accept.join();
    ::close(listener);

    // Alternated, so neither side always runs first.
    const double plain_out = Pump(plain_client, plain_server, bytes);
    const double link_out = Pump(link_a, link_b, bytes);
    const double link_back = Pump(link_b, link_a, bytes);
    const double plain_back = Pump(plain_server, plain_client, bytes);
    state.counters["link_MBps"] = (link_out + link_back) / 2;
    state.counters["plain_MBps"] = (plain_out + plain_back) / 2;
    // The halves of both means cancel, so sums suffice: link 900 and 1000 against plain 1000 and
    // 1000 gives 0.95. The lower bound avoids a division by zero when both plain runs gave 0.
    state.counters["ratio"] = (link_out + link_back) / std::max(plain_out + plain_back, 1e-9);
    for (auto* t : {&link_a, &link_b, &plain_client, &plain_server})
      if (*t) (*t)->Shutdown();
  }
}
// One iteration moves the volume four times, 4 GiB by default, and a further one would overwrite
// the counters rather than average them.
BENCHMARK(BM_LinkThroughput)->Iterations(1)->Unit(benchmark::kSecond);

// Takes a copy because it sorts. For 50 samples p50 is index 25 and p99 is index 49, the slowest.
// No samples means no counters.
void Percentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_DirectSetup(benchmark::State& state) {
  for (auto _ : state) {
    Node a("17", "7"), b("42", "2A");
    a.Launch();
    b.Launch();
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const auto started = std::chrono::steady_clock::now();
      // A fresh cid for each round, 2000 to 2049, keeps it apart from earlier links on the same
      // two nodes. The time includes registration.
      auto [link_a, link_b] = ConnectorLink(a, b, std::to_string(2000 + i));
      ms.push_back(Seconds(started) * 1000);
      if (link_a) link_a->Shutdown();
      if (link_b) link_b->Shutdown();
    }
    Percentiles(state, ms);
  }
}
BENCHMARK(BM_DirectSetup)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RelaySetup(benchmark::State& state) {
  for (auto _ : state) {
    testing::PeerProcess relay({"/usr/bin/python3", CORVANE_RELAY});
    const std::string line = relay.WaitForLine("listening ");
    if (line.empty()) {
      state.SkipWithError("no relay");
      return;
    }
    Json::Value address(Json::arrayValue);
    // "listening " is ten characters long, so the rest of the line is the port.
    address.append("127.0.0.1:" + line.substr(10));
    Node a("17", "7"), b("42", "2A");
    a.Launch();
    b.Launch();
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const std::string cid = std::to_string(3000 + i);
      Json::Value ours = ConnectionCommand("2a"), theirs = ConnectionCommand("7");
      ours["cid"] = theirs["cid"] = cid;
      b.connector.RegisterConnection(cid, theirs);
      a.connector.RegisterConnection(cid, ours);
      const size_t before_a = a.delegate.Reports().size();
      const size_t before_b = b.delegate.Reports().size();
      // Starts after registration, unlike the direct case, whose time includes it.
      const auto started = std::chrono::steady_clock::now();
      // Both nodes dial the relay here, while in the direct case only `a` dials.
      b.connector.ConnectWithTCP(cid, address, "5");
      a.connector.ConnectWithTCP(cid, address, "5");
      // A missing report ends the series; the percentiles then cover the rounds finished so far.
      if (!a.delegate.WaitReports(before_a + 1) || !b.delegate.WaitReports(before_b + 1)) break;
      ms.push_back(Seconds(started) * 1000);
      // Walks all reports since the start, not just the newest, so earlier transports are shut
      // down again each round and Shutdown has to tolerate that.
      for (auto* node : {&a, &b})
        for (const auto& report : node->delegate.Reports())
          if (report.transport) report.transport->Shutdown();
    }
    Percentiles(state, ms);
  }
}
BENCHMARK(BM_RelaySetup)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PairThroughput(benchmark::State& state) {
  if (!std::getenv("CVNET_A") || !std::getenv("CVNET_B")) {
    state.SkipWithError("run under testing/net/pair run (root)");
    return;
  }
  const uint64_t bytes = Volume();
  for (auto _ : state) {
    char directory[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(directory)) return;
    const std::string a_identity =
        testing::WriteTemp(directory, "a.ident", testing::NodeIdentity("node 17", "7"));
    const std::string b_identity =
        testing::WriteTemp(directory, "b.ident", testing::NodeIdentity("node 42", "2A"));
    bench::DriverProcess a(std::getenv("CVNET_A"), "17", a_identity),
        b(std::getenv("CVNET_B"), "42", b_identity);
    // Neither driver gets an order before it reports that it listens, and the address for `a`
    // needs the port from this event.
    const Json::Value listening = b.ExpectEvent("listening");
    a.ExpectEvent("listening");
    const std::string b_ip = std::getenv("CVNET_B_IP");

    Json::Value accept = ConnectionCommand("7"), connect = ConnectionCommand("2a");
    accept["cmd"] = "conn_accept";
    connect["tcp_addr"].append(b_ip + ":" + std::to_string(listening["port"].asInt()));
    b.Order(accept);
    a.Order(connect);
    const auto handed = [](const Json::Value& l) { return bench::IsEvent(l, "handover"); };
    // This matches any handover, so it has to finish before the plain link is made. Waiting for
    // the plain one first would also lose this event, as Expect discards lines that do not match.
    if (a.Expect(handed).isNull() || b.Expect(handed).isNull()) {
      state.SkipWithError("no link");
      return;
    }
    if (!bench::DriverPlainLink(a, b, b_ip, 6000)) {
      state.SkipWithError("no plain link");
      return;
    }

    const double plain_out = bench::DriverPump(a, b, "plain", "plain", bytes);
    const double link_out = bench::DriverPump(a, b, "1234", "1234", bytes);
    const double link_back = bench::DriverPump(b, a, "1234", "1234", bytes);
    const double plain_back = bench::DriverPump(b, a, "plain", "plain", bytes);
    state.counters["link_MBps"] = (link_out + link_back) / 2;
    state.counters["plain_MBps"] = (plain_out + plain_back) / 2;
    state.counters["ratio"] = (link_out + link_back) / std::max(plain_out + plain_back, 1e-9);
    // Both inputs are closed before either wait, and the directory with the identity files goes
    // only after both drivers have exited.
    a.process.CloseInput();
    b.process.CloseInput();
    a.process.WaitForExit();
    b.process.WaitForExit();
    std::filesystem::remove_all(directory);
  }
}
BENCHMARK(BM_PairThroughput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
