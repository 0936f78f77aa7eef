// Device connections in the session: the reports to the server, the launch
// acknowledgements, termination, disconnect operations and the statistics
// timer, against the stand-in central server with the real registry over
// scripted USB transports.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/json_text.h"
#include "core/semaphore.h"
#include "usb/devices/usb_device.h"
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
    seams_.timings.reconnect_ms = 20;
  }

  void SetUp() override {
    ASSERT_TRUE(central_.Started());
    ASSERT_NO_FATAL_FAILURE(LoggedIn(central_));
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

  // Runs `function` on the session's loop and gives its result.
  template <class Function>
  auto OnLoop(Function function) {
    decltype(function()) result{};
    session_->GetWorkLoop()->PerformSync([&] { result = function(); });
    return result;
  }

  // An end report as a connection's own loop makes it.
  void ReportEnd(const std::string& cid, const std::string& devid, const std::string& nid_server,
                 const std::string& phase, int error, int64_t seconds) {
    std::thread([&] {
      session_->DeviceConnectionWasTerminated(cid, devid, nid_server, phase, error, seconds);
    }).join();
  }

  // The server's record of a connection that the link completed.
  static Json::Value SharedRecord(const Json::Value& params) {
    Json::Value record(Json::objectValue);
    for (const char* key : {"nid_server", "nid_client", "devid", "zip"}) record[key] = params[key];
    record["link"] = "direct";
    record["st"] = "shared";
    return record;
  }

  // The server link drops and the next login hangs; returns once the
  // deactivation has run (it drops what is queued on the session's loop).
  void LoseServerLink() {
    central_.Set("login", "none");
    central_.Do("drop");
    ASSERT_TRUE(Eventually([] { return ServiceLog().Contains("' deactivated."); }));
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

TEST_F(SessionConnectionsTest, AConnectionEndIsReportedOncePerRegistration) {
  struct Case {
    const char* cid;
    int error;
    int64_t seconds;
    const char* reason;  // empty: no "reason"
    int64_t duration;    // 0: no "duration"
  };
  const Case cases[] = {
      {"21", 0, 0, "", 0},
      {"22", 0, 12, "", 12},
      {"23", 104, 3, "tcp_error", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    Establish(c.cid, Params("USB/" + std::string(c.cid), "7", "42", "ph-" + std::string(c.cid)));
    EXPECT_EQ(NextConnInfo()["st"].asString(), "connected");
    ReportEnd(c.cid, "USB/x", "7", "ph-end", c.error, c.seconds);
    // A second report of the same end changes nothing.
    ReportEnd(c.cid, "USB/x", "7", "ph-end", c.error, c.seconds);
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["cid"].asString(), c.cid);
    EXPECT_EQ(info["st"].asString(), "disconnected");
    EXPECT_EQ(info["phase"].asString(), "ph-end");
    // Absent members read as "" and 0.
    EXPECT_EQ(info.isMember("reason"), *c.reason != 0);
    EXPECT_EQ(info["reason"].asString(), c.reason);
    EXPECT_EQ(info.isMember("duration"), c.duration > 0);
    EXPECT_EQ(info["duration"].asInt64(), c.duration);
  }
  // An id whose connection ended may be registered again, and then ends again.
  for (const char* phase : {"ph-first", "ph-second"}) {
    SCOPED_TRACE(phase);
    Establish("24", Params("USB/24", "7", "42", phase));
    EXPECT_EQ(NextConnInfo()["st"].asString(), "connected");
    ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("24"); }));
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["cid"].asString(), "24");
    EXPECT_EQ(info["st"].asString(), "disconnected");
    EXPECT_EQ(info["phase"].asString(), phase);
    ASSERT_TRUE(Eventually([&] { return !session_->NodesManagerGetConnectionAliveStatus("24"); }));
    ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("24"); }));
  }
  // The ends reported above by hand leave their records; the registry's own
  // end of one of them is a duplicate as well.
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("21"); }));
  ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("21"); }));
  // No duplicate slipped in: the next report is the marker's.
  Establish("29", Params("USB/29", "7", "42"));
  EXPECT_EQ(NextConnInfo()["cid"].asString(), "29");
}

