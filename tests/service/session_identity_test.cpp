// Creation of a session, its status flags and the renewal of its node
// certificate.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/ssl_identity.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionIdentityTest = SessionFixture;
using Flag = SessionImpl::StatusFlag;

TEST_F(SessionIdentityTest, AnInvalidIdentityMakesNoSessionAndNoAttempt) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord("-----BEGIN CERTIFICATE-----\nbm8=\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Create());
  EXPECT_TRUE(ServiceLog().Contains("Identity of 'owner@example.test' verification failed."));
  // The last reference to the failed session may be a task still on one of
  // its threads, so the destruction can come a moment after Create returns.
  EXPECT_TRUE(Eventually([] { return ServiceLog().Contains("is not yet terminated, forcing..."); }));
  EXPECT_TRUE(
      Eventually([] { return ServiceLog().Contains("Session 'owner@example.test' destructed."); }));
  // Checked after the destruction line, when nothing of this session is left that could still open
  // a link.
  EXPECT_TRUE(central.QuietFor("LINK", ms(500)));
}

// The interface watcher reports through a plain pointer until Terminate
// removes it, so a report can come while the failed session's last owner
// lets go: it is refused, not thrown out of the watcher's thread.
TEST_F(SessionIdentityTest, AReportWhileTheFailedSessionIsDestroyedIsRefused) {
  // The steps' end runs between the connector's and the watcher's removal:
  // the report comes there, from a thread of its own as the watcher's does.
  struct LateReport : RecordingSteps {
    void TerminateComponents(SessionImpl& session) override {
      RecordingSteps::TerminateComponents(session);
      // The session is captured by reference, so the thread is joined before this step returns and
      // the destruction goes on. An exception leaving the thread's function would end the whole
      // test program, which is how a report that throws would show.
      std::thread watcher([&session] { session.OnNetInfoUpdated({Iface("m1", {"10.1.0.5"})}); });
      watcher.join();
      reported = true;
    }
    // Written on whichever thread destroys the session and polled by the test's thread, hence
    // atomic.
    std::atomic<bool> reported{false};
  };
  // The typed pointer stays here to read the mark, as the fixture holds only the base type. The
  // fixture's make_steps reads steps_ when it is called, so replacing it before Create is enough.
  auto steps = std::make_shared<LateReport>();
  steps_ = steps;
  // The address is usable, so the report also asks for its local address.
  seams_.interface_state = [](const boost::asio::ip::address_v4&) {
    Net::NATT::InterfaceState state;
    state.natt_possible = true;
    return state;
  };
  UseServer(FreeLoopbackPort(), FreeLoopbackPort());
  MakeRecord("-----BEGIN CERTIFICATE-----\nbm8=\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Create());
  EXPECT_TRUE(Eventually([&] { return steps->reported.load(); }));
  EXPECT_TRUE(
      Eventually([] { return ServiceLog().Contains("Session 'owner@example.test' destructed."); }));
}

TEST_F(SessionIdentityTest, APeerPortThatCannotBeBoundIsSavedAsZeroWithTheFlagClear) {
  // A null acceptor stands for a port that cannot be bound, without having to occupy a real one.
  seams_.connector.make_acceptor = [] { return Net::TLSAcceptor::Ptr(); };
  UseServer(FreeLoopbackPort(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5201));
  ASSERT_TRUE(Create());
  EXPECT_FALSE(session_->GetStatusFlag(SessionImpl::LISTEN_PORT));
  EXPECT_TRUE(ServiceLog().Contains("Device Connector is not listening TCP port."));
  std::lock_guard<std::mutex> lock(record_->fields_mutex);
  // MakeRecord had put a free port into the record, so the zero was written during creation.
  EXPECT_EQ(record_->p2p_port, 0);
}

TEST_F(SessionIdentityTest, OnlyChangesTheClientsSeeAreBroadcast) {
  // No server: one failed attempt, the next one far away.
  seams_.timings.reconnect_ms = 600000;
  UseServer(FreeLoopbackPort(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5202));
  ASSERT_TRUE(Create());
  // The failed attempt may itself change the server flags. Once the retry is announced, the next
  // attempt is ten minutes away and the flags change only by the test's hand.
  ASSERT_TRUE(Eventually([] {
    return ServiceLog().Contains("We'll retry connecting Session to Master Server");
  }));
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  using S = SessionImpl;
  // The flags in "before" are set and all others cleared; then "flag" takes "value", and
  // "broadcast" tells whether exactly one service_status must follow.
  struct Case {
    std::set<Flag> before;
    Flag flag;
    bool value;
    bool broadcast;
  };
  // The certificate flags count as a pair, and so do the two server flags: a broadcast is due when
  // "both set" changes. SSL_CRT_VALID alone is silent, adding SSL_CRT_EXISTS completes the pair
  // and is told, and clearing one of a half-set pair is silent again. LISTEN_PORT and EXTERNAL_IP
  // are not told, and setting a flag that is already set changes nothing.
  const Case cases[] = {
      {{}, S::SSL_CRT_VALID, true, false},
      {{S::SSL_CRT_VALID}, S::SSL_CRT_EXISTS, true, true},
      {{S::SSL_CRT_EXISTS, S::SSL_CRT_VALID}, S::SSL_CRT_VALID, false, true},
      {{S::SSL_CRT_EXISTS}, S::SSL_CRT_EXISTS, false, false},
      {{S::SERVER_CONNECTED}, S::SERVER_LOGGED, true, true},
      {{S::SERVER_CONNECTED}, S::SERVER_CONNECTED, false, false},
      {{S::SERVER_CONNECTED, S::SERVER_LOGGED}, S::SERVER_LOGGED, false, true},
      {{S::SERVER_LOGGED}, S::SERVER_CONNECTED, true, true},
      {{}, S::LISTEN_PORT, true, false},
      {{}, S::EXTERNAL_IP, true, false},
      {{}, S::USB_DRIVER_OK, true, true},
      {{S::USB_DRIVER_OK}, S::USB_DRIVER_OK, true, false},
      {{S::USB_DRIVER_OK}, S::COM_DRIVER_OK, true, true},
  };
  int markers = 0;
  // A node_info after everything sent so far: the link keeps the order.
  auto mark = [&] {
    session_->GetControl().BroadcastNodeInfo();
    ++markers;
    return Eventually([&] {
      int seen = 0;
      for (const auto& m : client.Got()) seen += m["cmd"] == "node_info";
      // The first mark waits for two node_info messages, the second for three. The comparison is
      // exact, so a node_info from elsewhere would make the wait fail.
      return seen == markers + 1;  // the initial status holds one
    });
  };
  ASSERT_FALSE(client.WaitForCmd("node_info").isNull());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SessionImpl::s_status_titles[c.flag]) + (c.value ? " set" : " clear"));
    // Bringing the flags to their starting state can cause broadcasts of its own. The mark after
    // it lets them arrive before "from" is taken, so they are not counted for the case.
    for (int f = 0; f < SessionImpl::kStatusFlags; ++f)
      session_->SetStatusFlag(static_cast<Flag>(f), c.before.count(static_cast<Flag>(f)) != 0);
    ASSERT_TRUE(mark());
    const size_t from = client.Size();
    session_->SetStatusFlag(c.flag, c.value);
    // When this marker has arrived, so has any status sent before it; a count of zero therefore
    // needs no waiting time.
    ASSERT_TRUE(mark());
    const auto got = client.Got();
    int statuses = 0;
    for (size_t i = from; i < got.size(); ++i) statuses += got[i]["cmd"] == "service_status";
    EXPECT_EQ(statuses, c.broadcast ? 1 : 0);
    if (c.broadcast) {
      Json::Value status;
      for (size_t i = from; i < got.size(); ++i)
        if (got[i]["cmd"] == "service_status") status = got[i]["status"];
      EXPECT_TRUE(status["pipe"]["created"].asBool());
      EXPECT_TRUE(status["pipe"]["connected"].asBool());
      // No broadcasting row touches EXTERNAL_IP and the loop above cleared it, so these statuses
      // must not report it.
      EXPECT_FALSE(status["usb"]["external_ip"].asBool() && c.flag != S::EXTERNAL_IP);
    }
  }
  EXPECT_FALSE(session_->ControlWantsServerLoginStatus());
}

