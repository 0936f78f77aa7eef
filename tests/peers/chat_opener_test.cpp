/*
 * Follows a channel request from Gui_OpenChat to its answer, time-out or retry. The delegate keeps
 * each accepted request with its callbacks, and the tests play the answering side by calling
 * on_ack, on_response or on_error at chosen moments of the manual clock. The list of request times
 * then shows the delays. A copied request stays callable after newer ones exist, which is how late
 * and stale answers are made.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/peers/chat_rig.h"

namespace corvane::testing {
namespace {

class ChatOpenerTest : public ::testing::Test {
 protected:
  ChatOpenerTest() : node("7") { node.delegate.SetNodeStatus("42", "onl"); }

  std::vector<int64_t> RequestTimes() {
    std::vector<int64_t> out;
    for (const auto& request : node.delegate.Requests()) out.push_back(request.at_ms);
    return out;
  }
  // Needs at least one recorded request. Returning by value matters: Requests() hands out a
  // temporary vector, so a reference into it would dangle.
  ChatDelegate::Request Last() { return node.delegate.Requests().back(); }
  // Runs what the error handler posted without moving time, so retry delays count from the moment
  // of the failure.
  void Fail(const std::string& err) {
    Last().on_error(err, Json::Value());
    node.clock.RunPending();
  }
  void Open() {
    node.manager->Gui_OpenChat("42");
    node.clock.RunPending();
  }

  ChatNode node;
};

TEST_F(ChatOpenerTest, SecondOpenWhileRequestingSendsNothing) {
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  node.clock.Advance(500);
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  EXPECT_EQ(RequestTimes(), std::vector<int64_t>{0});
  EXPECT_EQ(node.delegate.Statuses("42"), std::vector<std::string>{"connecting"});
}

TEST_F(ChatOpenerTest, UnansweredRequestTimesOutAt30sAndRetries10sLater) {
  Open();
  node.clock.Advance(29999);
  EXPECT_EQ(node.delegate.Requests().size(), 1u);
  node.clock.Advance(1);
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");  // new attempt scheduled
  node.clock.Advance(10000);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 40000}));
}

TEST_F(ChatOpenerTest, AcknowledgedRequestTimesOut120sAfterTheAck) {
  Open();
  node.clock.AdvanceSeconds(20);
  Last().on_ack(Json::Value());
  node.clock.AdvanceSeconds(30);  // the 30 s time-out was replaced
  EXPECT_EQ(node.delegate.Requests().size(), 1u);
  // The clock stands at 50 s; 89999 ms more reach 139999, 1 ms before the time-out at 20 + 120 s.
  node.clock.Advance(119999 - 30000);
  EXPECT_EQ(node.delegate.Requests().size(), 1u);
  node.clock.Advance(1);           // "@timeout" at 140 s
  node.clock.AdvanceSeconds(10);   // new attempt 10 s later
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 150000}));
}

TEST_F(ChatOpenerTest, ThreeTransientFailuresEndTheCycle) {
  Open();
  node.clock.AdvanceSeconds(3);
  Fail("internal_error");
  // Runs 2 s past the request, so the second failure falls at 15 s and its retry at 25 s. The
  // third failure schedules nothing more.
  node.clock.AdvanceSeconds(12);  // request at 13 s
  Fail("some_error");
  node.clock.AdvanceSeconds(10);  // request at 25 s
  Fail("other_error");
  node.clock.AdvanceSeconds(600);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 13000, 25000}));
  EXPECT_EQ(node.delegate.LastStatus("42"), "idle");
  // A client opens it again: a new cycle.
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  EXPECT_EQ(node.delegate.Requests().size(), 4u);
}

// Six failures in a row are twice what ends a cycle for other errors, so "max_limit" does not use
// up the attempts. Each failure comes right at its request, which puts the next one exactly 30 s
// on.
TEST_F(ChatOpenerTest, MaxLimitRetriesEvery30sWithoutEnd) {
  Open();
  for (int i = 0; i < 6; ++i) {
    Fail("max_limit");
    node.clock.AdvanceSeconds(30);
  }
  EXPECT_EQ(RequestTimes(),
            (std::vector<int64_t>{0, 30000, 60000, 90000, 120000, 150000, 180000}));
}

TEST_F(ChatOpenerTest, NodeThatCannotChatIsNotAskedAgainUntilItLeaves) {
  Open();
  Fail("node_cant_chat");
  EXPECT_EQ(node.delegate.LastStatus("42"), "cant_chat");
  EXPECT_FALSE(node.manager->Gui_OpenChat("42"));
  node.clock.AdvanceSeconds(120);
  EXPECT_EQ(node.delegate.Requests().size(), 1u);
  EXPECT_EQ(node.delegate.LastStatus("42"), "cant_chat");

  // Going offline clears the refusal. Coming back gives "idle", not "connecting", and opening by
  // hand works again.
  node.manager->Session_NodeChangedStatus("42", "off");
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "offline");
  node.manager->Session_NodeChangedStatus("42", "onl");
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "idle");
  EXPECT_TRUE(node.manager->Gui_OpenChat("42"));
  EXPECT_EQ(node.delegate.Requests().size(), 2u);
}

TEST_F(ChatOpenerTest, CantChatEndsWithTheNextLaunch) {
  Open();
  Fail("node_cant_chat");
  // A second Launch, without Terminate, is enough to lift "cant_chat": the check at 1 s schedules
  // a request that goes out at 16 s.
  node.manager->Launch(&node.delegate);
  node.clock.AdvanceSeconds(1);  // the check re-derives the status
  node.clock.AdvanceSeconds(15);
  EXPECT_EQ(node.delegate.Requests().size(), 2u);
}

TEST_F(ChatOpenerTest, NodeOfflineTakesTheSessionsWordAndChecksIn5s) {
  Open();
  // Set before the error arrives, since the status shown afterwards follows the delegate's word
  // for the node.
  node.delegate.SetNodeStatus("42", "off");
  node.clock.AdvanceSeconds(2);
  Fail("node_offline");
  EXPECT_EQ(node.delegate.LastStatus("42"), "offline");
  const auto due = node.clock.DueTimes();
  // The failure comes at 2 s, so its check is due at 7 s. Other timers may be waiting too, so the
  // time is searched for instead of comparing the whole list.
  EXPECT_NE(std::find(due.begin(), due.end(), 7000), due.end());
  // The node model's reports: off, then back online; the check 2 s after the
  // last one starts a request 15 s later.
  node.manager->Session_NodeChangedStatus("42", "off");
  node.delegate.SetNodeStatus("42", "onl");
  node.manager->Session_NodeChangedStatus("42", "onl");
  node.clock.AdvanceSeconds(17);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 19000}));
}

TEST_F(ChatOpenerTest, StaleOkIsIgnoredAndTheNewerTimeOutRuns) {
  Open();
  const auto first = Last();
  node.clock.AdvanceSeconds(30);  // time-out, new attempt at 40 s
  node.clock.AdvanceSeconds(10);
  ASSERT_EQ(node.delegate.Requests().size(), 2u);
  first.on_response(Json::Value());
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  // The newer request times out at 40 + 30 = 70 s and is retried at 80 s. Had the stale answer
  // ended this attempt, that retry would be missing.
  node.clock.AdvanceSeconds(30);  // the newer request's own time-out
  node.clock.AdvanceSeconds(10);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 40000, 80000}));
}

TEST_F(ChatOpenerTest, LateErrorAfterTheTimeOutOnlyAddsACheck) {
  Open();
  const auto first = Last();
  node.clock.AdvanceSeconds(30);  // "@timeout": new attempt at 40 s
  node.clock.AdvanceSeconds(2);
  // Counting timers shows that the late error starts no retry of its own beside the one due at 40
  // s.
  const size_t due_before = node.clock.DueTimes().size();
  first.on_error("internal_error", Json::Value());
  first.on_ack(Json::Value());
  EXPECT_EQ(node.clock.DueTimes().size(), due_before + 1);  // only the check
  node.clock.AdvanceSeconds(8);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 40000}));
}

TEST_F(ChatOpenerTest, OkWithoutAChannelStartsANewAttemptAfterTheCheck) {
  Open();
  node.clock.AdvanceSeconds(1);
  Last().on_response(Json::Value());
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "idle");
  node.clock.AdvanceSeconds(10);  // check at 11 s: no channel, chat wanted
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  node.clock.AdvanceSeconds(15);
  EXPECT_EQ(RequestTimes(), (std::vector<int64_t>{0, 26000}));
}

TEST_F(ChatOpenerTest, RefusedRequestFailsAndStartsNoCycleByItself) {
  node.delegate.SetAcceptRequests(false);
  EXPECT_FALSE(node.manager->Gui_OpenChat("42"));
  node.clock.RunPending();
  // The delegate records the event before it refuses, so the attempt counts here though Requests()
  // stays empty.
  EXPECT_EQ(node.delegate.Events("request").size(), 1u);
  const auto due = node.clock.DueTimes();
  EXPECT_EQ(due, std::vector<int64_t>{10000});  // the check only
  node.clock.AdvanceSeconds(300);
  EXPECT_EQ(node.delegate.Events("request").size(), 1u);
  std::string status;
  Json::Value history;
  ASSERT_TRUE(node.manager->Gui_GetChatHistory("42", status, history));
  EXPECT_EQ(status, "idle");
}

TEST_F(ChatOpenerTest, OpenOnAChatThatIsNotIdleOnlyChecks) {
  node.delegate.SetNodeStatus("42", "off");
  // No chat exists yet, so this report is ignored. The message creates the chat, and the same
  // report is then repeated to make it "offline".
  node.manager->Session_NodeChangedStatus("42", "off");
  ASSERT_FALSE(node.manager->Gui_SendMsg("42", "m1", "hi"));
  node.manager->Session_NodeChangedStatus("42", "off");
  node.clock.RunPending();
  ASSERT_EQ(node.delegate.LastStatus("42"), "offline");
  EXPECT_FALSE(node.manager->Gui_OpenChat("42"));
  node.clock.AdvanceSeconds(60);
  EXPECT_TRUE(node.delegate.Events("request").empty());
}

TEST_F(ChatOpenerTest, TerminateMakesEveryAnswerStale) {
  Open();
  const auto request = Last();
  node.manager->Terminate();
  node.manager->Launch(&node.delegate);
  request.on_response(Json::Value());
  // Taken as current, this error would set "cant_chat"; the relaunched manager has to drop it.
  request.on_error("node_cant_chat", Json::Value());
  node.clock.RunPending();
  EXPECT_NE(node.delegate.LastStatus("42"), "cant_chat");
}

}  // namespace
}  // namespace corvane::testing
