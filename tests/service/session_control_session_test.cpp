// Control clients of a session logged in at the stand-in central server:
// their commands reach the real server link, and the multi-connection lists
// they are told about.

#include <gtest/gtest.h>

#include <string>

#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionControlTest = SessionFixture;

Json::Value Parse(const std::string& text) {
  Json::Value out;
  EXPECT_TRUE(Core::ParseJson(text, out)) << text;
  return out;
}

TEST_F(SessionControlTest, TwoClientsWithOneTagEachGetTheirOwnAnswer) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  LoggedIn(central);
  TestClient first, second;
  ASSERT_TRUE(first.Attach(*session_));
  ASSERT_TRUE(second.Attach(*session_));
  const Json::Value lists = first.WaitForCmd("multiconn_bwlist");
  EXPECT_EQ(Core::JsonCompact(lists["multiconn"]), R"({"allow":[],"deny":[]})");

  const Json::Value a = first.Call(Parse(R"({"cmd": "node_set_name", "tag": "7", "nid": "42", "name": "a"})"));
  const Json::Value b = second.Call(Parse(R"({"cmd": "invite_del", "tag": "7", "invid": "9"})"));
  EXPECT_EQ(Core::JsonCompact(a), R"({"cmd":"node_set_name","err":"OK","tag":"7"})");
  EXPECT_EQ(Core::JsonCompact(b), R"({"cmd":"invite_del","err":"OK","tag":"7"})");
  const Json::Value forwarded = central.NextMessage("node_set_name");
  EXPECT_EQ(forwarded["tag"].asString().rfind("master-", 0), 0u) << forwarded["tag"].asString();
  EXPECT_EQ(forwarded["name"].asString(), "a");
  EXPECT_TRUE(central.QuietFor("BAD", ms(200)));

  // This node's own id as the serial port's node.
  const Json::Value own = first.Call(
      Parse(R"({"cmd": "set_comport_name", "nid": "42", "devid": "COM/ttyS0", "name": "COM1"})"));
  EXPECT_EQ(own["err"].asString(), "bad_node");
}

TEST_F(SessionControlTest, MulticonnListsReachEveryClientAndAreEmptiedAgain) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  LoggedIn(central);
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  ASSERT_FALSE(client.WaitForCmd("multiconn_bwlist").isNull());
  const size_t before = client.Size();
  session_->GetWorkLoop()->PerformSync([&] {
    session_->SetMulticonnBwlist(Parse(R"({"allow": [{"vid": 1133, "note": "x"}]})"));
  });
  const Json::Value changed = client.WaitFor(
      [](const Json::Value& m) { return m["cmd"].asString() == "multiconn_bwlist"; }, before);
  EXPECT_EQ(Core::JsonCompact(changed["multiconn"]), R"({"allow":[{"note":"x","vid":1133}],"deny":[]})");
  // The server's "multiconn" changes nothing.
  Json::Value multiconn = Parse(R"({"cmd": "multiconn", "tag": "m1", "multiconn": {"allow": []}})");
  central.Send(multiconn);
  // Commands run in order: once the ping is answered, "multiconn" has run.
  central.Send(Parse(R"({"cmd": "ping", "tag": "p1"})"));
  ASSERT_FALSE(central.NextAnswer("p1").isNull());
  Json::Value out;
  session_->GetWorkLoop()->PerformSync([&] { session_->ControlWantsMulticonnBwlist(out); });
  EXPECT_EQ(Core::JsonCompact(out), R"({"allow":[{"note":"x","vid":1133}],"deny":[]})");
  session_->GetWorkLoop()->PerformSync([&] { session_->ResetBwlist(); });
  TestClient later;
  ASSERT_TRUE(later.Attach(*session_));
  EXPECT_EQ(Core::JsonCompact(later.WaitForCmd("multiconn_bwlist")["multiconn"]),
            R"({"allow":[],"deny":[]})");
}

}  // namespace
}  // namespace corvane::testing