// A newer connection of the device may claim it before its link is up, so
// before the registry knows it: a late duplicate of the older end must not
// take the claim away, nor be told to the server or the clients again.
TEST_F(SessionConnectionsTest, ALateDuplicateEndLeavesANewerClaimAndIsToldNoOne) {
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  ASSERT_TRUE(SessionImpl::SetDeviceOwner("USB/C", session_));
  Establish("131", Params("USB/C", "42", "7", "ph-131"));
  ReportEnd("131", "USB/C", "42", "ph-131", 0, 4);
  ASSERT_TRUE(Eventually([&] { return !SessionImpl::GetDeviceOwner("USB/C"); }));

  // The share order of the next connection claims the device again.
  ASSERT_TRUE(SessionImpl::SetDeviceOwner("USB/C", session_));
  ReportEnd("131", "USB/C", "42", "ph-131", 0, 4);
  EXPECT_TRUE(SessionImpl::GetDeviceOwner("USB/C") == session_);
  // The registry's own end of it comes later still.
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("131"); }));
  ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("131"); }));
  EXPECT_TRUE(SessionImpl::GetDeviceOwner("USB/C") == session_);

  // A marker that ends after them all: whatever the duplicates sent came first.
  Establish("132", Params("USB/132", "7", "42"));
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("132"); }));
  size_t ends = 0;
  for (;;) {
    const Json::Value info = NextConnInfo();
    ASSERT_FALSE(info.isNull());
    if (info["cid"].asString() == "132" && info["st"].asString() == "disconnected") break;
    if (info["cid"].asString() == "131" && info["st"].asString() == "disconnected") ++ends;
  }
  EXPECT_EQ(ends, 1u);
  auto deleted = [](const std::string& cid) {
    return [cid](const Json::Value& m) {
      return m["cmd"].asString() == "connection_status" && m["status"].asString() == "deleted" &&
             m["id_connection"].asString() == cid;
    };
  };
  ASSERT_FALSE(client.WaitFor(deleted("132")).isNull());
  const auto got = client.Got();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), deleted("131")), 1);
  SessionImpl::ClearDeviceOwner("USB/C");
}

TEST_F(SessionConnectionsTest, ClosingAConnectionEndsItThroughItsTransport) {
  Establish("31", Params("USB/31", "7", "42", "ph-31"));
  Establish("32", Params("USB/32", "42", "7", "ph-32"));
  Establish("33", Params("USB/33", "7", "42", "ph-33"));
  for (int i = 0; i < 3; ++i) NextConnInfo();
  EXPECT_FALSE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("404"); }));
  EXPECT_FALSE(OnLoop([&] { return session_->ControlClosesLocalDeviceConnection("USB/31"); }));
  EXPECT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("31"); }));
  // The shared device's connection, found by its device id.
  EXPECT_TRUE(OnLoop([&] { return session_->ControlClosesLocalDeviceConnection("USB/32"); }));
  // The node model's "deleted" closes a connection that no link set-up holds.
  session_->GetWorkLoop()->PerformSync([&] {
    session_->NodesManagerUpdatedConnectionStatus("33", "7", "USB/33", "reconnecting", false);
  });
  EXPECT_EQ(factory_.For(33)->terminates.load(), 0);
  session_->GetWorkLoop()->PerformSync([&] {
    session_->NodesManagerUpdatedConnectionStatus("33", "7", "USB/33", "deleted", false);
  });
  std::set<std::string> ended;
  for (int i = 0; i < 3; ++i) {
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["st"].asString(), "disconnected");
    EXPECT_FALSE(info.isMember("reason"));
    EXPECT_EQ(info["phase"].asString(), "ph-" + info["cid"].asString());
    ended.insert(info["cid"].asString());
  }
  EXPECT_EQ(ended, (std::set<std::string>{"31", "32", "33"}));
  EXPECT_TRUE(Eventually([&] { return !session_->HasKnownConnections(); }));
}

