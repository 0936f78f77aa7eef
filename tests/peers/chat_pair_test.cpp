#include <gtest/gtest.h>

#include "tests/peers/chat_rig.h"

namespace corvane::testing {
namespace {

// Nodes 7 and 42, each with its own manager, joined by channels over socket
// pairs.
class ChatPairTest : public ::testing::Test {
 protected:
  ChatPairTest() : a("7"), b("42") {
    a.delegate.SetNodeStatus("42", "onl");
    b.delegate.SetNodeStatus("7", "onl");
  }
  ~ChatPairTest() override {
    for (const auto& link : {link_a, link_b})
      if (link) link->Shutdown();
  }

  static std::string Current(ChatNode& node, const std::string& nid) {
    std::string status;
    Json::Value history;
    node.manager->Gui_GetChatHistory(nid, status, history);
    return status;
  }
  static Json::Value History(ChatNode& node, const std::string& nid) {
    std::string status;
    Json::Value history;
    node.manager->Gui_GetChatHistory(nid, status, history);
    return history;
  }
  bool Wait(const std::function<bool()>& condition) {
    return WaitUntil(condition, {&a.clock, &b.clock});
  }
  // Both ends take a new channel over at once.
  void Connect() {
    auto [ta, tb] = MakeTransportPair();
    ASSERT_TRUE(a.manager->Channel_HasEstablished("42", ta));
    ASSERT_TRUE(b.manager->Channel_HasEstablished("7", tb));
    link_a = ta;
    link_b = tb;
    ASSERT_TRUE(Wait([&] { return Current(a, "42") == "ready" && Current(b, "7") == "ready"; }));
  }
  // Reports of message `mid` at node `node`, in order.
  static std::vector<Json::Value> Reports(ChatNode& node, const std::string& mid) {
    std::vector<Json::Value> out;
    for (const auto& event : node.delegate.Events("message"))
      if (event.json["id"] == mid) out.push_back(event.json);
    return out;
  }

  ChatNode a;
  ChatNode b;
  IO::Transport::Ptr link_a;
  IO::Transport::Ptr link_b;
};

TEST_F(ChatPairTest, MessagesWrittenWhileDownGoOutOnceAfterEachHandshake) {
  EXPECT_FALSE(a.manager->Gui_SendMsg("42", "m1", "before any channel"));
  Connect();
  ASSERT_TRUE(Wait([&] {
    const auto reports = Reports(a, "m1");
    return reports.size() == 2 && reports[1]["st"] == "recv";
  }));
  EXPECT_FALSE(Reports(a, "m1")[0].isMember("st"));
  ASSERT_TRUE(Wait([&] { return Reports(b, "m1").size() == 1; }));
  EXPECT_EQ(Reports(b, "m1")[0]["text"], "before any channel");

  // The link breaks; a message written meanwhile stays pending.
  link_b->Shutdown();
  ASSERT_TRUE(Wait([&] { return Current(a, "42") != "ready" && Current(b, "7") != "ready"; }));
  EXPECT_FALSE(a.manager->Gui_SendMsg("42", "m2", "while down"));
  ASSERT_TRUE(Wait([&] { return Reports(a, "m2").size() == 1; }));
  EXPECT_FALSE(Reports(a, "m2")[0].isMember("st"));

  Connect();
  ASSERT_TRUE(Wait([&] { return Reports(a, "m2").size() == 2; }));
  EXPECT_EQ(Reports(a, "m2")[1]["st"], "recv");
  ASSERT_TRUE(b.manager->Gui_SendMsg("7", "sync", "round trip"));
  ASSERT_TRUE(Wait([&] { return Reports(b, "sync").size() == 2; }));
  // m1 was acknowledged: it is not written again, and m2 went out once.
  EXPECT_EQ(Reports(b, "m1").size(), 1u);
  EXPECT_EQ(Reports(b, "m2").size(), 1u);
  EXPECT_EQ(Reports(a, "m1").size(), 2u);
  EXPECT_EQ(Reports(a, "m2").size(), 2u);
  const Json::Value history = History(b, "7");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1]["id"], "m2");
}

TEST_F(ChatPairTest, NewChannelForAReadyChatReplacesTheOldOneAndStaysReady) {
  Connect();
  const auto old_a = link_a;
  a.clock.RunPending();
  const size_t reported = a.delegate.Statuses("42").size();
  Connect();
  // Node 7 took the new channel over first and shut its old, open one; node
  // 42 may have seen that old one end before its own takeover.
  EXPECT_FALSE(old_a->IsOpen());
  // Written at once, or as pending when the new handshake completes.
  a.manager->Gui_SendMsg("42", "m1", "on the new channel");
  ASSERT_TRUE(Wait([&] { return Reports(a, "m1").size() == 2; }));
  a.clock.RunPending();
  const auto statuses = a.delegate.Statuses("42");
  EXPECT_EQ(statuses.size(), reported);  // never left "ready"
  EXPECT_EQ(statuses.back(), "ready");
}

TEST_F(ChatPairTest, ReadyStatusIsReportedOnceThroughTheHandshake) {
  Connect();
  EXPECT_TRUE(Wait([&] {
    const auto statuses = a.delegate.Statuses("42");
    return statuses == std::vector<std::string>{"handshake", "ready"};
  }));
}

}  // namespace
}  // namespace corvane::testing
