// A keep-device connection between two simulated nodes survives the loss of
// its link: B drives a numbered bulk stream through the device on A, the
// link is cut under it (its socket killed, or every packet between the nodes
// dropped for a while), the central stand-in brokers a new channel, both
// transports replay, and the stream goes on with nothing lost, doubled or
// reordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "tests/service/two_nodes_helpers.h"

namespace corvane {
namespace {

using testing::CentralWorld;
using testing::ConnectRequest;
using testing::WaitForOnlineDevice;
using testing::WorldClient;
using ms = std::chrono::milliseconds;

constexpr const char* kDevice = "1:plug 1-1 1 2 product=Demo";
// Long enough for a URB to wait out a 20 s drop and the reconnection after.
constexpr const char* kUrbMs = "180000";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The count of a "stream <state> <count> <reason>" answer.
unsigned long Completed(const std::string& answer) {
  const auto words = Words(answer);
  return words.size() >= 3 ? std::stoul(words[2]) : 0;
}

// The node's messages that the central stand-in printed (RECV lines).
std::vector<Json::Value> Received(testing::CentralStandIn& central) {
  std::vector<Json::Value> messages;
  for (const auto& line : central.Lines("RECV ")) {
    Json::Value message;
    if (Core::ParseJson(line.substr(line.find('{')), message)) messages.push_back(message);
  }
  return messages;
}

// "RECONNECT ask|answer <cid> <nid> <ms> [word]" lines of the connection.
struct ReconnectEvent {
  std::string what, nid, word;
  double ms = 0;
};
std::vector<ReconnectEvent> ReconnectEvents(testing::CentralStandIn& central,
                                            const std::string& cid) {
  std::vector<ReconnectEvent> events;
  for (const auto& line : central.Lines("RECONNECT ")) {
    const auto w = Words(line);
    if (w.size() < 5 || w[2] != cid) continue;
    events.push_back({w[1], w[3], w.size() > 5 ? w[5] : "", std::stod(w[4])});
  }
  return events;
}

// The statuses the client was told of the connection, in order, from its
// `from`-th notification on.
std::vector<std::string> Statuses(WorldClient& client, const std::string& cid, size_t from) {
  std::vector<std::string> statuses;
  const auto commands = client.Commands();
  for (size_t i = from; i < commands.size(); ++i)
    if (commands[i]["cmd"].asString() == "connection_status" &&
        commands[i]["id_connection"].asString() == cid && commands[i].isMember("status"))
      statuses.push_back(commands[i]["status"].asString());
  return statuses;
}

struct Case {
  const char* name;
  bool partition;   // every packet between the nodes dropped for 20 s, else ss -K
  const char* key;  // the key the new channel brings; "" keeps the old one
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TwoNodesKeepdevTest : public ::testing::TestWithParam<Case> {};

TEST_P(TwoNodesKeepdevTest, AStreamGoesOnAfterTheCutWithEveryMessageOnceAndInOrder) {
  const Case& c = GetParam();
  CentralWorld::Options options;
  options.devices = {kDevice};
  options.config = {"tilousb_log_level=2"};
  CentralWorld world(options);
  START_WORLD(world);
  auto& central = world.Central();
  auto a = world.Client(1);
  auto b = world.Client(2);
  const std::string devid = WaitForOnlineDevice(*b, "1");
  ASSERT_FALSE(devid.empty()) << world.Output(2);

  central.Skip();
  Json::Value connect = ConnectRequest(devid);
  connect["keepdev"] = true;
  const Json::Value reply = b->Call(connect, ms(60000));
  ASSERT_EQ(reply["err"].asString(), "OK") << Core::JsonCompact(reply) << world.Output(2);
  const Json::Value info = central.NextMessage("conn_info", ms(30000));
  ASSERT_EQ(info["st"].asString(), "connected") << Core::JsonCompact(info);
  const std::string cid = info["cid"].asString();

  const std::string enumerated = world.TestPort(2, "enumerated 1 30000");
  ASSERT_EQ(enumerated.rfind("enumerated ", 0), 0u);
  ASSERT_NE(enumerated, "enumerated timeout") << world.Output(2);
  const std::string port = Words(enumerated).at(1);

  ASSERT_EQ(world.TestPort(1, "devlog on"), "devlog on");
  ASSERT_EQ(world.TestPort(2, "stream start " + port + " 1024 4 " + kUrbMs), "stream started");
  const std::string flowing = world.TestPort(2, "stream wait 100 60000");
  ASSERT_EQ(flowing.rfind("stream running ", 0), 0u) << flowing;
  ASSERT_TRUE(central.Do("conn " + cid + " {\"key\": \"" + c.key + "\"}"));

  const size_t a_from = a->Commands().size(), b_from = b->Commands().size();
  const size_t logged[] = {world.Output(1).size(), world.Output(2).size()};
  central.Skip();
  if (c.partition) {
    // A channel that cannot be made fails after a while, as the server's do.
    ASSERT_TRUE(central.Set("chan_seconds", "4"));
    ASSERT_TRUE(world.Partition(true));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ASSERT_TRUE(world.Partition(false));
  } else {
    ASSERT_TRUE(world.Cut(2, "dst " + world.At(1).ip));
  }
  const unsigned long at_cut = Completed(world.TestPort(2, "stream status"));

  // The stream goes on well past what had come back before the cut.
  const std::string resumed =
      world.TestPort(2, "stream wait " + std::to_string(at_cut + 300) + " 180000", ms(200000));
  EXPECT_EQ(resumed.rfind("stream running ", 0), 0u)
      << resumed << "\n---- B\n" << world.Output(2) << "\n---- A\n" << world.Output(1);
  const std::string stopped = world.TestPort(2, std::string("stream stop ") + kUrbMs, ms(200000));
  ASSERT_EQ(Words(stopped).size(), 4u) << stopped;
  EXPECT_EQ(Words(stopped)[1], "stopped") << stopped;
  EXPECT_EQ(Words(stopped)[3], "-") << stopped;
  const unsigned long sent = Completed(stopped);
  EXPECT_GT(sent, at_cut + 300);
  // The device took every message exactly once, in number order.
  EXPECT_EQ(world.TestPort(1, "devlog"),
            "devlog " + std::to_string(sent) + " 1-" + std::to_string(sent));

  // One channel carried the reconnection. A node asks for it unless the
  // other's ask brought the new link before its own was made; through a
  // partition both wait, so both ask.
  const auto events = ReconnectEvents(central, cid);
  std::set<std::string> asked;
  for (const auto& e : events)
    if (e.what == "ask") asked.insert(e.nid);
  EXPECT_FALSE(asked.empty());
  for (const auto& nid : asked) EXPECT_TRUE(nid == "1" || nid == "2") << nid;
  if (c.partition) {
    EXPECT_EQ(asked, (std::set<std::string>{"1", "2"}));
  }
  int channels = 0;
  for (const auto& m : Received(central)) {
    if (m["cmd"].asString() == "chan_info" && m["st"].asString() == "connected") ++channels;
    EXPECT_FALSE(m["cmd"].asString() == "conn_info" && m["cid"].asString() == cid &&
                 m["st"].asString() == "disconnected")
        << Core::JsonCompact(m);
  }
  EXPECT_EQ(channels, 1) << "---- B after the cut\n"
                         << world.Output(2).substr(logged[1]) << "\n---- A after the cut\n"
                         << world.Output(1).substr(logged[0]);
  // A refused attempt is made again 3 s after its refusal, and the last
  // answer of each node is OK.
  std::map<std::string, const ReconnectEvent*> refused, last;
  int refusals = 0;
  for (const auto& e : events) {
    if (e.what == "ask" && refused[e.nid]) {
      const double gap = e.ms - refused[e.nid]->ms;
      EXPECT_GE(gap, 2900) << e.nid;
      EXPECT_LE(gap, 8000) << e.nid;  // generous: a loaded machine
      refused[e.nid] = nullptr;
    }
    if (e.what == "answer") {
      last[e.nid] = &e;
      if (e.word != "OK") {
        refused[e.nid] = &e;
        ++refusals;
      }
    }
  }
  for (const auto& nid : asked) {
    ASSERT_TRUE(last[nid]) << nid;
    EXPECT_EQ(last[nid]->word, "OK") << nid;
  }
  if (c.partition) {
    EXPECT_GT(refusals, 0);
  }

  // A new link without a key keeps the cipher on with the key held, on
  // both sides (the engine's warnings are in the nodes' logs).
  for (size_t k : {1, 2}) {
    const std::string after = world.Output(k).substr(logged[k - 1]);
    EXPECT_EQ(after.find("keeping encryption on") != std::string::npos, *c.key == '\0') << k;
  }

  // The clients of a node that asked saw the connection wait and come back;
  // no client saw it go.
  for (auto* client : {a.get(), b.get()}) {
    const bool of_a = client == a.get();
    const size_t from = of_a ? a_from : b_from;
    const auto statuses = Statuses(*client, cid, from);
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "deleted"), statuses.end());
    if (!asked.count(of_a ? "1" : "2")) continue;
    EXPECT_TRUE(client->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
      return m["id_connection"].asString() == cid && m["status"].asString() == "shared";
    }, from).isObject());
    const auto waited = Statuses(*client, cid, from);
    const auto reconnecting = std::find(waited.begin(), waited.end(), "reconnecting");
    EXPECT_NE(reconnecting, waited.end());
    EXPECT_NE(std::find(reconnecting, waited.end(), "shared"), waited.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TwoNodesKeepdevTest,
    ::testing::Values(Case{"KilledSocketNewKey", false, "bmV3IGtleSBvZiB0aGUgbmV3IGNoYW5uZWwgMDAwMDA="},
                      Case{"KilledSocketSameKey", false, ""},
                      Case{"DropFor20sSameKey", true, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
