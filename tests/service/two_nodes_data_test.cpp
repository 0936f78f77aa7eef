// End to end between two simulated nodes: a connection's data (1 MiB bulk
// each way, interrupt reports), the statistics the clients are sent while it
// lives, and its whole end: stop orders, end reports, the virtual device gone
// and the device free for the next connection.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"
#include "tests/service/two_nodes_reports.h"

namespace corvane {
namespace {

using testing::CentralStandIn;
using testing::CentralWorld;
using testing::ConnectRequest;
using testing::EndsOnBothNodes;
using testing::FromNode;
using testing::NextFrom;
using testing::WaitForOnlineDevice;
using testing::WorldClient;
using ms = std::chrono::milliseconds;

constexpr int kMiB = 1 << 20;

// B connects to A's device: the connection's id, from B's "connected"
// report; empty on failure.
std::string Connect(CentralWorld& world, WorldClient& b, const std::string& devid) {
  world.Central().Skip();
  const Json::Value reply = b.Call(ConnectRequest(devid), ms(60000));
  EXPECT_EQ(reply["err"].asString(), "OK") << Core::JsonCompact(reply) << world.Output(2);
  const FromNode info = NextFrom(world.Central(), "conn_info");
  EXPECT_EQ(info.nid, "2") << Core::JsonCompact(info.message);
  EXPECT_EQ(info.message["st"].asString(), "connected");
  return info.message["st"].asString() == "connected" ? info.message["cid"].asString() : "";
}

// The port of B's controller the device was enumerated on; empty on failure.
std::string EnumeratedPort(const CentralWorld& world) {
  const std::string enumerated = world.TestPort(2, "enumerated 1 60000");
  if (enumerated.rfind("enumerated ", 0) != 0 || enumerated == "enumerated timeout") return {};
  return enumerated.substr(11, enumerated.find(' ', 11) - 11);
}

// A periodic statistics record of connection `cid` (one carrying no
// "status"): where it is among the client's notifications and its kilobytes
// both ways.
struct StatsRecord {
  size_t index = 0;
  double kbytes = 0;
};

std::optional<StatsRecord> NextStats(WorldClient& client, const std::string& cid, size_t from,
                                     double more_than, ms timeout = ms(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto commands = client.Commands();
    for (size_t i = from; i < commands.size(); ++i) {
      const Json::Value& m = commands[i];
      if (m["cmd"].asString() != "connection_status" || m["id_connection"].asString() != cid ||
          m.isMember("status") || !m["stats"].isObject())
        continue;
      const double kbytes = m["stats"]["kbytes_in"].asDouble() + m["stats"]["kbytes_out"].asDouble();
      if (kbytes > more_than) return StatsRecord{i, kbytes};
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

// The sequence numbers of "reports 0 <seq>,<seq>,..."; empty when the
// answer is anything else or a report was malformed.
std::vector<long long> Sequence(const std::string& answer) {
  std::vector<long long> numbers;
  if (answer.rfind("reports 0 ", 0) != 0) return {};
  std::istringstream in(answer.substr(10));
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "bad") return {};
    numbers.push_back(std::stoll(item));
  }
  return numbers;
}

TEST(TwoNodesDataTest, BulkAndReportsByteForByteWithGrowingStatisticsThenAFullDisconnect) {
  CentralWorld::Options options;
  options.devices = {"1:plug 1-1 1 2 product=Demo"};
  CentralWorld world(options);
  START_WORLD(world);
  auto& central = world.Central();
  auto a = world.Client(1);
  auto b = world.Client(2);
  const std::string devid = WaitForOnlineDevice(*b, "1");
  ASSERT_FALSE(devid.empty()) << world.Output(2);

  const auto connected_at = std::chrono::steady_clock::now();
  const std::string cid = Connect(world, *b, devid);
  ASSERT_FALSE(cid.empty()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  const std::string port = EnumeratedPort(world);
  ASSERT_FALSE(port.empty()) << world.Output(2);

  // A first statistics record on each side before the traffic.
  std::vector<StatsRecord> before;
  for (auto* client : {a.get(), b.get()}) {
    const auto record = NextStats(*client, cid, 0, -1);
    ASSERT_TRUE(record.has_value());
    before.push_back(*record);
  }

  // 1 MiB of pseudo-random bytes out to the device's loopback and back in.
  EXPECT_EQ(world.TestPort(2, "bulk " + port + " 0x01 " + std::to_string(kMiB) + " 7 60000"),
            "bulk 0 " + std::to_string(kMiB));
  EXPECT_EQ(world.TestPort(2, "bulk " + port + " 0x81 " + std::to_string(kMiB) + " 7 60000"),
            "bulk 0 " + std::to_string(kMiB) + " match");

  // Interrupt reports arrive whole and in the device's order, none lost.
  const auto sequence = Sequence(world.TestPort(2, "reports " + port + " 32 30000"));
  ASSERT_EQ(sequence.size(), 32u);
  for (size_t i = 1; i < sequence.size(); ++i)
    EXPECT_EQ(sequence[i], sequence[i - 1] + 1) << "report " << i;

  // Both clients keep getting the connection's statistics; a later record
  // counts at least the 2 MiB that went both ways (lz4 cannot shrink them).
  WorldClient* clients[] = {a.get(), b.get()};
  for (size_t k = 0; k < 2; ++k) {
    const auto later =
        NextStats(*clients[k], cid, before[k].index + 1, before[k].kbytes + 2 * 1024 - 64);
    EXPECT_TRUE(later.has_value()) << "client of node " << k + 1;
  }

  // Disconnect: "conn_stop" to both, obeyed; "disconnected" with the
  // connection's duration from both; "deleted" to both clients; the
  // virtual device leaves B's controller.
  central.Skip();
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = cid;
  EXPECT_EQ(b->Call(disconnect)["err"].asString(), "OK");
  // (Looked for without moving the cursor: the end reports can come first.)
  std::map<std::string, std::string> stopped;  // node -> its answer
  const auto stop_deadline = std::chrono::steady_clock::now() + ms(30000);
  while (stopped.size() < 2 && std::chrono::steady_clock::now() < stop_deadline) {
    for (const auto& line : central.Lines("CONN_STOP ")) {
      std::istringstream in(line);
      std::string word, nid, stop_cid, answer;
      in >> word >> nid >> stop_cid >> answer;
      if (stop_cid == cid) stopped[nid] = answer;
    }
    std::this_thread::sleep_for(ms(20));
  }
  EXPECT_EQ(stopped, (std::map<std::string, std::string>{{"1", "OK"}, {"2", "OK"}}));
  const auto ended = EndsOnBothNodes(central, cid);
  const auto lived = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - connected_at)
                         .count();
  EXPECT_EQ(ended.size(), 2u);
  for (const auto& [nid, end] : ended) {
    // Whole seconds: the connection lived through two statistics rounds.
    EXPECT_GE(end["duration"].asInt64(), 1) << nid << ": " << Core::JsonCompact(end);
    EXPECT_LE(end["duration"].asInt64(), lived + 1) << nid;
  }
  for (auto* client : {a.get(), b.get()})
    EXPECT_TRUE(client->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
      return m["id_connection"].asString() == cid && m["status"].asString() == "deleted";
    }).isObject());
  EXPECT_EQ(world.TestPort(2, "detached " + port + " 30000"), "detached");

