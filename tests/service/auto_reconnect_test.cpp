// The deferred-reconnection loop against a scripted server: the back-off and
// forget rules, the deferral of unreachable nodes, the bounded waits.

#include "service/auto_reconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "tests/service/service_fixture.h"
#include "tests/support/eventually.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The work loop's timers count whole milliseconds of the steady clock: a
// delay measured here in finer steps may come out short by up to one.
constexpr auto kTick = 1ms;

// Plays the session and the server: each request takes the next scripted
// answer ("ok", "ack", "ack:<word>", "<word>", "silent", "ack+silent"),
// delivered on a loop of its own as the server link would.
class ScriptedSession : public AutoReconnect::Delegate {
 public:
  // A request together with the moment it was accepted; the delay checks work on the differences
  // between these times.
  struct Sent {
    Json::Value request;
    Clock::time_point at;
  };

  explicit ScriptedSession(Settings::User::Ptr user) : user_(std::move(user)) {
    loop_ = Core::WorkLoop::Create("test:server");
    loop_->Launch(1);
  }
  ~ScriptedSession() override { loop_->Terminate(true); }

  // Replaces what is left of the previous script, so answers one case did not use cannot reach the
  // next.
  void Script(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }

  // The session's own node, which the requests carry as nid_client. The other user of a device is
  // node 77, so the two cannot be confused.
  std::string GetNodeID() const override { return "7"; }
  bool GetConnectionInfo(const std::string&, const std::string& devid,
                         Json::Value& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devid != connected_elsewhere_) return false;
    out = Json::Value(Json::objectValue);
    out["nid_client"] = "77";
    return true;
  }
  bool GetClientConnectionID(const std::string&, const std::string& devid,
                             std::string& cid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devid != connected_here_) return false;
    cid = "900";
    return true;
  }
  // Takes the next scripted answer and plays it back through the callbacks from the other loop,
  // after this call has returned. Without a link it refuses before recording anything, so a
  // refused request neither counts as sent nor uses up an answer. An exhausted script means
  // silence.
  bool SendToMaster(const Json::Value& request, JSON::Connection::OnAcknowledged onAck,
                    JSON::Connection::OnResponse onResponse,
                    JSON::Connection::OnError onError) override {
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!link_) return false;
      sent_.push_back({request, Clock::now()});
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      } else {
        answer = "silent";
      }
    }
    changed_.notify_all();
    // The callbacks are captured by copy because they run after the caller's arguments are gone,
    // and they run without mutex_ held, so they may call back into this object.
    loop_->Perform([answer, onAck, onResponse, onError] {
      const Json::Value reply(Json::objectValue);
      std::string rest = answer;
      if (rest.rfind("ack", 0) == 0) {
        onAck(reply);
        // Cuts off "ack" and its separator: "ack:device_busy" leaves "device_busy" and
        // "ack+silent" leaves "silent". A bare "ack" has nothing after it and goes on to a
        // successful response.
        rest = rest.size() > 4 ? rest.substr(4) : "ok";
      }
      if (rest == "ok")
        onResponse(reply);
      else if (rest != "silent")
        onError(rest, reply);
    });
    return true;
  }
  void ForgetConnection(const std::string& devid, const std::string& nid) override {
    // The record is removed and saved before the entry is noted, so a test woken by the entry
    // already finds the account file without the record.
    user_->RemovePendingConnection(devid, nid);
    user_->Save();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      forgotten_.push_back(nid + "/" + devid);
    }
    changed_.notify_all();
  }

  // Hands out a copy, so a test can index it while further requests come in.
  std::vector<Sent> SentRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> Forgotten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forgotten_;
  }
  // The count covers the session's whole life, not the current script. Tests that send several
  // rounds take the size first and wait for that size plus the new requests.
  bool WaitSent(size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  // Waits for the first connection forgotten in the session's life, whichever device it belongs
  // to.
  bool WaitForgotten(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !forgotten_.empty(); });
  }

  // What the node model, the registry and the link show.
  void Set(bool link, const std::string& connected_elsewhere, const std::string& connected_here) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = link;
    connected_elsewhere_ = connected_elsewhere;
    connected_here_ = connected_here;
  }

 private:
  bool link_ = true;
  std::string connected_elsewhere_;
  std::string connected_here_;
  Settings::User::Ptr user_;
  Core::WorkLoop::Ptr loop_;
  // Guards the link state, the script and both lists, but not user_ or loop_. It is mutable
  // because the const queries lock it as well.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> answers_;
  std::vector<Sent> sent_;
  std::vector<std::string> forgotten_;
};