TEST(SessionRenewalPlan, AdvanceIsADayForShortLifetimesElseAThird) {
  struct Case {
    bool readable;
    long length;
    int64_t days;
  };
  // 365 days give 121, the third rounded down. 691200 seconds are eight days and give 2, while one
  // second less still gives 1. An unreadable certificate gives 1 whatever its length, and so does
  // an end before the start.
  const Case cases[] = {
      {true, 365L * 86400, 121}, {true, 691199, 1}, {true, 691200, 2},
      {true, 86400, 1},          {false, 365L * 86400, 1}, {true, -5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(SessionImpl::RenewalAdvanceDays(c.readable, 1000, 1000 + c.length), c.days);
  }
}

TEST_F(SessionIdentityTest, AYearLongCertificateIsCheckedAgainLongBeforeExpiry) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  // Activity is set, so a missing renewal request can only mean that the certificate is not due
  // yet.
  MakeRecord(NodeIdentity("42", kHid, 5203, -3600, 365L * 86400 - 3600), true);
  ASSERT_TRUE(Create());
  // 365 - 121 days from the start, less the hour it began in the past and the
  // seconds the login took.
  ASSERT_TRUE(Eventually([] {
    // With no delay the wait is 243 days 23:00:00; three seconds later it is 243 days 22:59:57,
    // which the second text matches.
    return ServiceLog().Contains("Resign of certificate in 243 days 23:00:0") ||
           ServiceLog().Contains("Resign of certificate in 243 days 22:5");
  }));
  EXPECT_TRUE(ServiceLog().Contains("re-sign certificate in advance: 121 day(s)"));
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"get_new_certificate\"", ms(300)));
}