TEST_F(SessionConnectionsTest, DisconnectingForgetsTheRememberedConnectionOnTheAttachingSideOnly) {
  struct Case {
    const char* cid;
    const char* nid_server;
    const char* nid_client;
    bool result;
  };
  const Case cases[] = {
      {"41", "7", "42", true},   // attaching side
      {"42", "42", "7", false},  // sharing side: keep-device still goes off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    const std::string devid = "USB/" + std::string(c.cid);
    Json::Value params = Params(devid, c.nid_server, c.nid_client);
    params["keepdev"] = true;
    Establish(c.cid, params);
    record_->AddPendingConnection(params, devid, c.nid_server, "lz4", "", true);
    auto transport = factory_.For(static_cast<unsigned>(std::stoul(c.cid)));
    ASSERT_TRUE(transport);
    ASSERT_TRUE(transport->keepdev.load());
    EXPECT_EQ(OnLoop([&] { return session_->ControlDisconnectsDevice(c.cid); }), c.result);
    EXPECT_FALSE(transport->keepdev.load());
    Json::Value pending;
    EXPECT_EQ(record_->GetPendingConnection(devid, c.nid_server, pending), !c.result);
    // Disconnecting prepares the end; the connection itself stays until closed.
    EXPECT_TRUE(session_->NodesManagerGetConnectionAliveStatus(c.cid));
  }
  EXPECT_FALSE(OnLoop([&] { return session_->ControlDisconnectsDevice("404"); }));
}

TEST_F(SessionConnectionsTest, AnIdleConnectionAsksTheServerToDisconnectAndCloses) {
  Json::Value params = Params("USB/51", "7", "42", "ph-51");
  params["keepdev"] = true;
  Establish("51", params);
  NextConnInfo();
  factory_.For(51)->ReportOnOwnLoop("disconnect");
  const Json::Value request = central_.NextMessage("disconnect_remote_dev");
  EXPECT_EQ(request["cid"].asString(), "51");
  const Json::Value info = NextConnInfo();
  EXPECT_EQ(info["cid"].asString(), "51");
  EXPECT_EQ(info["st"].asString(), "disconnected");
  EXPECT_FALSE(factory_.For(51)->keepdev.load());
}

TEST_F(SessionConnectionsTest, StatisticsComeOnlyFromAnActiveConnection) {
  Establish("61", Params("USB/61", "7", "42"));
  auto transport = factory_.For(61);
  transport->received = 3 * 1024;
  transport->sent = 512;
  transport->idleSeconds = 40;
  transport->idleStarted = true;
  Json::Value stats(Json::objectValue);
  ASSERT_TRUE(OnLoop([&] { return session_->ControlWantsDeviceConnectionStats("61", stats); }));
  EXPECT_DOUBLE_EQ(stats["kbytes_in"].asDouble(), 3.0);
  EXPECT_DOUBLE_EQ(stats["kbytes_out"].asDouble(), 0.5);
  EXPECT_TRUE(stats["idle_timeout"]["started"].asBool());
  EXPECT_EQ(stats["idle_timeout"]["seconds"].asInt(), 40);
  transport->reportEnd = false;  // closed but not yet gone
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("61"); }));
  Json::Value none(Json::objectValue);
  EXPECT_FALSE(OnLoop([&] { return session_->ControlWantsDeviceConnectionStats("61", none); }));
  EXPECT_FALSE(OnLoop([&] { return session_->ControlWantsDeviceConnectionStats("404", none); }));
  transport->ReportOnOwnLoop("terminated");
}

TEST_F(SessionConnectionsTest, DisconnectAllActsOnlyWhileNotLoggedIn) {
  const Json::Value params = Params("USB/71", "7", "42");
  Establish("71", params);
  NextConnInfo();
  // A completed connection outlives the loss of the server link.
  session_->GetWorkLoop()->PerformSync(
      [&] { session_->NodesManagerUpdatedConnInfo("71", SharedRecord(params)); });
  EXPECT_FALSE(OnLoop([&] { return session_->ControlWantsDisconnectAll(); }));
  EXPECT_TRUE(session_->NodesManagerGetConnectionAliveStatus("71"));

  LoseServerLink();
  EXPECT_TRUE(session_->NodesManagerGetConnectionAliveStatus("71"));
  EXPECT_TRUE(OnLoop([&] { return session_->ControlWantsDisconnectAll(); }));
  EXPECT_FALSE(session_->HasKnownConnections());
  EXPECT_GE(factory_.For(71)->terminates.load(), 1);
}