class AutoReconnectTest : public ::testing::Test, public ServiceRootFixture {
 protected:
  static constexpr const char* kNode = "42";

  // These bounds keep the tests short. A test that needs others changes timings_ before it creates
  // its AutoReconnect.
  AutoReconnectTest() : record_(AddRecord("owner@example.test", "")), session_(record_) {
    timings_.defer_ms = 400;
    timings_.retry_step_ms = 40;
    timings_.answer_wait_ms = 300;
  }
  ~AutoReconnectTest() override {
    // The loop is stopped while the session it calls into still exists, and before the log is
    // printed.
    if (reconnect_) reconnect_->Terminate();
    if (HasFailure())
      for (const auto& line : ServiceLog().Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
  }

  AutoReconnect& Start() {
    reconnect_ = std::make_unique<AutoReconnect>(&session_, record_, timings_);
    reconnect_->Launch();
    return *reconnect_;
  }

  // Earlier failures are made by counting the record up one at a time. The save at the end puts
  // the record into the account file, which is where Stored looks.
  void Remember(const std::string& devid, int retries = 0, bool keepdev = false) {
    Json::Value device(Json::objectValue);
    device["info"]["name"] = "Scanner";
    record_->AddPendingConnection(device, devid, kNode, "lz4", "", keepdev);
    for (int i = 0; i < retries; ++i) record_->IncrementReconnections(devid, kNode);
    record_->Save();
  }

  // The record as stored in the account file; null when there is none.
  Json::Value Stored(const std::string& devid) {
    // Read back through the account file rather than from record_, so a change that was never
    // saved shows up as a failure. The values are const, so looking up an absent member yields
    // null and does not create it.
    const Json::Value info = Settings::User::GetUserInfo(record_->title, "owner@example.test");
    const Json::Value& node = info["pending_connections"][kNode];
    return node.isObject() && node.isMember(devid) ? node[devid] : Json::Value();
  }

  // Counts matching lines, not matches within a line, over everything logged since the last Clear.
  size_t LogCount(const std::string& needle) {
    size_t count = 0;
    for (const auto& line : ServiceLog().Lines())
      if (line.find(needle) != std::string::npos) ++count;
    return count;
  }

  // The order matters: session_ is built from record_, and reconnect_, which holds a pointer to
  // session_, comes last so that it is destroyed first.
  AutoReconnect::Timings timings_;
  Settings::User::Ptr record_;
  ScriptedSession session_;
  std::unique_ptr<AutoReconnect> reconnect_;
};

TEST_F(AutoReconnectTest, BackOffAndForgetRules) {
  struct Case {
    const char* name;
    int retries_before;
    std::vector<std::string> answers;
    size_t attempts;
    bool forgotten;
    int retries_after;  // as stored, when kept
  };
  // The limit is five counted failures, stored ones included: five new errors reach it, and so do
  // three earlier ones plus two new. A busy device is forgotten on the first answer.
  // "already_exists" and "device_not_found" add one to the count but are not tried again. Success
  // does not reset the count, so an error followed by success leaves 1.
  const Case cases[] = {
      {"five errors", 0, {"error", "error", "error", "error", "error"}, 5, true, 0},
      {"busy forgets at once", 0, {"device_busy"}, 1, true, 0},
      {"busy after the ack", 0, {"ack:device_busy"}, 1, true, 0},
      {"exists stops and keeps", 0, {"already_exists"}, 1, false, 1},
      {"not found stops and keeps", 0, {"ack:device_not_found"}, 1, false, 1},
      {"success", 0, {"ack"}, 1, false, 0},
      {"success without ack", 0, {"ok"}, 1, false, 0},
      {"error then success", 0, {"error", "ack"}, 2, false, 1},
      {"earlier occasions count", 3, {"error", "error"}, 2, true, 0},
  };
  // Every case's answers all come, from the stand-in's own loop: a wait that
  // ran out would end an attempt uncounted, which a loaded machine can make
  // of the fixture's short bound. The retry steps stay short.
  timings_.answer_wait_ms = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own per case keeps the stored counts and the forgotten entries of the cases
    // apart.
    const std::string devid = std::string("dev-") + c.name;
    Remember(devid, c.retries_before);
    session_.Script(c.answers);
    AutoReconnect reconnect(&session_, record_, timings_);
    reconnect.Launch();
    // The session outlives the cases and its list keeps growing, so each case counts from here.
    const size_t before = session_.SentRequests().size();
    ASSERT_TRUE(reconnect.PostAutoReconnect(devid, kNode));
    ASSERT_TRUE(session_.WaitSent(before + c.attempts));
    if (c.forgotten) {
      ASSERT_TRUE(session_.WaitForgotten());
    }
    // Long enough for one more attempt to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * timings_.retry_step_ms));
    reconnect.Terminate();

    const auto sent = session_.SentRequests();
    ASSERT_EQ(sent.size(), before + c.attempts);
    // Compares each request with the one before it, so cases with a single attempt skip the loop.
    // With steps of 40 ms, five errors from zero must leave gaps of at least 40, 80, 120 and 160
    // ms, less the tick; with three earlier failures the first gap is already (3 + 1) * 40 = 160
    // ms.
    for (size_t i = before + 1; i < sent.size(); ++i) {
      // The n-th failure waits n steps (counting the failures before).
      const auto step = std::chrono::milliseconds(
          (c.retries_before + static_cast<int>(i - before)) * timings_.retry_step_ms);
      EXPECT_GE(sent[i].at - sent[i - 1].at, step - kTick) << "attempt " << i - before;
    }
    const auto forgotten = session_.Forgotten();
    // Exactly once, so forgetting the same connection twice fails too.
    EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), std::string(kNode) + "/" + devid),
              c.forgotten ? 1 : 0);
    const Json::Value stored = Stored(devid);
    if (c.forgotten) {
      EXPECT_TRUE(stored.isNull()) << Core::JsonCompact(stored);
    } else {
      ASSERT_TRUE(stored.isObject());
      EXPECT_EQ(stored["retries"].asInt(), c.retries_after);
    }
  }
}

