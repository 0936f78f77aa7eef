// How a login ends and how the session rides out faults of the server link.

#include <gtest/gtest.h>

#include "service/daemon.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionFaultsTest = SessionFixture;

// Each pass has its own server, record and session, so link numbers start again at 1 and "LINK 2"
// would mean a second attempt after the rejection.
TEST_F(SessionFaultsTest, ARejectedLoginLogsOutOnceAndConnectsNoMore) {
  struct Case {
    const char* word;
    bool upgrade;
  };
  // The required-upgrade mark is never cleared within a session's process:
  // that case comes last.
  const Case cases[] = {{"user_not_found", false}, {"unsupported_protocol", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    CentralStandIn central;
    ASSERT_TRUE(central.Started());
    central.Set("login", c.word);
    UseServer(central.Port(), FreeLoopbackPort());
    MakeRecord(NodeIdentity("42", kHid, 5101));
    {
      // The list is filled from another thread, hence the lock. Left uncleared, the first case's
      // entry would end the second case's wait at once.
      std::lock_guard<std::mutex> lock(logout_mutex_);
      logouts_.clear();
    }
    // Both cases look for the same 'later' line, so a line left from the first would satisfy the
    // second.
    ServiceLog().Clear();
    ASSERT_TRUE(Create());
    TestClient client;
    ASSERT_TRUE(client.Attach(*session_));
    ASSERT_TRUE(Eventually([&] { return !Logouts().empty(); }));
    EXPECT_EQ(Logouts(), std::vector<std::string>{c.word});
    EXPECT_TRUE(ServiceLog().Contains(std::string("Failed to login: ") + c.word));
    // False in the first case and true in the second, which shows that the rejection word alone
    // decides whether an upgrade is asked for.
    EXPECT_EQ(Daemon::Instance()->RequiredUpgrade(), c.upgrade);
    if (c.upgrade) {
      EXPECT_FALSE(client.WaitForCmd("required_software_upgrade").isNull());
    }
    // A goodbye after the rejection is a second logout: it only logs.
    Json::Value goodbye;
    goodbye["cmd"] = "goodbye";
    goodbye["tag"] = "g";
    goodbye["reason"] = "later";
    central.Send(goodbye);
    EXPECT_TRUE(Eventually([] {
      return ServiceLog().Contains("is logging out due to 'later'...");
    }));
    EXPECT_EQ(Logouts().size(), 1u);
    // The absence of an event can only be watched for a while; here 600 ms pass without a second
    // link.
    EXPECT_TRUE(central.QuietFor("LINK 2", ms(600)));
    EndSession();
  }
  // Later clients of a session that is not logged in get the status and the
  // upgrade notice only.
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  // With "none" the server leaves the login unanswered, so the session stays connected but not
  // logged in.
  central.Set("login", "none");
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5102));
  ASSERT_TRUE(Create());
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  // Nothing in this session asked for an upgrade. The notice comes from the mark the last case
  // above left in the process.
  ASSERT_FALSE(client.WaitForCmd("required_software_upgrade").isNull());
  EXPECT_EQ(client.Commands(),
            (std::vector<std::string>{"service_status", "required_software_upgrade"}));
}

TEST_F(SessionFaultsTest, TheDaemonEndsALoggedOutSessionAndKeepsTheReason) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5109));
  // The daemon creates the session here instead of the fixture's Create, so the seams have to be
  // installed by hand before StartSession.
  SessionImpl::SetSeams(seams_);
  auto loop = Core::WorkLoop::Create("daemon-test");
  loop->Launch(1);
  Daemon::Options options;
  options.loop = loop;
  Daemon daemon(std::move(options));
  ASSERT_TRUE(daemon.StartSession(record_));
  ASSERT_FALSE(central.NextMessage("login").isNull());
  Json::Value goodbye;
  goodbye["cmd"] = "goodbye";
  goodbye["tag"] = "bye";
  goodbye["reason"] = "node_removed";
  central.Send(goodbye);
  ASSERT_TRUE(Eventually([&] { return !daemon.FindUserSession(record_); }));
  // A logout through the daemon wipes the identity and the team nick from the record, while the
  // reason stays readable under the account's title.
  EXPECT_EQ(Ident(), "");
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ(record_->team_nick, "");
  }
  EXPECT_EQ(Settings::User::GetLogoutReason(record_->title), "node_removed");
  EXPECT_FALSE(central.Next("EOF 1").empty());
  EXPECT_TRUE(central.QuietFor("LINK 2", ms(600)));
  loop->Terminate(true);
}

TEST_F(SessionFaultsTest, ALinkLostDuringTheLoginReconnectsWithoutLoggingOut) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Set("login", "none");
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5103));
  ASSERT_TRUE(Create());
  ASSERT_FALSE(central.NextMessage("login").isNull());
  // Switched before the drop, so that the second login is sure to be answered. The other way
  // round, the reconnect could meet a server that is still silent.
  central.Set("login", "ok");
  central.Do("drop");
  ASSERT_FALSE(central.Next("LINK 2").empty());
  ASSERT_FALSE(central.NextMessage("login").isNull());
  ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }));
  EXPECT_TRUE(Logouts().empty());
  // The login does count as failed in the log, but a dead transport is no verdict from the server,
  // so no logout follows.
  EXPECT_TRUE(ServiceLog().Contains("Failed to login: transport is dead"));
}

TEST_F(SessionFaultsTest, AnIdentityThatTurnedInvalidLogsOutWithBadCertificate) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    // Cutting the identity to its first 900 characters makes it unusable. The open link does not
    // notice; the damage shows when the session connects again, which the drop below forces.
    record_->ident = NodeIdentity("42", kHid, 5104).substr(0, 900);
  }
  central.Do("drop");
  ASSERT_TRUE(Eventually([&] { return !Logouts().empty(); }));
  EXPECT_EQ(Logouts(), std::vector<std::string>{"bad_certificate"});
  EXPECT_TRUE(central.QuietFor("LINK 2", ms(600)));
}