// Ends on the connections' own loops race the loss of the server link and
// the deactivation it brings, round after round: the session logs in again
// after each restore, keeps answering its clients, and tells each end to the
// clients once and to the server at most once (a link that is down carries
// nothing).
TEST_F(SessionConnectionsTest, ConnectionEndsRaceTheLossOfTheServerLink) {
  constexpr int kRounds = 200;
  constexpr int kPerRound = 3;
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  Json::Value ask(Json::objectValue);
  ask["cmd"] = "get_local_list_dev";
  std::vector<std::string> all;
  int next = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // Each round begins on a new login.
    if (round > 0) {
      ASSERT_FALSE(central_.Next("LINK ").empty()) << round;
    }
    ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); })) << round;
    std::vector<std::string> ids;
    for (int i = 0; i < kPerRound; ++i) {
      const std::string cid = std::to_string(next++);
      Establish(cid, Params("USB/" + cid, "7", "42"));
      ids.push_back(cid);
    }
    all.insert(all.end(), ids.begin(), ids.end());
    // One ends through the registry, one is reported ended by hand as well
    // (the deactivation's end of it is then a duplicate), one ends with the
    // deactivation only.
    std::thread ender([&] {
      session_->ControlForcesDisconnectDevice(ids[0]);
      session_->DeviceConnectionWasTerminated(ids[1], "USB/" + ids[1], "7", "ph0", 0, 1);
    });
    central_.Do("drop");
    ender.join();
    ASSERT_TRUE(Eventually([&] {
      for (const auto& cid : ids)
        if (session_->GetConnections().GetConnection(cid)) return false;
      return true;
    })) << round;
    ask["tag"] = "r" + std::to_string(round);
    ASSERT_EQ(client.Call(ask)["err"].asString(), "OK") << round;
  }
  ASSERT_FALSE(central_.Next("LINK ").empty());
  central_.SkipToLastTaken();
  ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }));

  // A marker connection's report comes after every earlier one.
  Establish("9999", Params("USB/9999", "7", "42"));
  ASSERT_FALSE(central_.NextMessage("conn_info").isNull());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : central_.Lines("RECV "))
      if (line.find(R"("cid":"9999")") != std::string::npos) return true;
    return false;
  }));
  std::map<std::string, int> ends;
  size_t logins = 0;
  for (const auto& line : central_.Lines("RECV ")) {
    Json::Value message;
    ASSERT_TRUE(Core::ParseJson(line.substr(line.find(' ', 5) + 1), message)) << line;
    if (message["cmd"].asString() == "login") ++logins;
    if (message["cmd"].asString() == "conn_info" && message["st"].asString() == "disconnected")
      ++ends[message["cid"].asString()];
  }
  // One login for each restore; every end reached the server at most once.
  EXPECT_EQ(logins, size_t(kRounds + 1));
  for (const auto& [cid, count] : ends) EXPECT_EQ(count, 1) << cid;
  EXPECT_TRUE(central_.Lines("BAD").empty());

  // The clients heard of every end exactly once.
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("9999"); }));
  ASSERT_FALSE(client.WaitFor([](const Json::Value& m) {
    return m["cmd"].asString() == "connection_status" && m["status"].asString() == "deleted" &&
           m["id_connection"].asString() == "9999";
  }).isNull());
  std::map<std::string, int> deleted;
  for (const auto& m : client.Got())
    if (m["cmd"].asString() == "connection_status" && m["status"].asString() == "deleted")
      ++deleted[m["id_connection"].asString()];
  for (const auto& cid : all) EXPECT_EQ(deleted[cid], 1) << cid;
}

TEST_F(SessionConnectionsTest, TheNodeModelsConnectionsReachTheRegistryAndTheClientsList) {
  Json::Value list;
  EXPECT_FALSE(OnLoop([&] { return session_->ControlWantsDeviceConnectionsInfo(list); }));

  const Json::Value params = Params("USB/81", "7", "42", "ph-81");
  Establish("81", params);
  NextConnInfo();
  Json::Value record = SharedRecord(params);
  record["symmetric_key"] = "c2VjcmV0";
  record["restore"] = true;
  Json::Value data(Json::objectValue);
  data["conns"]["81"] = record;
  session_->GetWorkLoop()->PerformSync([&] { session_->GetNodes().ProcessConnections(data); });
  // The server's record reached the registry.
  EXPECT_EQ(session_->GetConnections().GetMasterInfo("81")["st"].asString(), "shared");

  ASSERT_TRUE(OnLoop([&] { return session_->ControlWantsDeviceConnectionsInfo(list); }));
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["cid"].asString(), "81");
  EXPECT_EQ(list[0]["nid_server"].asString(), "7");
  EXPECT_EQ(list[0]["devid"].asString(), "USB/81");
  EXPECT_EQ(list[0]["st"].asString(), "shared");
  EXPECT_TRUE(list[0]["restore"].asBool());
  EXPECT_FALSE(list[0].isMember("symmetric_key"));

  // The server deletes it: the registry closes the connection.
  data["conns"]["81"]["st"] = "deleted";
  session_->GetWorkLoop()->PerformSync([&] { session_->GetNodes().ProcessConnections(data); });
  const Json::Value info = NextConnInfo();
  EXPECT_EQ(info["cid"].asString(), "81");
  EXPECT_EQ(info["st"].asString(), "disconnected");
  EXPECT_FALSE(OnLoop([&] { return session_->ControlWantsDeviceConnectionsInfo(list); }));
}

