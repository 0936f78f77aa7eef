#pragma once

// A corvane-link-driver inside a namespace of testing/net, for benchmarks
// run under `testing/net/pair run` or `world run`.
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
  static std::vector<std::string> Command(const char* namespace_variable, const std::string& node,
                                          const std::string& identity,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec",
                                     std::getenv(namespace_variable), CORVANE_LINK_DRIVER,
                                     "--node", node, "--identity", identity};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  DriverProcess(const char* namespace_variable, const std::string& node,
                const std::string& identity, const std::vector<std::string>& extra = {})
      : process(Command(namespace_variable, node, identity, extra)) {}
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

// MB/s of `bytes` from one driver's link to the other's; 0 when they broke.
inline double DriverPump(DriverProcess& from, DriverProcess& to, const std::string& from_id,
                         const std::string& to_id, uint64_t bytes) {
  Json::Value recv, send;
  recv["cmd"] = "recv";
  recv["id"] = to_id;
  recv["bytes"] = static_cast<Json::UInt64>(bytes);
  send = recv;
  send["cmd"] = "send";
  send["id"] = from_id;
  send["seed"] = 1;
  to.Order(recv);
  from.Order(send);
  from.ExpectEvent("sent");
  const Json::Value got = to.ExpectEvent("received");
  return got["bytes"].asUInt64() == bytes ? got["mbps"].asDouble() : 0;
}

}  // namespace corvane::bench