TEST_F(SessionFaultsTest, AClockBehindTheCertificateKeepsTheIdentityAndRetries) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  // Valid from five seconds on: the clock looks five seconds behind.
  MakeRecord(NodeIdentity("42", kHid, 5105, 5, 86400));
  const std::string identity = Ident();
  ASSERT_TRUE(Create());
  // Checked without waiting, so the warning has to be logged by the time Create returns.
  EXPECT_TRUE(ServiceLog().Contains("the system clock seems to be behind"));
  // The certificate becomes valid after about five seconds and a retry has to follow, so this wait
  // is far longer than the usual one.
  ASSERT_FALSE(central.Next("LINK 1", ms(30000)).empty());
  ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }));
  EXPECT_TRUE(Logouts().empty());
  // Unlike an identity that is broken, one that is merely too early is kept unchanged and causes
  // no logout.
  EXPECT_EQ(Ident(), identity);
  EXPECT_TRUE(session_->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
}

TEST_F(SessionFaultsTest, ARestartedServerIsLoggedIntoAgainWithTheListenPortShown) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  ASSERT_FALSE(client.WaitForLogged(true).isNull());
  // Remembers how many messages the client has so far. Without the mark, the wait for logged-in
  // below could be met by the status from before the stop.
  const size_t mark = client.Size();
  central.Do("stop");
  const Json::Value down = client.WaitForLogged(false, mark);
  ASSERT_FALSE(down.isNull());
  // Attempts go on while the port is closed.
  EXPECT_TRUE(Eventually([] {
    return ServiceLog().Contains("We'll retry connecting Session to Master Server");
  }));
  central.Do("start");
  ASSERT_FALSE(central.Next("LINK 2").empty());
  ASSERT_FALSE(central.NextMessage("login").isNull());
  const Json::Value up = client.WaitForLogged(true, mark);
  ASSERT_FALSE(up.isNull());
  // The listening port may come up a little after the login, so it is waited for before the status
  // is read.
  EXPECT_TRUE(Eventually([&] { return session_->GetStatusFlag(SessionImpl::LISTEN_PORT); }));
  Json::Value status;
  session_->FillServiceStatus(status);
  EXPECT_TRUE(status["usb"]["listen_port"].asBool());
}

TEST_F(SessionFaultsTest, ARefusedFirstPortFallsBackToTheAlternate) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(FreeLoopbackPort(), central.Port());
  MakeRecord(NodeIdentity("42", kHid, 5106));
  ASSERT_TRUE(Create());
  EXPECT_FALSE(central.NextMessage("login").isNull());
  EXPECT_TRUE(Eventually([&] { return session_->IsActivated(); }));
}

TEST_F(SessionFaultsTest, WithoutHelloTheWatchdogReconnects) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Set("hello", "off");
  // The seams are handed over when the session is created, so the watchdog has to be shortened
  // before Create.
  seams_.timings.login_watchdog_ms = 500;
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5107));
  ASSERT_TRUE(Create());
  ASSERT_FALSE(central.Next("LINK 1").empty());
  // Turned on while the first link still waits. That link has missed its hello and is closed by
  // the watchdog, and the next one finds a server that greets.
  central.Set("hello", "on");
  ASSERT_FALSE(central.Next("EOF 1").empty());
  EXPECT_TRUE(ServiceLog().Contains("still haven't logged in. Deactivating and reconnecting..."));
  ASSERT_FALSE(central.Next("LINK 2").empty());
  EXPECT_TRUE(Eventually([&] { return session_->IsActivated(); }));
}

TEST_F(SessionFaultsTest, UnansweredKeepAlivesFailTheLinkWith110) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Set("ping", "1");
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  // Pongs stop only after the login, so the link fails from missing answers and not while it is
  // being set up.
  central.Set("pong", "off");
  ASSERT_FALSE(central.Next("EOF 1", ms(30000)).empty());
  // 110 is ETIMEDOUT on Linux, the same code a timed-out socket reports.
  EXPECT_TRUE(ServiceLog().Contains("closed with 110"));
  central.Set("pong", "on");
  ASSERT_FALSE(central.Next("LINK 2").empty());
  EXPECT_TRUE(Eventually([&] { return session_->IsActivated(); }));
}

TEST_F(SessionFaultsTest, AServerShowingANodeCertificateGetsNoLogin) {
  CentralStandIn central(0, "node 9");
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5108));
  ASSERT_TRUE(Create());
  // Refused after the handshake, tried again later, never logged in.
  ASSERT_FALSE(central.Next("LINK 2", ms(30000)).empty());
  // By the second link the first attempt is over, so an empty list shows that it ended without
  // sending a single message.
  EXPECT_TRUE(central.Lines("RECV").empty());
  EXPECT_TRUE(Logouts().empty());
  EXPECT_FALSE(session_->GetStatusFlag(SessionImpl::SERVER_CONNECTED));
}

TEST_F(SessionFaultsTest, TerminateDuringARetryMakesNoFurtherAttempt) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  central.Do("stop");
  // Waits for the retry message so that Terminate falls between two attempts.
  ASSERT_TRUE(Eventually([] {
    return ServiceLog().Contains("We'll retry connecting Session to Master Server");
  }));
  session_->Terminate();
  // The server is brought back after Terminate so that a further attempt would get through and
  // show up as "LINK 2". With the port still closed, the silence would prove nothing.
  central.Do("start");
  EXPECT_TRUE(central.QuietFor("LINK 2", ms(1000)));
}

}  // namespace
}  // namespace corvane::testing