TEST_F(AutoReconnectTest, RequestCarriesTheRecord) {
  for (const bool keepdev : {false, true}) {
    SCOPED_TRACE(keepdev);
    const std::string devid = keepdev ? "dev-keep" : "dev-plain";
    Remember(devid, 0, keepdev);
    session_.Script({"ack"});
    // The first pass launches the loop and the second reuses it, which shows that the flag comes
    // from the record and not from the launch.
    AutoReconnect& reconnect = reconnect_ ? *reconnect_ : Start();
    const size_t before = session_.SentRequests().size();
    ASSERT_TRUE(reconnect.PostAutoReconnect(devid, kNode));
    ASSERT_TRUE(session_.WaitSent(before + 1));
    Json::Value expected(Json::objectValue);
    expected["cmd"] = "connect_remote_dev";
    expected["devid"] = devid;
    expected["nid_client"] = "7";
    expected["nid_server"] = kNode;
    expected["zip"] = "lz4";
    expected["restore"] = true;
    if (keepdev) expected["keepdev"] = true;
    // The whole object is compared, so an extra member fails as well: without the flag, keepdev
    // has to be absent, not false.
    EXPECT_EQ(session_.SentRequests().back().request, expected)
        << Core::JsonCompact(session_.SentRequests().back().request);
  }
}

