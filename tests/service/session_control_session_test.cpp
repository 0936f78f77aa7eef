// Control clients of a session logged in at the stand-in central server:
// their commands reach the real server link, and the multi-connection lists
// they are told about.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/tools.h"
#include "tests/net/log_capture.h"
#include "tests/service/session_fixture.h"
#include "tests/support/noise_text.h"
#include "tests/support/socket_deadline.h"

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
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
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
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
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

// A logged-in session with one client that reads.
class SessionControlLoad : public SessionFixture {
 protected:
  void Ready(CentralStandIn& central, TestClient& reader) {
    ASSERT_TRUE(central.Started());
    ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
    ASSERT_TRUE(reader.Attach(*session_));
    ASSERT_FALSE(reader.WaitForCmd("node_info").isNull());
  }
};

// The 99th percentile of `rounds` get_local_list_dev round trips, in ms.
int64_t ListP99(TestClient& client, int rounds) {
  std::vector<int64_t> times;
  for (int i = 0; i < rounds; ++i) {
    const int64_t before = Core::Tools::SteadyTime();
    const Json::Value reply = client.Call(Parse(R"({"cmd": "get_local_list_dev"})"));
    EXPECT_FALSE(reply.isNull());
    times.push_back(Core::Tools::SteadyTime() - before);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

TEST_F(SessionControlLoad, AClientThatNeverReadsIsCutAtItsBoundWhileAnotherIsAnsweredAsUsual) {
  LogCapture::Get().Clear();
  CentralStandIn central;
  TestClient reader;
  ASSERT_NO_FATAL_FAILURE(Ready(central, reader));
  const int64_t idle = ListP99(reader, 100);

  // A client whose end of the link is never read (its write time-out out of
  // reach, so that the bound cuts it even on a slow machine), and
  // notifications to all clients without pause. Each is large, so that the
  // bound is reached within some hundreds of them: every message costs its
  // round of the loops, many times over under ThreadSanitizer.
  const int64_t saved = IO::Transport::GetDefaultWriteTimeout();
  IO::Transport::SetDefaultWriteTimeout(600000);
  TransportPair stalled = MakePlainPair();
  IO::Transport::SetDefaultWriteTimeout(saved);
  ASSERT_TRUE(session_->AddControlClient(
      JSON::Connection::Create(stalled.transport, "client", "svc-"), "root"));
  // Paced by the reader, so that only the client that never reads falls
  // behind, however slow the machine: at most kAhead notifications stand
  // before a request of the reader on the session's loop.
  constexpr size_t kAhead = 10;
  Json::Value banners(Json::objectValue);
  banners["banners"]["flood"]["text"] = NoiseText(8u << 10, 7);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const size_t base = reader.Size();
    size_t posted = 0;
    while (!stop) {
      session_->Post([banners](SessionImpl& session) {
        for (int i = 0; i < 5; ++i) session.GetControl().BroadcastBanners(banners);
      });
      posted += 5;
      const size_t due = base + posted > kAhead ? base + posted - kAhead : 0;
      while (!stop && !reader.WaitForCount(due, std::chrono::milliseconds(100))) {
      }
    }
  });
  const int64_t busy = ListP99(reader, 100);
  const bool cut =
      Eventually([] { return LogCapture::Get().Count("link cut") > 0; }, std::chrono::seconds(120));
  stop = true;
  flood.join();
  std::printf("get_local_list_dev p99: %lld ms idle, %lld ms beside a client that never reads\n",
              static_cast<long long>(idle), static_cast<long long>(busy));
  // Generous: the flood itself costs the session some time; a reply queued
  // behind the stalled client's writes would take until its cut or never.
  EXPECT_LT(busy, std::max<int64_t>(10 * idle, idle + 2000));
  EXPECT_TRUE(cut);
  EXPECT_EQ(LogCapture::Get().Count("link cut"), 1);
  // What the stalled client has waiting is about its bound, then the end.
  if (cut) {
    const SocketDeadline deadline(*stalled.peer, std::chrono::seconds(60));
    size_t unread = 0;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      int error = 0;
      const int got = stalled.peer->Read(buffer.data(), buffer.size(), &error);
      if (got <= 0) break;
      unread += static_cast<size_t>(got);
    }
    EXPECT_FALSE(deadline.Passed()) << "no end after the cut";
    EXPECT_LT(unread, Session::Control::kMaxUnsentBytes + (8u << 20));
  }
  EXPECT_FALSE(reader.Call(Parse(R"({"cmd": "get_local_list_dev"})")).isNull());
}

TEST_F(SessionControlLoad, AServerThatStopsReadingIsNoticedAtTheWriteDeadlineWhileClientsAreAnswered) {
  constexpr int64_t kDeadlineMs = 2000;
  const int64_t saved = IO::Transport::GetDefaultWriteTimeout();
  IO::Transport::SetDefaultWriteTimeout(kDeadlineMs);
  LogCapture::Get().Clear();
  CentralStandIn central;
  TestClient reader;
  ASSERT_NO_FATAL_FAILURE(Ready(central, reader));

  ASSERT_TRUE(central.Do("deaf"));
  // Far more than the sockets between the two hold, sent from the session's loop.
  const int64_t started = Core::Tools::SteadyTime();
  session_->Post([](SessionImpl& session) {
    Json::Value bulk(Json::objectValue);
    bulk["cmd"] = "bulk";
    bulk["data"] = NoiseText(256u << 10, 99);
    for (int i = 0; i < 128; ++i) session.ControlRequestsMaster(bulk, nullptr, nullptr, nullptr);
  });
  int answered = 0;
  while (LogCapture::Get().Count("Master Server connection of Session") == 0 &&
         Core::Tools::SteadyTime() - started < 60000) {
    if (!reader.Call(Parse(R"({"cmd": "get_local_list_dev"})"), ms(5000)).isNull()) ++answered;
  }
  const int64_t noticed = Core::Tools::SteadyTime() - started;
  EXPECT_GT(answered, 0);
  // The deadline, with generous room for a loaded machine.
  EXPECT_LT(noticed, kDeadlineMs + 20000);
  EXPECT_EQ(LogCapture::Get().Count("Connection timed out (110)"), 1);
  // And the session links up again.
  EXPECT_FALSE(central.Next("LINK ").empty());
  EXPECT_FALSE(central.NextMessage("login").isNull());
  EXPECT_TRUE(Eventually([&] { return session_->IsActivated(); }));
  IO::Transport::SetDefaultWriteTimeout(saved);
}

}  // namespace
}  // namespace corvane::testing
