// Keep-device and automatic reconnection in the session, in process against
// the stand-in central server: the registry runs scripted transports, the
// node model is fed on the session's loop, the server's answers are scripted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "tests/peers/device_connections_support.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOwn = "42";   // this node, as the stand-in's login answer names it
constexpr const char* kPeer = "7";   // the node that shares the devices
constexpr const char* kDevice = "USB/1-2";

class KeepdevTest : public SessionFixture {
 protected:
  KeepdevTest() {
    seams_.make_steps = [] { return std::make_shared<SessionSteps>(); };
    seams_.connections.make_transport = factory_.Factory();
    seams_.connections.refresh_devices = [] {};
    seams_.connections.terminate_wait_ms = 2000;
    seams_.timings.keepdev_retry_ms = 300;
    seams_.timings.keepdev_ms = 200;
    seams_.timings.auto_defer_ms = 400;
    seams_.timings.auto_retry_step_ms = 100;
    seams_.timings.auto_answer_wait_ms = 60000;
  }

  // Logged in, with the stand-in answering nothing by itself.
  void Start() {
    ASSERT_TRUE(central_.Started());
    ASSERT_NO_FATAL_FAILURE(LoggedIn(central_));
    ASSERT_TRUE(central_.Set("answer", "off"));
    // The activation's own round for waiting connections is behind us.
    ASSERT_TRUE(Logged("collecting connections waiting for reconnect..."));
  }

  // Runs `function` on the session's loop, as the session's own reports do.
  template <class Function>
  void OnLoop(Function function) {
    ASSERT_TRUE(session_->GetWorkLoop()->PerformSync(function));
  }

  // The node model learns the node's status and, when given, one device
  // with its status; `email` names another account's owner.
  void Node(const std::string& status, bool with_device = false, const std::string& nid = kPeer,
            const std::string& email = "", const std::string& device_status = "onl") {
    Json::Value record(Json::objectValue);
    record["st"] = status;
    if (with_device) {
      record["devs"][kDevice]["st"] = device_status;
      record["devs"][kDevice]["info"]["name"] = "Scanner";
    }
    OnLoop([&] {
      std::map<std::string, Json::Value> infos;
      session_->GetNodes().ProcessListDevs(nid, email, record, infos);
    });
  }

  // A connection attaching the peer's device here, with keep-device on.
  std::shared_ptr<dc::FakeTransport> Attached(const std::string& cid) {
    Json::Value params = dc::Params(kDevice, kPeer, kOwn);
    params["keepdev"] = true;
    bool added = false;
    int started = -1;
    OnLoop([&] {
      added = session_->GetConnections().Add(cid, params, nullptr);
      // Completed as the server's record says: a lost server link keeps it.
      Json::Value record(Json::objectValue);
      for (const char* key : {"nid_server", "nid_client", "devid", "zip"}) record[key] = params[key];
      record["link"] = "direct";
      record["st"] = "shared";
      if (added) session_->GetConnections().SetMasterInfo(cid, record);
      if (added) started = session_->GetConnections().StartDeviceClient(cid, "ph0", 0, params);
    });
    EXPECT_TRUE(added);
    EXPECT_EQ(started, 0);
    return factory_.For(static_cast<unsigned>(std::stoul(cid)));
  }

  // The link under the transport goes: it waits and asks for a new one.
  void LoseLink(const std::shared_ptr<dc::FakeTransport>& transport) {
    transport->waiting = true;
    transport->ReportOnOwnLoop("reconnecting");
  }

  // The next "reconnect_dev" the node sends, with the time it was seen.
  Json::Value NextReconnect(Clock::time_point* at = nullptr) {
    Json::Value request = central_.NextMessage("reconnect_dev");
    if (at) *at = Clock::now();
    return request;
  }

  void Answer(const Json::Value& request, const std::string& err) {
    Json::Value reply(Json::objectValue);
    reply["cmd"] = request["cmd"];
    reply["tag"] = request["tag"];
    reply["err"] = err;
    ASSERT_TRUE(central_.Send(reply));
  }

  bool Logged(const std::string& needle) {
    return Eventually([&] { return ServiceLog().Contains(needle); });
  }

  // The pending record of the peer's device as stored in the account file.
  Json::Value Stored() {
    const Json::Value info = Settings::User::GetUserInfo(record_->title, "owner@example.test");
    const Json::Value& node = info["pending_connections"][kPeer];
    const std::string key = BaseDevice::GetDeviceIdNoSerial(kDevice);
    return node.isObject() && node.isMember(key) ? node[key] : Json::Value();
  }