TEST_F(SessionIdentityTest, WithoutActivityADueCertificateWaitsAndIsCheckedAgain) {
  seams_.timings.idle_recheck_ms = 200;
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  // The lifetime is one day and the advance is one day too, so renewal has been due since the
  // certificate began an hour ago. Only the missing activity holds it back.
  MakeRecord(NodeIdentity("42", kHid, 5204, -3600, 86400 - 3600), false);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(Eventually([] {
    int warnings = 0;
    for (const auto& line : ServiceLog().Lines())
      warnings += line.find("will not be re-signed as there was no activity") != std::string::npos;
    // The first warning comes from the first check; a second one proves that the check was
    // repeated after the shortened idle interval.
    return warnings >= 2;
  }));
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"get_new_certificate\"", ms(300)));
}

TEST_F(SessionIdentityTest, ADueCertificateIsRenewedStoredAndUsedForTheNextLink) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5205, -3600, 86400 - 3600), true);
  const std::string old_identity = Ident();
  ASSERT_TRUE(Create());
  // The link line shows the serial in hexadecimal: 5205 is 0x1455. This link still uses the old
  // certificate.
  ASSERT_FALSE(central.Next("LINK 1 serial 1455").empty());
  const Json::Value request = central.NextMessage("get_new_certificate");
  ASSERT_FALSE(request.isNull());
  EXPECT_EQ(request["email"].asString(), "owner@example.test");
  const std::string signed_line = central.Next("SIGNED 1 serial ");
  ASSERT_FALSE(signed_line.empty());
  const std::string serial = signed_line.substr(std::string("SIGNED 1 serial ").size());
  ASSERT_TRUE(Eventually([&] { return Ident() != old_identity; }));
  EXPECT_TRUE(SSL::ValidateIdentity(Ident(), true));
  EXPECT_TRUE(session_->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
  {
    // No client and no connection: the activity mark is cleared.
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_FALSE(record_->activity);
  }
  // A dropped link makes the session connect again, and the new link must present the serial just
  // signed.
  central.Do("drop");
  EXPECT_FALSE(central.Next("LINK 2 serial " + serial).empty());
  // The message after the check is evaluated only on failure, when there is a first line to index.
  EXPECT_TRUE(central.Lines("BAD").empty()) << central.Lines("BAD")[0];
  EXPECT_FALSE(ServiceLog().Contains("PRIVATE KEY"));
}

TEST_F(SessionIdentityTest, AFailedRenewalKeepsTheOldIdentity) {
  for (const char* answer : {"other", "garbage", "word:internal_error"}) {
    SCOPED_TRACE(answer);
    CentralStandIn central;
    ASSERT_TRUE(central.Started());
    central.Set("cert", answer);
    UseServer(central.Port(), FreeLoopbackPort());
    MakeRecord(NodeIdentity("42", kHid, 5206, -3600, 86400 - 3600), true);
    const std::string old_identity = Ident();
    // Without this, the failure line of the previous answer would satisfy the wait below before
    // this renewal has ended.
    ServiceLog().Clear();
    ASSERT_TRUE(Create());
    ASSERT_FALSE(central.NextMessage("get_new_certificate").isNull());
    ASSERT_TRUE(Eventually([] {
      return ServiceLog().Contains("Failed to 'get_new_certificate'") ||
             ServiceLog().Contains("the current one is kept");
    }));
    EXPECT_EQ(Ident(), old_identity);
    EXPECT_TRUE(session_->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
    EXPECT_TRUE(session_->IsActivated());
    EndSession();
  }
}

}  // namespace
}  // namespace corvane::testing
