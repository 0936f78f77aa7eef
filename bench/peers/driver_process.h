#pragma once

// A corvane-link-driver inside a network namespace (of testing/net, for
// benchmarks run under `testing/net/pair run` or `world run`, or of a world
// a benchmark made).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "tests/net/tls_support.h"

namespace corvane::bench {

inline bool IsEvent(const Json::Value& line, const char* event) {
  return line["event"].asString() == event;
}

// One link driver; its JSON lines read one at a time.
struct DriverProcess {
  static std::vector<std::string> Command(const std::string& ns, const std::string& node,
                                          const std::string& identity,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, CORVANE_LINK_DRIVER,
                                     "--node", node, "--identity", identity};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  DriverProcess(const std::string& ns, const std::string& node, const std::string& identity,
                const std::vector<std::string>& extra = {})
      : process(Command(ns, node, identity, extra)) {}
  // The next line for which `match` holds; null after 300 s or the end.
  Json::Value Expect(const std::function<bool(const Json::Value&)>& match) {
    for (;;) {
      const std::string line = process.WaitForLine("{", std::chrono::seconds(300));
      if (line.empty()) return {};
      Json::Value value;
      if (Core::ParseJson(line, value) && match(value)) return value;
    }
  }
  Json::Value ExpectEvent(const char* event) {
    return Expect([event](const Json::Value& line) { return IsEvent(line, event); });
  }
  void Order(const Json::Value& order) { process.WriteInput(Core::JsonCompact(order) + "\n"); }
  testing::PeerProcess process;
};

// A bare TLS link "plain" (the drivers' node contexts, no connector) from
// `from` to `to`, which listens on `to_ip`:`port`; false when it was not made.
inline bool DriverPlainLink(DriverProcess& from, DriverProcess& to, const std::string& to_ip,
                            int port) {
  Json::Value accept;
  accept["cmd"] = "plain_accept";
  accept["id"] = "plain";
  accept["port"] = port;
  to.Order(accept);
  if (to.ExpectEvent("plain_listening").isNull()) return false;
  Json::Value connect;
  connect["cmd"] = "plain_connect";
  connect["id"] = "plain";
  connect["addr"] = to_ip + ":" + std::to_string(port);
  from.Order(connect);
  const auto handed = [](const Json::Value& l) {
    return IsEvent(l, "handover") && l["id"].asString() == "plain";
  };
  return !from.Expect(handed).isNull() && !to.Expect(handed).isNull();
}

// MB/s of `bytes` from one driver's link to the other's; 0 when they broke
// or what arrived was not what was sent. Unless `hashed`, neither side draws
// or hashes bytes while the clock runs: the receiver checks a sample of each
// piece after it stops.
inline double DriverPump(DriverProcess& from, DriverProcess& to, const std::string& from_id,
                         const std::string& to_id, uint64_t bytes, bool hashed = false) {
  Json::Value recv, send;
  recv["cmd"] = "recv";
  recv["id"] = to_id;
  recv["bytes"] = static_cast<Json::UInt64>(bytes);
  recv["hash"] = hashed;
  recv["seed"] = 1;
  send = recv;
  send["cmd"] = "send";
  send["id"] = from_id;
  to.Order(recv);
  from.Order(send);
  const Json::Value sent = from.ExpectEvent("sent");
  const Json::Value got = to.ExpectEvent("received");
  const bool intact = hashed ? got["sha256"] == sent["sha256"] : got["verified"].asBool();
  return got["bytes"].asUInt64() == bytes && intact ? got["mbps"].asDouble() : 0;
}

}  // namespace corvane::bench
