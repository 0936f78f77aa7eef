// UDT links over the NAT world of testing/net (`env CVNET_NAT=1 world run`,
// root), beside a TLS link of the same drivers on the same veth path (B's
// router forwards the TLS ports to B): MB/s each way and their ratio, CPU
// seconds per GiB at both ends, resident memory that one UDT link adds, UDP
// receive-buffer errors, 96-byte ping-pong p50/p99 on both links, the UDT
// link's set-up time (probe, punch, UDT, node handshake) beside the TLS
// link's, and a row with 1 % of the packets dropped on A's router (nftables
// numgen), and the path's datagram ceiling (plain UDP, one 1400-byte datagram
// per call, A to B through B's router) that bounds UDT, which also moves one
// datagram per call. Elsewhere it is skipped. CORVANE_LINK_BENCH_MIB sets the volume
// each way (default 1024; the lossy row moves a quarter of it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peers/driver_process.h"
#include "bench/peers/udp_floor.h"
#include "tests/net/tls_support.h"
#include "tests/peers/connector_rig.h"

namespace {

using namespace corvane;
using bench::DriverProcess;

uint64_t Volume() {
  const char* mib = std::getenv("CORVANE_LINK_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool Nft(const std::string& space, const std::string& command) {
  return std::system(("/usr/sbin/ip netns exec " + space + " nft '" + command + "'").c_str()) == 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

Json::Value Stats(DriverProcess& driver) {
  Json::Value order;
  order["cmd"] = "stats";
  driver.Order(order);
  return driver.ExpectEvent("stats");
}

bool Handed(DriverProcess& driver, const std::string& id) {
  return !driver
              .Expect([&id](const Json::Value& l) {
                return bench::IsEvent(l, "handover") && l["id"].asString() == id;
              })
              .isNull();
}

// Round trips of 96-byte blocks: (p50, p99) in microseconds.
std::pair<double, double> PingPong(DriverProcess& a, DriverProcess& b, const std::string& id) {
  Json::Value order;
  order["id"] = id;
  order["count"] = 2000;
  order["size"] = 96;
  order["cmd"] = "echo";
  b.Order(order);
  order["cmd"] = "ping";
  a.Order(order);
  const Json::Value pinged = a.ExpectEvent("pinged");
  b.ExpectEvent("echoed");
  return {pinged["p50_us"].asDouble(), pinged["p99_us"].asDouble()};
}

struct Cost {
  double mbps = 0;
  double cpu_a = 0, cpu_b = 0;  // seconds per GiB moved (either way)
  long long rcvbuf_errors = 0;
};

// Both ways over one link, with the CPU both drivers spent on it.
Cost Measure(DriverProcess& a, DriverProcess& b, const std::string& id, uint64_t bytes) {
  const Json::Value a0 = Stats(a), b0 = Stats(b);
  const double out = bench::DriverPump(a, b, id, id, bytes);
  const double back = bench::DriverPump(b, a, id, id, bytes);
  const Json::Value a1 = Stats(a), b1 = Stats(b);
  const double gib = 2.0 * static_cast<double>(bytes) / (1 << 30);
  Cost cost;
  cost.mbps = (out + back) / 2;
  cost.cpu_a = (a1["cpu_s"].asDouble() - a0["cpu_s"].asDouble()) / gib;
  cost.cpu_b = (b1["cpu_s"].asDouble() - b0["cpu_s"].asDouble()) / gib;
  cost.rcvbuf_errors = a1["udp_rcvbuf_errors"].asInt64() - a0["udp_rcvbuf_errors"].asInt64() +
                       b1["udp_rcvbuf_errors"].asInt64() - b0["udp_rcvbuf_errors"].asInt64();
  return cost;
}

void BM_NATWorldUDT(benchmark::State& state) {
  if (Env("CVNET_NAT") != "1" || Env("CVNET_INET").empty()) {
    state.SkipWithError("run under env CVNET_NAT=1 testing/net/world run (root)");
    return;
  }
  const uint64_t bytes = Volume();
  const std::string a_ns = Env("CVNET_A"), b_ns = Env("CVNET_B"), ra = Env("CVNET_RA"),
                    rb = Env("CVNET_RB"), inet = Env("CVNET_INET"), server = Env("CVNET_SERVER_IP");
  for (auto _ : state) {
    char directory[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(directory)) return;
    // The probe host's fixed name points at the stand-in in the internet.
    for (const auto& space : {a_ns, b_ns}) {
      std::filesystem::create_directories("/etc/netns/" + space);
      std::ofstream("/etc/netns/" + space + "/hosts")
          << "127.0.0.1 localhost\n" << server << " accounts.corvane.example\n";
    }
    // Filtering routers; B's forwards the TLS ports to B.
    for (const auto& router : {ra, rb}) {
      Nft(router, "add chain ip cvnet input { type filter hook input priority 0 ; }");
      Nft(router, "add rule ip cvnet input iifname wan0 ct state new drop");
    }
    testing::PeerProcess probe({"/usr/sbin/ip", "netns", "exec", inet, "/usr/bin/python3",
                                CORVANE_PROBE, "--host", server, "--mode", "normal", "--counter",
                                std::string(directory) + "/probe"});
    if (probe.WaitForLine("ready").empty()) {
      state.SkipWithError("no probe");
      return;
    }
    const std::string a_identity =
        testing::WriteTemp(directory, "a.ident", testing::NodeIdentity("node 17", "7"));
    const std::string b_identity =
        testing::WriteTemp(directory, "b.ident", testing::NodeIdentity("node 42", "2A"));
    DriverProcess a(a_ns, "17", a_identity, {"--udp-local", Env("CVNET_A_IP")});
    DriverProcess b(b_ns, "42", b_identity, {"--udp-local", Env("CVNET_B_IP")});
    const int b_port = b.ExpectEvent("listening")["port"].asInt();
    a.ExpectEvent("listening");
    Nft(rb, "add chain ip cvnet prerouting { type nat hook prerouting priority dstnat ; }");
    Nft(rb, "add rule ip cvnet prerouting iifname wan0 tcp dport " + std::to_string(b_port) +
                " dnat to " + Env("CVNET_B_IP"));

    // TLS link through the forwarded port.
    Json::Value accept = testing::ConnectionCommand("7"),
                connect = testing::ConnectionCommand("2a");
    accept["cid"] = connect["cid"] = "1";
    accept["cmd"] = "conn_accept";
    connect["cmd"] = "conn_tcp";
    connect["tcp_addr"].append(Env("CVNET_RB_IP") + ":" + std::to_string(b_port));
    auto started = std::chrono::steady_clock::now();
    b.Order(accept);
    a.Order(connect);
    if (!Handed(a, "1") || !Handed(b, "1")) {
      state.SkipWithError("no TLS link");
      return;
    }
    const double tls_setup_ms = Seconds(started) * 1000;

    // UDT link: prepare both, exchange the endpoints, punch both.
    const long long rss_before = Stats(a)["rss_kb"].asInt64();
    Json::Value ours = testing::ConnectionCommand("2a"), theirs = testing::ConnectionCommand("7");
    ours["cid"] = theirs["cid"] = "2";
    ours["cmd"] = theirs["cmd"] = "conn_udp";
    started = std::chrono::steady_clock::now();
    a.Order(ours);
    b.Order(theirs);
    const auto endpoint = [](DriverProcess& d) {
      return d
          .Expect([](const Json::Value& l) { return l["send"]["cmd"].asString() == "conn_udp_addr"; })
                  ["send"]["udp_addr"]
          .asString();
    };
    const std::string ea = endpoint(a), eb = endpoint(b);
    ours["udp_addr"] = eb;
    theirs["udp_addr"] = ea;
    a.Order(ours);
    b.Order(theirs);
    if (ea.empty() || eb.empty() || !Handed(a, "2") || !Handed(b, "2")) {
      state.SkipWithError("no UDT link");
      return;
    }
    const double udt_setup_ms = Seconds(started) * 1000;

    // Alternated, so neither link always runs first.
    const Cost tls = Measure(a, b, "1", bytes);
    const Cost udt = Measure(a, b, "2", bytes);
    const long long rss_after = Stats(a)["rss_kb"].asInt64();
    const auto [tls_p50, tls_p99] = PingPong(a, b, "1");
    const auto [udt_p50, udt_p99] = PingPong(a, b, "2");

    // The datagram ceiling of the same path, forwarded to B like the TLS port.
    constexpr unsigned short kFloorPort = 47999;
    Nft(rb, "add rule ip cvnet prerouting iifname wan0 udp dport " +
                std::to_string(kFloorPort) + " dnat to " + Env("CVNET_B_IP"));
    const bench::UdpFloor floor = bench::MeasureUdpFloor(
        a_ns, b_ns, Env("CVNET_RB_IP"), kFloorPort, kFloorPort, bytes / 1400);

    // 1 % of the packets through A's router dropped, both ways.
    Nft(ra, "add table ip cvloss");
    Nft(ra, "add chain ip cvloss forward { type filter hook forward priority 0 ; }");
    Nft(ra, "add rule ip cvloss forward numgen random mod 100 < 1 drop");
    const double udt_lossy = bench::DriverPump(a, b, "2", "2", bytes / 4);
    const double tls_lossy = bench::DriverPump(a, b, "1", "1", bytes / 4);
    Nft(ra, "delete table ip cvloss");

    state.counters["udt_MBps"] = udt.mbps;
    state.counters["tls_MBps"] = tls.mbps;
    state.counters["ratio"] = udt.mbps / std::max(tls.mbps, 1e-9);
    state.counters["udt_cpu_s_per_GiB_A"] = udt.cpu_a;
    state.counters["udt_cpu_s_per_GiB_B"] = udt.cpu_b;
    state.counters["tls_cpu_s_per_GiB_A"] = tls.cpu_a;
    state.counters["tls_cpu_s_per_GiB_B"] = tls.cpu_b;
    state.counters["udp_floor_MBps"] = floor.mbps;
    state.counters["udp_floor_send_MBps"] = floor.send_mbps;
    state.counters["udp_floor_lost"] = static_cast<double>(floor.lost);
    state.counters["udt_per_floor"] = udt.mbps / std::max(floor.mbps, 1e-9);
    state.counters["udt_link_rss_MB"] = static_cast<double>(rss_after - rss_before) / 1024;
    state.counters["udp_rcvbuf_errors"] = static_cast<double>(udt.rcvbuf_errors);
    state.counters["udt_rtt_p50_us"] = udt_p50;
    state.counters["udt_rtt_p99_us"] = udt_p99;
    state.counters["tls_rtt_p50_us"] = tls_p50;
    state.counters["tls_rtt_p99_us"] = tls_p99;
    state.counters["udt_setup_ms"] = udt_setup_ms;
    state.counters["tls_setup_ms"] = tls_setup_ms;
    state.counters["loss1_udt_MBps"] = udt_lossy;
    state.counters["loss1_tls_MBps"] = tls_lossy;
    state.counters["loss1_ratio"] = udt_lossy / std::max(tls_lossy, 1e-9);

    for (auto* driver : {&a, &b}) driver->process.CloseInput();
    a.process.WaitForExit(std::chrono::seconds(30));
    b.process.WaitForExit(std::chrono::seconds(30));
    std::filesystem::remove_all(directory);
  }
}
BENCHMARK(BM_NATWorldUDT)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