TEST_F(AutoReconnectTest, AttemptsThatEndBeforeSending) {
  struct Case {
    const char* name;
    bool remembered;
    bool elsewhere;
    bool here;
    bool link;
    const char* line;
  };
  // Each row fails one precondition and names the log line that proves which one ended the
  // attempt. The 77 and 900 in those lines are what the session's two queries return.
  const Case cases[] = {
      {"used by another node", true, true, false, true,
       "was already established by Node#77."},
      {"not remembered", false, false, false, true, "There is no registered pending connection"},
      {"already attached here", true, false, true, true, "was already established: #900."},
      {"no server link", true, false, false, false, "There is no link to the server"},
  };
  AutoReconnect& reconnect = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string devid = std::string("dev-") + c.name;
    if (c.remembered) Remember(devid);
    session_.Set(c.link, c.elsewhere ? devid : "", c.here ? devid : "");
    ASSERT_TRUE(reconnect.PostAutoReconnect(devid, kNode));
    // The log is not cleared between rows; this works because no two rows look for the same text.
    ASSERT_TRUE(Eventually([&] { return LogCount(c.line) > 0; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * timings_.retry_step_ms));
  EXPECT_TRUE(session_.SentRequests().empty());
  EXPECT_TRUE(session_.Forgotten().empty());
  // A missing link does not count as a failure. An absent record would also read as 0 here, so it
  // is the check for forgotten connections above that shows the record was kept.
  EXPECT_EQ(Stored("dev-no server link")["retries"].asInt(), 0);
}

TEST_F(AutoReconnectTest, UnansweredWaitsEndUncounted) {
  AutoReconnect& reconnect = Start();
  // Three ways to get no verdict: no acknowledgement, an acknowledgement without a response, and a
  // transport error. Unlike "error", the last one is neither counted nor retried.
  for (const char* answer : {"silent", "ack+silent", "transport is dead"}) {
    SCOPED_TRACE(answer);
    const std::string devid = std::string("dev-") + answer;
    Remember(devid);
    session_.Script({answer});
    const size_t before = session_.SentRequests().size();
    ASSERT_TRUE(reconnect.PostAutoReconnect(devid, kNode));
    ASSERT_TRUE(session_.WaitSent(before + 1));
    // Past the bound of both waits and the first retry's delay.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(2 * timings_.answer_wait_ms + 4 * timings_.retry_step_ms));
    EXPECT_EQ(session_.SentRequests().size(), before + 1);
    EXPECT_EQ(Stored(devid)["retries"].asInt(), 0);
  }
  EXPECT_TRUE(session_.Forgotten().empty());
}

TEST_F(AutoReconnectTest, TerminateWakesAWaitingAttempt) {
  // Far longer than the 30 s allowed below, so a Terminate that merely sat out the wait would fail
  // the test.
  timings_.answer_wait_ms = 60000;
  AutoReconnect& reconnect = Start();
  Remember("dev-1");
  session_.Script({"ack+silent"});
  ASSERT_TRUE(reconnect.PostAutoReconnect("dev-1", kNode));
  ASSERT_TRUE(session_.WaitSent(1));
  // The acknowledgement has to be handled first; otherwise Terminate could hit the earlier wait
  // instead of the one for the response.
  ASSERT_TRUE(Eventually([&] { return LogCount("Waiting for response") > 0; }));
  const auto start = Clock::now();
  reconnect.Terminate();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(reconnect.IsRunning());
  EXPECT_FALSE(reconnect.PostAutoReconnect("dev-1", kNode));
  EXPECT_EQ(Stored("dev-1")["retries"].asInt(), 0);
}

TEST_F(AutoReconnectTest, DeferralRestartsPerNodeAndEndsForAllDevices) {
  // The second deferral has to come while the first still waits. A loaded
  // machine can oversleep the half of it; the first deferral then ends for
  // one device alone, and the round is played again with a longer one.
  constexpr int64_t kLongestDefer = 6400;
  // The deferral doubles from 400 ms up to 6400 ms, which gives five rounds at most; a miss in the
  // last one fails the test.
  for (;; timings_.defer_ms *= 2) {
    SCOPED_TRACE(timings_.defer_ms);
    AutoReconnect& reconnect = Start();
    Remember("d1");
    Remember("d2");
    // Lines from a round that was given up must not count in this one.
    ServiceLog().Clear();
    session_.Script({"ack", "ack"});
    const size_t before = session_.SentRequests().size();
    const auto first = Clock::now();
    ASSERT_TRUE(reconnect.PostDeferAutoReconnect("d1", kNode));
    std::this_thread::sleep_for(std::chrono::milliseconds(timings_.defer_ms / 2));
    const auto second = Clock::now();
    ASSERT_TRUE(reconnect.PostDeferAutoReconnect("d2", kNode));
    ASSERT_TRUE(session_.WaitSent(before + 1));
    // Read as soon as the first request is out, so the loop has to log the end of a deferral
    // before it sends anything for it.
    if (LogCount("Ending the deferral of 2 device(s)") == 0) {
      ASSERT_LT(timings_.defer_ms, kLongestDefer) << "the second deferral never came in time";
      // Stops the old loop before Start replaces it, so nothing of this round can send during the
      // next.
      reconnect.Terminate();
      continue;
    }
    ASSERT_TRUE(session_.WaitSent(before + 2));
    const auto sent = session_.SentRequests();
    EXPECT_EQ(sent[before].request["devid"], "d1");
    EXPECT_EQ(sent[before + 1].request["devid"], "d2");
    // Neither went at the end of the first deferral: both waited for the second.
    EXPECT_GE(sent[before].at - second, std::chrono::milliseconds(timings_.defer_ms) - kTick);
    // The second call came after half the time and restarted the full wait: 200 + 400 = 600 ms
    // from the first call, which is 3/2 of the deferral.
    EXPECT_GE(sent[before].at - first,
              std::chrono::milliseconds(timings_.defer_ms * 3 / 2) - kTick);
    // A single end in the log shows that the first timer was replaced and did not fire on its own.
    EXPECT_EQ(LogCount("Ending the deferral"), 1u);
    break;
  }
}

TEST_F(AutoReconnectTest, VisibleNodeEndsTheDeferralAtOnce) {
  // Long enough to tell requests released by the visible node from requests released by the timer.
  timings_.defer_ms = 1500;
  AutoReconnect& reconnect = Start();
  Remember("d1");
  Remember("d2");
  session_.Script({"ack", "ack"});
  const auto start = Clock::now();
  ASSERT_TRUE(reconnect.PostDeferAutoReconnect("d1", kNode));
  ASSERT_TRUE(reconnect.PostDeferAutoReconnect("d2", kNode));
  ASSERT_TRUE(reconnect.PostUnDeferAutoReconnect(kNode));
  ASSERT_TRUE(session_.WaitSent(2));
  // Both went on the visibility, not on the timer, whose operation is gone:
  // past its time the deferral ended once only.
  if (Clock::now() - start < std::chrono::milliseconds(timings_.defer_ms)) {
    // Looking at the second request is enough, since the first went out earlier. The surrounding
    // condition skips the check when the machine was too slow for it to mean anything.
    EXPECT_LT(session_.SentRequests()[1].at - start, std::chrono::milliseconds(timings_.defer_ms));
  }
  // Sleeps past the moment the timer would have fired, so a leftover timer would show as a second
  // end or as extra requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(timings_.defer_ms + 300));
  EXPECT_EQ(LogCount("Ending the deferral"), 1u);
  EXPECT_EQ(session_.SentRequests().size(), 2u);
}

TEST_F(AutoReconnectTest, LaunchTwiceKeepsTheLoop) {
  // Built by hand instead of through Start, which would launch it before the refusal on the next
  // line could be seen.
  AutoReconnect reconnect(&session_, record_, timings_);
  EXPECT_FALSE(reconnect.PostAutoReconnect("d1", kNode));  // nothing before the launch
  reconnect.Launch();
  reconnect.Launch();
  EXPECT_EQ(LogCount("Already launched."), 1u);
  Remember("d1");
  session_.Script({"ack"});
  // Shows that the loop still takes work after the second Launch, which only logged a line.
  EXPECT_TRUE(reconnect.PostAutoReconnect("d1", kNode));
  EXPECT_TRUE(session_.WaitSent(1));
  reconnect.Terminate();
  // Launched again after a deactivation, it runs again.
  reconnect.Launch();
  EXPECT_TRUE(reconnect.IsRunning());
}

}  // namespace
}  // namespace corvane::testing
