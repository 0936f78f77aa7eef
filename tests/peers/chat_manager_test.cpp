/*
 * Checks the status derivation as a plain function, then drives a whole manager with a hand-moved
 * clock and a recording delegate. The fixture presets peer "42" as "onl"; a test acts on the
 * manager, moves the clock and reads back the recorded events and requests. Status and message
 * reports are posted, so they show up only after RunPending or Advance. No test here waits on real
 * time, which is why delays can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "peers/chat_status.h"
#include "tests/peers/chat_rig.h"

namespace corvane::testing {
namespace {

// Pins which input wins when several apply. Channel 2 with an open chat gives "ready" even for
// "off" or "del". Channel 3 gives "wrong_proto" at opener 4 too, so it outranks the opener value
// that yields "cant_chat" at channel 0.
TEST(ChatStatus, DerivesTheWordFromChannelNodeAndOpener) {
  struct Case {
    bool open;
    int channel;
    const char* node;
    int opener;
    const char* old_status;
    const char* expected;  // nullptr: the old word stays
  } cases[] = {
      {true, 2, "del", 0, "idle", "ready"},
      {true, 2, "off", 1, "idle", "ready"},
      {false, 2, "onl", 0, "ready", "idle"},
      {true, 1, "onl", 1, "idle", "connecting"},
      {true, 1, "onl", 5, "ready", "connecting"},
      {true, 1, "onl", 0, "idle", "handshake"},
      {true, 1, "onl", 2, "ready", nullptr},
      {true, 3, "onl", 0, "handshake", "wrong_proto"},
      {false, 0, "onl", 4, "idle", "cant_chat"},
      {true, 3, "onl", 4, "idle", "wrong_proto"},
      {false, 0, "onl", 3, "connecting", "idle"},
      {false, 0, "onl", 2, "idle", "idle"},
      {false, 1, "off", 1, "ready", "offline"},
      {false, 0, "del", 0, "idle", "deleted"},
      {false, 0, "", 0, "idle", "deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.open << " " << c.channel << " " << c.node << " "
                                    << c.opener << " " << c.old_status);
    const auto word = chat::DeriveChatStatus(c.open, c.channel, c.node, c.opener, c.old_status);
    if (c.expected) {
      // ASSERT leaves the test here, so the dereference below can't touch an empty optional.
      ASSERT_TRUE(word.has_value());
      EXPECT_EQ(*word, c.expected);
    } else {
      EXPECT_FALSE(word.has_value());
    }
  }
}

class ChatManagerTest : public ::testing::Test {
 protected:
  // Without this entry the delegate would answer an empty status for 42, which the table above
  // maps to "deleted".
  ChatManagerTest() : node("7") { node.delegate.SetNodeStatus("42", "onl"); }
  std::vector<int64_t> RequestTimes() {
    std::vector<int64_t> out;
    for (const auto& request : node.delegate.Requests()) out.push_back(request.at_ms);
    return out;
  }
  ChatNode node;
};

TEST_F(ChatManagerTest, FirstMessageMakesTheChatAndAsksForAChannelAfterTheCheck) {
  // False does not mean refused: the message is stored and reported, but no channel could carry it
  // yet.
  EXPECT_FALSE(node.manager->Gui_SendMsg("42", "m1", "hello"));
  node.clock.RunPending();
  const auto messages = node.delegate.Events("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json["id"], "m1");
  EXPECT_EQ(messages[0].json["text"], "hello");
  EXPECT_TRUE(messages[0].json["mine"].asBool());
  EXPECT_EQ(messages[0].json["time"].asInt64(), ManualClock::kEpoch);
  EXPECT_FALSE(messages[0].json.isMember("st"));

  // Stopping 1 ms short of each deadline shows that nothing comes early: 1999 + 1 = 2000 ms for
  // the check, then 14999 + 1 more make 17000 ms for the request.
  node.clock.Advance(1999);
  EXPECT_TRUE(node.delegate.Requests().empty());
  node.clock.Advance(1);  // the check at 2 s schedules the request 15 s later
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  node.clock.Advance(14999);
  EXPECT_TRUE(node.delegate.Requests().empty());
  node.clock.Advance(1);
  EXPECT_EQ(RequestTimes(), std::vector<int64_t>{17000});
  EXPECT_EQ(node.delegate.Requests()[0].request["cmd"], "chat_open");
  EXPECT_EQ(node.delegate.Requests()[0].request["nid"], "42");

  std::string status;
  Json::Value history;
  ASSERT_TRUE(node.manager->Gui_GetChatHistory("42", status, history));
  EXPECT_EQ(status, "connecting");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "m1");
}

TEST_F(ChatManagerTest, RefusesBadClientMessages) {
  ASSERT_FALSE(node.manager->Gui_SendMsg("42", "m1", "first"));
  struct Case {
    const char* name;
    std::string mid;
    std::string text;
  } cases[] = {
      {"empty id", "", "text"},
      {"repeated id", "m1", "again"},
      {"text over 64 KiB", "m2", std::string(64 * 1024 + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid message without a channel also returns false, so the result can't show a refusal.
    // The single event and the one-entry history below do.
    EXPECT_FALSE(node.manager->Gui_SendMsg("42", c.mid, c.text));
  }
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.Events("message").size(), 1u);
  std::string status;
  Json::Value history;
  ASSERT_TRUE(node.manager->Gui_GetChatHistory("42", status, history));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["text"], "first");
  // A text of exactly 64 KiB is fine.
  EXPECT_FALSE(node.manager->Gui_SendMsg("42", "m3", std::string(64 * 1024, 'y')));
  ASSERT_TRUE(node.manager->Gui_GetChatHistory("42", status, history));
  EXPECT_EQ(history.size(), 2u);
}

TEST_F(ChatManagerTest, NodeWithoutChatHasNoHistoryAndIgnoresReports) {
  std::string status;
  Json::Value history;
  EXPECT_FALSE(node.manager->Gui_GetChatHistory("42", status, history));
  node.manager->Session_NodeChangedStatus("42", "off");
  EXPECT_FALSE(node.manager->Gui_OnMsgAck("42", "m1", "seen"));
  node.clock.AdvanceSeconds(60);
  EXPECT_TRUE(node.delegate.Events().empty());
  EXPECT_FALSE(node.manager->Gui_GetChatHistory("42", status, history));
}

TEST_F(ChatManagerTest, LaunchAfterLoginResendsHistoriesAndChecksASecondLater) {
  ASSERT_FALSE(node.manager->Gui_SendMsg("42", "m1", "hello"));
  node.manager->Terminate();
  node.clock.AdvanceSeconds(100);  // nothing runs without a delegate
  EXPECT_TRUE(node.delegate.Requests().empty());
  // Drops the events of the first run. Preset node statuses stay, so the relaunched manager still
  // finds 42 online.
  node.delegate.Clear();

  node.manager->Launch(&node.delegate);
  const auto histories = node.delegate.Events("history");
  ASSERT_EQ(histories.size(), 1u);  // reported at once, not posted
  EXPECT_EQ(histories[0].nid, "42");
  ASSERT_EQ(histories[0].json.size(), 1u);
  EXPECT_EQ(histories[0].json[0]["id"], "m1");
  // The check 1 s later finds the pending message: a request 15 s after it.
  node.clock.AdvanceSeconds(1);
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  node.clock.AdvanceSeconds(15);
  // Relaunch at 100 s, check at 101 s, request 15 s later at 116 s.
  EXPECT_EQ(RequestTimes(), std::vector<int64_t>{116000});
}

TEST_F(ChatManagerTest, ChecksWaitForValidSessionData) {
  node.delegate.SetDataValid(false);
  ASSERT_FALSE(node.manager->Gui_SendMsg("42", "m1", "hello"));
  node.clock.AdvanceSeconds(30);  // re-armed every 5 s
  EXPECT_TRUE(node.delegate.Requests().empty());
  node.delegate.SetDataValid(true);
  // The report brings a check of its own; 40 s then covers that check and the 15 s delay before
  // the request.
  node.manager->Session_NodeChangedStatus("42", "onl");
  node.clock.AdvanceSeconds(40);
  EXPECT_FALSE(node.delegate.Requests().empty());
}

TEST_F(ChatManagerTest, NodeLeavingKeepsARunningRequestButShowsOffline) {
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  // Only the report says "off". The delegate would still answer "onl", so the shown status comes
  // from the report.
  node.manager->Session_NodeChangedStatus("42", "off");
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "offline");
  // The request is still under way: a second open sends nothing.
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  EXPECT_EQ(node.delegate.Requests().size(), 1u);
}

TEST_F(ChatManagerTest, UnknownNodeGetsNoRequestFromChecks) {
  // The delegate has no entry for 99 and answers an empty status. The chat and its pending message
  // exist, yet the checks ask for no channel.
  ASSERT_FALSE(node.manager->Gui_SendMsg("99", "m1", "hello"));
  node.clock.AdvanceSeconds(60);
  EXPECT_TRUE(node.delegate.Requests().empty());
}

}  // namespace
}  // namespace corvane::testing