  CentralStandIn central_;
  dc::FakeFactory factory_;
};

TEST_F(KeepdevTest, ALostLinkIsAskedForAgainAfterEachErrorUntilAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl");
  auto transport = Attached("500");
  ASSERT_TRUE(transport);
  LoseLink(transport);
  Clock::time_point at;
  Json::Value request = NextReconnect(&at);
  ASSERT_FALSE(request.isNull());
  EXPECT_EQ(request["cid"], "500");
  EXPECT_EQ(request.getMemberNames(), (std::vector<std::string>{"cid", "cmd", "tag"}));

  for (const char* word : {"error", "no_route"}) {
    SCOPED_TRACE(word);
    const auto answered = Clock::now();
    Answer(request, word);
    request = NextReconnect(&at);
    ASSERT_FALSE(request.isNull());
    EXPECT_EQ(request["cid"], "500");
    EXPECT_GE(at - answered, ms(seams_.timings.keepdev_retry_ms));
  }
  Answer(request, "ACK");
  Answer(request, "OK");
  EXPECT_TRUE(central_.QuietFor("RECV 1 {\"cid\"", ms(3 * seams_.timings.keepdev_retry_ms)));
  EXPECT_TRUE(Logged("Connection 500: Reconnect error: no_route"));
}

TEST_F(KeepdevTest, RetriesStopWhenTheyNoLongerApply) {
  struct Case {
    const char* cid;
    const char* status;  // of the peer node at the retry
    bool still_waiting;
    const char* line;
  };
  const Case cases[] = {
      {"501", "off", true, "Connection 501 with node 7: node is not online (off)"},
      {"511", "onl", false, "Connection 511 no more waiting reconnect"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    Node("onl");
    auto transport = Attached(c.cid);
    ASSERT_TRUE(transport);
    LoseLink(transport);
    const Json::Value request = NextReconnect();
    ASSERT_FALSE(request.isNull());
    EXPECT_EQ(request["cid"], c.cid);
    Node(c.status);
    transport->waiting = c.still_waiting;
    Answer(request, "error");
    ASSERT_TRUE(Logged(c.line));
    // No further reconnect_dev (the previous case's end report may still come).
    EXPECT_TRUE(central_.QuietFor("RECV 1 {\"cid\":\"" + std::string(c.cid) +
                                      "\",\"cmd\":\"reconnect_dev\"",
                                  ms(3 * seams_.timings.keepdev_retry_ms)));
    OnLoop([&] { session_->GetConnections().Close(c.cid); });
    ASSERT_TRUE(Eventually([&] { return transport->terminates.load() > 0; }));
  }
}

TEST_F(KeepdevTest, ConnectionNotFoundClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl");
  auto transport = Attached("502");
  ASSERT_TRUE(transport);
  LoseLink(transport);
  const Json::Value request = NextReconnect();
  ASSERT_FALSE(request.isNull());
  Answer(request, "ACK");
  Answer(request, "connection_not_found");
  ASSERT_TRUE(Eventually([&] { return transport->terminates.load() > 0; }));
  bool active = true;
  OnLoop([&] { active = session_->GetConnections().IsActive("502"); });
  EXPECT_FALSE(active);
  // Its end is reported; no further reconnect_dev follows.
  EXPECT_TRUE(central_.QuietFor("RECV 1 {\"cid\":\"502\",\"cmd\":\"reconnect_dev\"",
                                ms(3 * seams_.timings.keepdev_retry_ms)));
}

TEST_F(KeepdevTest, AskedWhileTheServerLinkIsDownItAsksAfterTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl");
  auto transport = Attached("503");
  ASSERT_TRUE(transport);
  ASSERT_TRUE(central_.Do("stop"));
  ASSERT_TRUE(Eventually([&] { return !session_->IsActivated(); }));
  LoseLink(transport);
  ASSERT_TRUE(Logged("Failed to reconnect device connection #503"));
  central_.Skip();
  ASSERT_TRUE(central_.Do("start"));
  // Before the login: the test may read its line only after the activation.
  const auto logged_in = Clock::now();
  ASSERT_FALSE(central_.NextMessage("login").isNull());
  const Json::Value request = NextReconnect();
  ASSERT_FALSE(request.isNull());
  EXPECT_EQ(request["cid"], "503");
  // The delay runs from the node's activation, which the test sees only
  // after the stand-in has printed the login: half of it shows it waited.
  EXPECT_GE(Clock::now() - logged_in, ms(seams_.timings.keepdev_ms / 2));
}

TEST_F(KeepdevTest, AskingFromTheConnectionsLoopRacesTheLossOfTheServerLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl");
  auto transport = Attached("506");
  ASSERT_TRUE(transport);
  transport->waiting = true;
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  // The registry asks on the connection's own loop, whatever the link does.
  std::thread asking([&] {
    while (!stop.load()) {
      transport->ReportOnOwnLoop("reconnecting");
      ++asked;
      std::this_thread::sleep_for(ms(2));
    }
  });
  for (int round = 0; round < 5; ++round) {
    ServiceLog().Clear();
    ASSERT_TRUE(central_.Do("drop"));
    ASSERT_FALSE(central_.NextMessage("login").isNull());
    // The whole activation, not only its flag: the session ends right after.
    ASSERT_TRUE(Logged("Session 'owner@example.test' activated."));
  }
  stop = true;
  asking.join();
  EXPECT_GT(asked.load(), 0);
  // Asked again on the last link.
  central_.SkipToLastTaken();
  EXPECT_FALSE(central_.NextMessage("reconnect_dev").isNull());
}

TEST_F(KeepdevTest, TheNewLinkReachesTheWaitingTransportWithItsKey) {
  struct Case {
    const char* key;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      // The key is as long as its text, zero-padded, as the peer derives it.
      {"AAECAw==", {0, 1, 2, 3, 0, 0, 0, 0}},
      {"", {}},  // no new key: the transport keeps its cipher settings
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl");
  auto transport = Attached("504");
  ASSERT_TRUE(transport);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LoseLink(transport);
    TransportPair pair = MakePlainPair();
    OnLoop([&] { session_->DeviceConnectorReconnectingOK("504", pair.transport, c.key); });
    const auto ioKeys = transport->ioKeys.Get();
    ASSERT_FALSE(ioKeys.empty());
    EXPECT_EQ(ioKeys.back(), c.bytes);
    EXPECT_TRUE(Logged("P2P: Connection #504 updated with new transport."));
  }
  OnLoop([&] { session_->DeviceConnectorReconnectingOK("999", nullptr, ""); });
  EXPECT_TRUE(Logged("P2P: Failed to update connection #999 with new transport."));
}

TEST_F(KeepdevTest, RememberingNeedsTheDeviceAndItsConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Neither the device nor a connection: nothing stored.
  EXPECT_FALSE(session_->ControlEnablesDeviceReconnect(kDevice, kPeer, "lz4"));
  EXPECT_TRUE(Logged("Unable to get information about device 'USB/1-2' at node #7"));
  Node("onl", true);
  EXPECT_FALSE(session_->ControlEnablesDeviceReconnect(kDevice, kPeer, "lz4"));
  EXPECT_TRUE(Logged("There is no connection established with device 'USB/1-2' at node #7"));
  EXPECT_TRUE(Stored().isNull());

  ASSERT_TRUE(Attached("505"));
  Json::Value master(Json::objectValue);
  master["nid_server"] = kPeer;
  master["nid_client"] = kOwn;
  master["devid"] = kDevice;
  master["link"] = "redirector";
  master["redid"] = "r-9";
  master["keepdev"] = true;
  master["zip"] = "no";
  master["st"] = "shared";
  bool set = false;
  OnLoop([&] { set = session_->GetConnections().SetMasterInfo("505", master); });
  ASSERT_TRUE(set);
  EXPECT_TRUE(session_->ControlEnablesDeviceReconnect(kDevice, kPeer, "zlib"));
  const Json::Value stored = Stored();
  ASSERT_TRUE(stored.isObject()) << Core::JsonCompact(
      Settings::User::GetUserInfo(record_->title, "owner@example.test"));
  EXPECT_EQ(stored["devid"], kDevice);
  EXPECT_EQ(stored["nid_server"], kPeer);
  EXPECT_EQ(stored["zip"], "zlib");  // the command's, not the connection's
  EXPECT_EQ(stored["redid"], "r-9");
  EXPECT_EQ(stored["keepdev"], true);
  EXPECT_EQ(stored["retries"], 0);
  EXPECT_EQ(stored["info"]["name"], "Scanner");

  EXPECT_EQ(session_->ControlDisablesDeviceReconnect(kDevice, kPeer), SessionImpl::Change::kDone);
  EXPECT_TRUE(Stored().isNull());
}

TEST_F(KeepdevTest, AWithdrawnInviteForgetsTheRememberedConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Node("onl", true, kPeer, "other@example.test");
  Json::Value invites(Json::objectValue);
  Json::Value& invite = invites["invites"]["inv-1"];
  invite["nid"] = kPeer;
  invite["devid"] = kDevice;
  invite["st"] = "accepted";
  invite["touid"] = "u-9";
  OnLoop([&] { session_->GetNodes().ProcessInvites(invites); });
  record_->AddPendingConnection(Json::Value(Json::objectValue), kDevice, kPeer, "lz4", "", false);
  record_->Save();
  ASSERT_TRUE(Stored().isObject());
  invite["st"] = "deleted";
  OnLoop([&] { session_->GetNodes().ProcessInvites(invites); });
  EXPECT_TRUE(Stored().isNull());
}

TEST_F(KeepdevTest, AnAutomaticAttemptAsksForTheRememberedDeviceAndABusyOneIsForgotten) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Json::Value device(Json::objectValue);
  device["info"]["name"] = "Scanner";
  record_->AddPendingConnection(device, kDevice, kPeer, "lz4", "", true);
  record_->Save();
  EXPECT_FALSE(session_->PostAutoReconnect(kDevice, kPeer));  // the loop does not run yet
  OnLoop([&] { session_->LaunchAutoReconnect(); });
  ASSERT_TRUE(session_->PostAutoReconnect(kDevice, kPeer));
  const Json::Value request = central_.NextMessage("connect_remote_dev");
  ASSERT_FALSE(request.isNull());
  Json::Value expected(Json::objectValue);
  expected["cmd"] = "connect_remote_dev";
  expected["tag"] = request["tag"];
  expected["devid"] = kDevice;
  expected["nid_client"] = kOwn;
  expected["nid_server"] = kPeer;
  expected["zip"] = "lz4";
  expected["restore"] = true;
  expected["keepdev"] = true;
  EXPECT_EQ(request, expected) << Core::JsonCompact(request);
  Answer(request, "ACK");
  Answer(request, "device_busy");
  ASSERT_TRUE(Eventually([&] { return Stored().isNull(); }));
}

