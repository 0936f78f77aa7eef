// End to end between two simulated nodes: B attaches the device plugged on A
// through the central stand-in's brokering, drives it through its own stand-in
// controller, and lets it go again.
#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"
#include "tests/service/two_nodes_helpers.h"
#include "tests/service/two_nodes_reports.h"

namespace corvane {
namespace {

using testing::CentralWorld;
using testing::ConnectRequest;
using testing::EndsOnBothNodes;
using testing::WaitForOnlineDevice;
using testing::PatternHex;
using ms = std::chrono::milliseconds;

TEST(TwoNodesConnectTest, BAttachesAsDeviceUsesItAndDisconnects) {
  CentralWorld::Options options;
  options.devices = {"1:plug 1-1 1 2 product=Demo"};
  CentralWorld world(options);
  START_WORLD(world);
  auto& central = world.Central();
  auto a = world.Client(1);
  auto b = world.Client(2);
  const std::string devid = WaitForOnlineDevice(*b, "1");
  ASSERT_FALSE(devid.empty()) << world.Output(2);

  central.Skip();
  const Json::Value connect = ConnectRequest(devid);
  const Json::Value reply = b->Call(connect, ms(60000));
  ASSERT_EQ(reply["err"].asString(), "OK") << Core::JsonCompact(reply) << world.Output(2) << "\n---- A\n" << world.Output(1);
  // One "connected" report, from the connecting side (B).
  const Json::Value info = central.NextMessage("conn_info");
  EXPECT_EQ(info["st"].asString(), "connected") << Core::JsonCompact(info);
  EXPECT_EQ(info["reason"].asString(), "OK");
  const std::string cid = info["cid"].asString();

  // B's controller enumerates the device; it answers as the device does.
  const std::string enumerated = world.TestPort(2, "enumerated 1 30000");
  ASSERT_EQ(enumerated.rfind("enumerated ", 0), 0u);
  ASSERT_NE(enumerated, "enumerated timeout") << world.Output(2);
  const std::string port = enumerated.substr(11, enumerated.find(' ', 11) - 11);
  EXPECT_EQ(
      world.TestPort(2, "urb " + port + " 2 0 0x40 1 0 0 0 " + PatternHex(40, 3) + " 30000"),
      "urb 0 40 -");
  EXPECT_EQ(world.TestPort(2, "urb " + port + " 2 0 0xc0 1 0 0 40 - 30000"),
            "urb 0 40 " + PatternHex(40, 3));
  const std::string block = PatternHex(1 << 16, 9);
  EXPECT_EQ(world.TestPort(2, "urb " + port + " 3 0x01 0 0 0 0 0 " + block + " 30000"),
            "urb 0 65536 -");
  EXPECT_EQ(world.TestPort(2, "urb " + port + " 3 0x81 0 0 0 0 65536 - 30000"),
            "urb 0 65536 " + block);

  // Both clients hear of the connection's traffic.
  for (auto* client : {a.get(), b.get()}) {
    const Json::Value status = client->WaitFor("connection_status", ms(30000),
                                               [&](const Json::Value& m) {
                                                 return m["id_connection"].asString() == cid &&
                                                        m["stats"].isObject();
                                               });
    EXPECT_TRUE(status.isObject());
  }

  // Disconnect: stop to both, "disconnected" from both (a node whose link
  // ended first also answers the stop "aborted"), "deleted" to the clients;
  // the device can be attached again at once.
  central.Skip();
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = cid;
  EXPECT_EQ(b->Call(disconnect)["err"].asString(), "OK");
  EXPECT_EQ(EndsOnBothNodes(central, cid).size(), 2u);
  for (auto* client : {a.get(), b.get()})
    EXPECT_TRUE(client->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
      return m["id_connection"].asString() == cid && m["status"].asString() == "deleted";
    }).isObject());
  EXPECT_EQ(b->Call(connect, ms(60000))["err"].asString(), "OK");
}

TEST(TwoNodesConnectTest, AChatOpensAChannelAndCarriesAMessageAndItsSeen) {
  CentralWorld world({});
  START_WORLD(world);
  auto a = world.Client(1);
  auto b = world.Client(2);
  auto& central = world.Central();
  central.Skip();
  Json::Value open;
  open["cmd"] = "chat_open";
  open["nid"] = "2";
  EXPECT_EQ(a->Call(open, ms(20000))["err"].asString(), "OK");
  // The connecting side (A) reports the channel; both chats get ready. Without
  // the channel every later wait would run to its end too.
  const Json::Value info = central.NextMessage("chan_info", ms(30000));
  ASSERT_TRUE(info.isObject()) << "no chan_info within 30 s\n"
                               << world.Output(1) << "\n---- B\n" << world.Output(2);
  ASSERT_EQ(info["st"].asString(), "connected");
  for (auto* client : {a.get(), b.get()})
    ASSERT_TRUE(client->WaitFor("chat_status", ms(30000), [](const Json::Value& m) {
      return m["status"].asString() == "ready";
    }).isObject()) << "no ready chat within 30 s";
  Json::Value message;
  message["cmd"] = "chat_msg";
  message["nid"] = "2";
  message["mid"] = "m-1";
  message["text"] = "hello B";
  a->Call(message, ms(2000));
  const Json::Value got = b->WaitFor("chat_msg", ms(30000));
  EXPECT_EQ(got["nid"].asString(), "1");
  EXPECT_EQ(got["msg"]["text"].asString(), "hello B");
  Json::Value seen;
  seen["cmd"] = "chat_ack";
  seen["nid"] = "1";
  seen["mid"] = "m-1";
  seen["status"] = "seen";
  b->Call(seen, ms(2000));
  EXPECT_TRUE(a->WaitFor("chat_msg", ms(30000), [](const Json::Value& m) {
    return m["msg"]["id"].asString() == "m-1" && m["msg"]["st"].asString() == "seen";
  }).isObject());
}

}  // namespace
}  // namespace corvane
