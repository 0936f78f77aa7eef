// Device connections in the session: the reports to the server, the launch
// acknowledgements, termination, disconnect operations and the statistics
// timer, against the stand-in central server with the real registry over
// scripted USB transports.

#include <gtest/gtest.h>

#include <thread>

#include "peers/device_connections.h"
#include "tests/peers/device_connections_support.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

class SessionConnectionsTest : public SessionFixture {
 protected:
  SessionConnectionsTest() {
    seams_.make_steps = nullptr;  // the real later steps
    seams_.connections.make_transport = factory_.Factory();
    seams_.connections.refresh_devices = [] {};
    seams_.connections.terminate_wait_ms = 5000;
    seams_.timings.stats_interval_ms = 100;
  }

  void SetUp() override {
    ASSERT_TRUE(central_.Started());
    LoggedIn(central_);
  }

  // A link for `cid` handed over as the connector does, on the session loop.
  void Establish(const std::string& cid, const Json::Value& params, int direction = 2) {
    TransportPair pair = MakePlainPair();
    pair.transport->SetDirection(direction);
    peers_.push_back(pair.peer);
    session_->GetWorkLoop()->PerformSync(
        [&] { session_->DeviceConnectorEstablishedConnection(cid, params, pair.transport); });
  }

  static Json::Value Params(const std::string& devid, const std::string& nid_server,
                            const std::string& nid_client, const std::string& phase = "ph0",
                            const std::string& redid = "") {
    Json::Value p = dc::Params(devid, nid_server, nid_client);
    p["phase"] = phase;
    if (!redid.empty()) p["redid"] = redid;
    return p;
  }

  // The next "conn_info" the stand-in got; they arrive in the order sent.
  Json::Value NextConnInfo() { return central_.NextMessage("conn_info"); }

  CentralStandIn central_;
  dc::FakeFactory factory_;
  std::vector<IO::Socket::Ptr> peers_;
};

TEST_F(SessionConnectionsTest, AnEstablishedLinkIsReportedByTheSidesThatMustReportIt) {
  struct Case {
    const char* name;
    int direction;  // 1: this end was the TLS server
    const char* redid;
    bool reported;
  };
  const Case cases[] = {
      {"direct, accepting side", 1, "", false},
      {"direct, connecting side", 2, "", true},
      {"direct, accepting side again", 1, "", false},
      {"relayed, accepting side", 1, "r-9", true},
      {"hole-punched, no direction", 0, "", true},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cid = std::to_string(++n);
    Establish(cid, Params("USB/1-" + cid, "7", "42", "ph-" + cid, c.redid), c.direction);
    EXPECT_TRUE(session_->NodesManagerGetConnectionAliveStatus(cid));
    if (!c.reported) continue;
    // Reports arrive in order: a silent side shows as a gap.
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["cid"].asString(), cid);
    EXPECT_EQ(info["st"].asString(), "connected");
    EXPECT_EQ(info["reason"].asString(), "OK");
    EXPECT_EQ(info["phase"].asString(), "ph-" + cid);
    EXPECT_FALSE(info.isMember("duration"));
  }
}

TEST_F(SessionConnectionsTest, ARefusedOrFailedLinkIsReportedDisconnected) {
  Establish("5", Params("USB/5", "7", "42", "ph-a"));
  EXPECT_EQ(NextConnInfo()["st"].asString(), "connected");
  // The same id again: the registry refuses it and the link is shut down.
  TransportPair pair = MakePlainPair();
  pair.transport->SetDirection(2);
  session_->GetWorkLoop()->PerformSync([&] {
    session_->DeviceConnectorEstablishedConnection("5", Params("USB/5", "7", "42", "ph-b"),
                                                   pair.transport);
  });
  EXPECT_FALSE(pair.transport->IsOpen());
  session_->GetWorkLoop()->PerformSync(
      [&] { session_->DeviceConnectorFailedToEstablishConnection("6", "USB/6", "ph-c", 111); });
  struct Expected {
    const char* cid;
    const char* phase;
  };
  for (const Expected& e : {Expected{"5", "ph-b"}, Expected{"6", "ph-c"}}) {
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["cid"].asString(), e.cid);
    EXPECT_EQ(info["st"].asString(), "disconnected");
    EXPECT_EQ(info["reason"].asString(), "tcp_error");
    EXPECT_EQ(info["phase"].asString(), e.phase);
  }
  // The first registration is untouched.
  EXPECT_TRUE(session_->NodesManagerGetConnectionAliveStatus("5"));
}

TEST_F(SessionConnectionsTest, TheLaunchCodeBecomesTheAcknowledgementOfTheStartOrder) {
  struct Case {
    int code;
    const char* ack;
  };
  const Case cases[] = {{0, "OK"},         {2, "no_driver"},           {16, "device_busy"},
                        {19, "no_device_id"}, {125, "canceled"},     {-16, "remote_device_busy"},
                        {7, "error"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string tag = "order-" + std::to_string(++n);
    Json::Value order(Json::objectValue);
    order["cmd"] = n % 2 ? "conn_share" : "conn_add_remote";
    order["tag"] = tag;
    order["cid"] = std::to_string(300 + n);
    session_->GetWorkLoop()->PerformSync(
        [&] { session_->DeviceConnectionWasLaunched(order["cid"].asString(), order, c.code); });
    const Json::Value ack = central_.NextAnswer(tag);
    ASSERT_FALSE(ack.isNull());
    EXPECT_EQ(ack["err"].asString(), c.ack);
    EXPECT_EQ(ack["cmd"], order["cmd"]);
    EXPECT_EQ(ack["cid"], order["cid"]);
  }
  EXPECT_TRUE(central_.Lines("BAD").empty());
}

}  // namespace
}  // namespace corvane::testing