TEST_F(KeepdevTest, ADeactivationDoesNotWaitForAnUnansweredAttempt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Json::Value device(Json::objectValue);
  record_->AddPendingConnection(device, kDevice, kPeer, "no", "", false);
  record_->Save();
  OnLoop([&] { session_->LaunchAutoReconnect(); });
  ASSERT_TRUE(session_->PostAutoReconnect(kDevice, kPeer));
  const Json::Value request = central_.NextMessage("connect_remote_dev");
  ASSERT_FALSE(request.isNull());
  Answer(request, "ACK");
  ASSERT_TRUE(Logged("Waiting for response on 'connect_remote_dev'"));
  // The server goes quiet for good; the link is cut under the waiting attempt.
  const auto cut = Clock::now();
  ASSERT_TRUE(central_.Do("drop"));
  ASSERT_FALSE(central_.NextMessage("login").isNull());
  EXPECT_LT(Clock::now() - cut, ms(seams_.timings.auto_answer_wait_ms / 2));
  EXPECT_FALSE(session_->AutoReconnectRunning());
  EXPECT_EQ(Stored()["retries"], 0);
}

TEST_F(KeepdevTest, AnAppearedDeviceIsTriedAtOnceOnlyWhenItsNodeIsReachable) {
  struct Case {
    const char* nid;
    const char* owner;        // another account's e-mail, or empty
    const char* invite;       // the first invite's status, or empty for none
    bool visible;
    const char* relay;
    const char* device_status;
    const char* expected;     // "scheduled", "deferred" or "" for nothing
  };
  const Case cases[] = {
      {"7", "", "", false, "", "onl", "deferred"},
      {"8", "", "", false, "r-1", "onl", "scheduled"},
      {"9", "", "", true, "", "onl", "scheduled"},
      {kOwn, "", "", true, "", "onl", ""},
      {"10", "", "", true, "", "off", ""},
      {"11", "other@example.test", "", true, "", "onl", ""},
      {"12", "other@example.test", "pending", true, "", "onl", ""},
      {"13", "other@example.test", "accepted", false, "", "onl", "deferred"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  OnLoop([&] { session_->LaunchAutoReconnect(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nid);
    Node("onl", true, c.nid, c.owner, c.device_status);
    if (*c.invite) {
      Json::Value invites(Json::objectValue);
      Json::Value& invite = invites["invites"][std::string("inv-") + c.nid];
      invite["nid"] = c.nid;
      invite["devid"] = kDevice;
      invite["st"] = c.invite;
      invite["touid"] = "u-9";
      OnLoop([&] { session_->GetNodes().ProcessInvites(invites); });
    }
    if (c.visible) {
      Json::Value direct(Json::objectValue);
      direct["direct"][kOwn] = true;
      OnLoop([&] { session_->GetNodes().ProcessNetworkInterfaces(c.nid, direct); });
    }
    // Remembered only now, so the node model's own reports of the node
    // above find nothing to try and the rule is seen alone.
    Json::Value device(Json::objectValue);
    device["info"]["name"] = "Scanner";
    record_->AddPendingConnection(device, kDevice, c.nid, "lz4", c.relay, false);
    record_->Save();
    ServiceLog().Clear();
    central_.Skip();
    const auto appeared = Clock::now();
    OnLoop([&] { session_->AutoReconnectAppearedDevice(c.nid, kDevice); });
    const std::string at = std::string("'") + kDevice + "' at Node#" + c.nid;
    if (!*c.expected) {
      EXPECT_FALSE(ServiceLog().Contains("auto-reconnect device " + at));
      continue;
    }
    EXPECT_TRUE(ServiceLog().Contains("Auto-reconnect of device " + at + " will be " + c.expected));
    const Json::Value request = central_.NextMessage("connect_remote_dev");
    ASSERT_FALSE(request.isNull());
    EXPECT_EQ(request["nid_server"], c.nid);
    if (std::string(c.expected) == "deferred") {
      EXPECT_GE(Clock::now() - appeared, ms(seams_.timings.auto_defer_ms));
    }
    Answer(request, "ACK");
    Answer(request, "OK");
  }
}

TEST_F(KeepdevTest, ARememberedConnectionIsMadeAgainAfterTheLogin) {
  // As after a restart of the service: the account record remembers the
  // connection, and the login's account data shows the device online.
  ASSERT_TRUE(central_.Started());
  central_.Set("x_accs", R"({"uid":"u1","accs":{"u1":{"email":"owner@example.test","nodes":{)"
                         R"("42":{"st":"onl"},"7":{"st":"onl","devs":{"USB/1-2":{"st":"onl",)"
                         R"("info":{"name":"Scanner"}}}}}}}})");
  UseServer(central_.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity(kOwn, kHid, 5301));
  Json::Value device(Json::objectValue);
  device["info"]["name"] = "Scanner";
  record_->AddPendingConnection(device, kDevice, kPeer, "lz4", "r-1", true);
  record_->Save();
  ASSERT_TRUE(Create());
  const Json::Value request = central_.NextMessage("connect_remote_dev");
  ASSERT_FALSE(request.isNull());
  EXPECT_EQ(request["devid"], kDevice);
  EXPECT_EQ(request["nid_client"], kOwn);
  EXPECT_EQ(request["nid_server"], kPeer);
  EXPECT_EQ(request["zip"], "lz4");
  EXPECT_EQ(request["restore"], true);
  EXPECT_EQ(request["keepdev"], true);
  EXPECT_TRUE(session_->AutoReconnectRunning());
}

TEST_F(KeepdevTest, ANodeSeenDirectlyEndsItsDeferralAtOnce) {
  seams_.timings.auto_defer_ms = 600000;
  ASSERT_NO_FATAL_FAILURE(Start());
  OnLoop([&] { session_->LaunchAutoReconnect(); });
  Json::Value device(Json::objectValue);
  record_->AddPendingConnection(device, kDevice, kPeer, "lz4", "", false);
  record_->Save();
  Node("onl", true);
  OnLoop([&] { session_->AutoReconnectAppearedDevice(kPeer, kDevice); });
  ASSERT_TRUE(Logged("will be deferred."));
  EXPECT_TRUE(central_.QuietFor("RECV 1 {\"cmd\":\"connect_remote_dev\"", ms(300)));
  ASSERT_TRUE(session_->PostUnDeferAutoReconnect(kPeer));
  const Json::Value request = central_.NextMessage("connect_remote_dev");
  ASSERT_FALSE(request.isNull());
  EXPECT_EQ(request["devid"], kDevice);
}

}  // namespace
}  // namespace corvane::testing