TEST_F(SessionConnectionsTest, TheStatisticsTimerRunsWhileLoggedInAndSendsOnlyToClients) {
  static const std::string kTick = "Sending 'connection_status' to all Control clients by timer";
  auto ticks = [] {
    size_t count = 0;
    for (const auto& line : ServiceLog().Lines())
      if (line.find(kTick) != std::string::npos) ++count;
    return count;
  };
  Establish("91", Params("USB/91", "7", "42"));
  // No client: nothing is sent for several intervals, but the timer runs on.
  std::this_thread::sleep_for(ms(500));
  EXPECT_EQ(ticks(), 0u);
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  ASSERT_TRUE(Eventually([&] { return ticks() >= 3; }));

  // The server link is lost and the login hangs: the timer stops.
  LoseServerLink();
  const size_t stopped = ticks();
  std::this_thread::sleep_for(ms(500));
  EXPECT_EQ(ticks(), stopped);
}

TEST_F(SessionConnectionsTest, LosingTheServerLinkTakesTheNodeModelOffline) {
  Json::Value node(Json::objectValue);
  node["st"] = "onl";
  node["name"] = "bench";
  node["devs"]["USB/1"]["st"] = "onl";
  node["devs"]["USB/1"]["info"]["name"] = "Keyboard";
  session_->GetWorkLoop()->PerformSync([&] {
    std::map<std::string, Json::Value> changed;
    session_->GetNodes().ProcessListDevs("7", "", node, changed);
  });
  ASSERT_EQ(session_->GetNodes().GetNodeStatus("7"), "onl");
  Json::Value device;
  ASSERT_TRUE(session_->GetNodes().GetDeviceInfo("7", "USB/1", device));

  LoseServerLink();
  EXPECT_EQ(session_->GetNodes().GetNodeStatus("7"), "off");
  EXPECT_FALSE(session_->GetNodes().GetDeviceInfo("7", "USB/1", device));
}

// The session's loop also carries other components' work. The server link is
// lost while a hot-plug, a control client's hand-over and a transport's report
// wait behind the loss on that loop: all three still take effect.
TEST_F(SessionConnectionsTest, LosingTheServerLinkLeavesOtherComponentsQueuedWorkToRun) {
  const Json::Value params = Params("USB/61", "7", "42");
  Establish("61", params);
  const auto transport = factory_.Last();
  ASSERT_TRUE(transport);
  // Shared by the server's record: the loss leaves the connection in place.
  ASSERT_TRUE(session_->GetConnections().SetMasterInfo("61", SharedRecord(params)));
  const auto loop = session_->GetWorkLoop();
  ServiceLog().Clear();
  // Holds the loop while the work queues up behind the loss, in this order.
  Core::Semaphore held, release;
  loop->Perform([&] {
    held.Signal();
    release.Wait(30000);
  });
  ASSERT_TRUE(held.Wait(10000));
  const auto queued = [&](size_t before) {
    return Eventually([&] { return loop->GetQueueSize() > before; });
  };
  size_t before = loop->GetQueueSize();
  session_->OnMasterConnectionFailure(std::make_error_code(std::errc::connection_reset));
  ASSERT_TRUE(queued(before));

  auto device = std::make_shared<USB::Device>();
  device->vendorId = 0x1234;
  device->serial = "HOT1";
  before = loop->GetQueueSize();
  std::thread hotplug([&] { session_->UpdateDevices({{device->GetDeviceID(), device}}); });
  const bool hotplugQueued = queued(before);

  TestClient client;
  std::atomic<bool> added{false};
  before = loop->GetQueueSize();
  std::thread handover([&] { added = client.Attach(*session_); });
  const bool handoverQueued = queued(before);

  Json::Value zip(Json::objectValue);
  zip["zip"] = "zlib";
  before = loop->GetQueueSize();
  transport->delegateLoop->Perform(
      [d = transport->delegate, id = transport->id, zip] { d->UTUpdated(id, zip); });
  const bool reportQueued = queued(before);

  release.Signal();
  hotplug.join();
  handover.join();
  ASSERT_TRUE(hotplugQueued && handoverQueued && reportQueued);
  ASSERT_TRUE(Eventually([] { return ServiceLog().Contains("' deactivated."); }));
  EXPECT_TRUE(ServiceLog().Contains("Updating list of devices..."));
  EXPECT_TRUE(added) << "the control client was refused";
  EXPECT_FALSE(client.WaitForCmd("service_status").isNull());
  Json::Value info(Json::objectValue);
  EXPECT_TRUE(Eventually([&] {
    return session_->GetConnections().GetConnectionInfo("61", info) && info["zip"] == "zlib";
  }));
}