  // The device is free again at once: a new connection is made.
  const std::string again = Connect(world, *b, devid);
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, cid);
}

TEST(TwoNodesDataTest, ThroughTheRelayBothSidesReportTheConnectionDataFlowsAndItEnds) {
  CentralWorld::Options options;
  options.devices = {"1:plug 1-1 1 2 product=Demo"};
  options.relay = true;
  CentralWorld world(options);
  START_WORLD(world);
  auto a = world.Client(1);
  auto b = world.Client(2);
  const std::string devid = WaitForOnlineDevice(*b, "1");
  ASSERT_FALSE(devid.empty()) << world.Output(2);
  // No direct path between the nodes: only the relay in the hub joins them.
  ASSERT_TRUE(world.Partition(true));

  // Both nodes reach the relay on their own, so both report the link.
  world.Central().Skip();
  const Json::Value reply = b->Call(ConnectRequest(devid), ms(60000));
  ASSERT_EQ(reply["err"].asString(), "OK")
      << Core::JsonCompact(reply) << world.Output(2) << "\n---- A\n" << world.Output(1);
  std::set<std::string> reporters;
  std::string cid;
  for (int i = 0; i < 2; ++i) {
    const FromNode info = NextFrom(world.Central(), "conn_info");
    EXPECT_EQ(info.message["st"].asString(), "connected") << Core::JsonCompact(info.message);
    EXPECT_EQ(info.message["reason"].asString(), "OK");
    if (i == 0) cid = info.message["cid"].asString();
    EXPECT_EQ(info.message["cid"].asString(), cid);
    reporters.insert(info.nid);
  }
  EXPECT_EQ(reporters, (std::set<std::string>{"1", "2"}));
  for (auto* client : {a.get(), b.get()})
    EXPECT_TRUE(client->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
      return m["id_connection"].asString() == cid && m["status"].asString() == "shared";
    }).isObject());
  const std::string port = EnumeratedPort(world);
  ASSERT_FALSE(port.empty()) << world.Output(2);
  const std::string size = std::to_string(256 * 1024);
  EXPECT_EQ(world.TestPort(2, "bulk " + port + " 0x01 " + size + " 11 60000"), "bulk 0 " + size);
  EXPECT_EQ(world.TestPort(2, "bulk " + port + " 0x81 " + size + " 11 60000"),
            "bulk 0 " + size + " match");
  EXPECT_EQ(Sequence(world.TestPort(2, "reports " + port + " 4 30000")).size(), 4u);

  // Ending it through the relay ends both sides too.
  world.Central().Skip();
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = cid;
  EXPECT_EQ(b->Call(disconnect)["err"].asString(), "OK");
  EXPECT_EQ(EndsOnBothNodes(world.Central(), cid).size(), 2u);
  EXPECT_EQ(world.TestPort(2, "detached " + port + " 30000"), "detached");
}

}  // namespace
}  // namespace corvane