TEST_F(SessionConnectionsTest, AnEndFreesTheSharedDeviceUnlessAnotherConnectionStillSharesIt) {
  // Two connections share USB/A from this node; the older one ends first.
  Establish("101", Params("USB/A", "42", "7", "ph-101"));
  Establish("102", Params("USB/A", "42", "8", "ph-102"));
  ASSERT_TRUE(SessionImpl::SetDeviceOwner("USB/A", session_));
  ReportEnd("101", "USB/A", "42", "ph-101", 0, 5);
  EXPECT_EQ(SessionImpl::GetDeviceOwner("USB/A"), session_);
  // The registry's own end of it later is a duplicate: still owned.
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("101"); }));
  ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("101"); }));
  EXPECT_EQ(SessionImpl::GetDeviceOwner("USB/A"), session_);
  // The last one ends: the device is free for any session.
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("102"); }));
  EXPECT_TRUE(Eventually([&] { return !SessionImpl::GetDeviceOwner("USB/A"); }));

  // An attached device's end leaves the owner map alone.
  ASSERT_TRUE(SessionImpl::SetDeviceOwner("USB/B", session_));
  Establish("103", Params("USB/B", "7", "42"));
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("103"); }));
  ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("103"); }));
  EXPECT_EQ(SessionImpl::GetDeviceOwner("USB/B"), session_);
  SessionImpl::ClearDeviceOwner("USB/B");
}

TEST_F(SessionConnectionsTest, ClientsHearOfEachEndOnceAndOfTrafficEveryInterval) {
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  Establish("111", Params("USB/111", "7", "42"));
  auto transport = factory_.For(111);
  auto timed = [](size_t kbytes) {
    return [kbytes](const Json::Value& m) {
      return m["cmd"].asString() == "connection_status" &&
             m["id_connection"].asString() == "111" && !m.isMember("status") &&
             m["stats"]["kbytes_in"].asDouble() >= static_cast<double>(kbytes);
    };
  };
  Json::Value first = client.WaitFor(timed(0));
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(first["id_comp"].asString(), "7");
  EXPECT_EQ(first["id_device"].asString(), "USB/111");
  EXPECT_FALSE(first["auto_connect"].asBool());
  // Traffic shows in the next ticks.
  transport->received = 64 * 1024;
  EXPECT_FALSE(client.WaitFor(timed(64)).isNull());

  // The end: one "deleted", however often it is reported.
  ReportEnd("111", "USB/111", "7", "ph0", 0, 2);
  ReportEnd("111", "USB/111", "7", "ph0", 0, 2);
  auto deleted = [](const Json::Value& m) {
    return m["cmd"].asString() == "connection_status" && m["status"].asString() == "deleted";
  };
  const Json::Value gone = client.WaitFor(deleted);
  ASSERT_FALSE(gone.isNull());
  EXPECT_EQ(gone["id_connection"].asString(), "111");
  EXPECT_EQ(gone["id_comp"].asString(), "7");
  EXPECT_EQ(gone["id_device"].asString(), "USB/111");
  EXPECT_FALSE(gone["auto_connect"].asBool());
  // A marker after it: no second "deleted" came before.
  Establish("112", Params("USB/112", "7", "42"));
  ASSERT_TRUE(OnLoop([&] { return session_->ControlForcesDisconnectDevice("112"); }));
  ASSERT_FALSE(client.WaitFor([&](const Json::Value& m) {
    return deleted(m) && m["id_connection"].asString() == "112";
  }).isNull());
  size_t count = 0;
  for (const auto& m : client.Got())
    if (deleted(m) && m["id_connection"].asString() == "111") ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(SessionConnectionsTest, AFullAccountRecordLackingALiveConnectionPutsItBackAndReportsIt) {
  // 91 attached here and 92 shared from here, both confirmed by the server;
  // 93 never confirmed (its link stands, its device side not yet); 94 named
  // by the record that follows.
  Json::Value restored = Params("USB/91", "7", "42", "ph-91");
  restored["restore"] = true;
  Establish("91", restored);
  NextConnInfo();
  Establish("92", Params("USB/92", "42", "7", "ph-92"), 1);  // accepting: no report
  Establish("93", Params("USB/93", "7", "42", "ph-93"));
  NextConnInfo();
  Establish("94", Params("USB/94", "7", "42", "ph-94"));
  NextConnInfo();
  Json::Value confirmed(Json::objectValue);
  for (const char* cid : {"91", "92", "94"}) {
    Json::Value params(Json::objectValue);
    session_->GetConnections().GetConnectionInfo(cid, params);
    confirmed["conns"][cid] = SharedRecord(params);
  }
  confirmed["conns"]["91"]["restore"] = true;
  session_->GetWorkLoop()->PerformSync([&] { session_->GetNodes().ProcessConnections(confirmed); });

  // A server that lost its table: a complete record naming only 94.
  Json::Value x_accs;
  ASSERT_TRUE(Core::ParseJson(R"({"uid": "u1", "accs": {"u1": {"email": "owner@example.test",
      "nodes": {"7": {"st": "onl", "name": "seven", "devs": {}}}}}})", x_accs));
  x_accs["accs"]["u1"]["conns"]["94"] = confirmed["conns"]["94"];
  session_->GetWorkLoop()->PerformSync([&] { session_->UpdateAccounts(x_accs); });

  // 91 and 92 are reported as when their links stood, in id order, both
  // ends alike; a marker shows that nothing else was.
  for (const char* cid : {"91", "92"}) {
    const Json::Value info = NextConnInfo();
    EXPECT_EQ(info["cid"].asString(), cid) << Core::JsonCompact(info);
    EXPECT_EQ(info["st"].asString(), "connected");
    EXPECT_EQ(info["reason"].asString(), "OK");
    EXPECT_EQ(info["phase"].asString(), std::string("ph-") + cid);
  }
  Establish("95", Params("USB/95", "7", "42"));
  EXPECT_EQ(NextConnInfo()["cid"].asString(), "95");

  // The node model holds them again, as the server had them.
  std::string nid, devid;
  EXPECT_TRUE(session_->GetNodes().GetConnectionOwner("91", nid, devid));
  EXPECT_EQ(nid + " " + devid, "7 USB/91");
  EXPECT_TRUE(session_->GetNodes().GetConnectionOwner("92", nid, devid));
  EXPECT_EQ(nid + " " + devid, "42 USB/92");
  EXPECT_TRUE(session_->GetNodes().GetConnectionOwner("94", nid, devid));
  EXPECT_FALSE(session_->GetNodes().GetConnectionOwner("93", nid, devid));
  Json::Value list;
  ASSERT_TRUE(OnLoop([&] { return session_->ControlWantsDeviceConnectionsInfo(list); }));
  std::map<std::string, Json::Value> listed;
  for (const auto& record : list) listed[record["cid"].asString()] = record;
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["91"]["st"].asString(), "shared");
  EXPECT_TRUE(listed["91"]["restore"].asBool());
  EXPECT_EQ(listed["92"]["nid_client"].asString(), "7");
  for (const char* cid : {"91", "92", "93", "94"})
    EXPECT_TRUE(session_->GetConnections().IsActive(cid)) << cid;
}

}  // namespace
}  // namespace corvane::testing
