// The session's server link against the stand-in central server: login,
// activation, a client's attach, the command table, the ends of a login and
// link faults.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "core/config_file.h"
#include "core/platform.h"
#include "service/master_commands.h"
#include "usb/devices/usb_device.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionLinkTest = SessionFixture;

std::set<std::string> Members(const Json::Value& value) {
  std::set<std::string> names;
  for (const auto& name : value.getMemberNames()) names.insert(name);
  return names;
}

TEST(MasterCommandTable, AKeepAliveIntervalIsReadFromNumbersTextsAndBooleans) {
  struct Case {
    const char* json;
    bool read;
    int seconds;
  };
  const Case cases[] = {
      {"30", true, 30},          {"\"12\"", true, 12},     {"true", true, 1},
      {"false", true, 0},        {"-4", false, 0},          {"2147483648", false, 0},
      {"\"12abc\"", false, 0}, {"\"\"", false, 0},       {"[1]", false, 0},
      {"{}", false, 0},          {"null", false, 0},        {"\"99999999999\"", false, 0}, {"\"-1\"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value value;
    ASSERT_TRUE(Core::ParseJson(c.json, value));
    int seconds = -99;
    EXPECT_EQ(ReadPingInterval(value, seconds), c.read);
    if (c.read) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST_F(SessionLinkTest, HelloLoginAndActivationReachTheServerAndTheClients) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  // The answer is held until the client below has attached: a loaded
  // machine could otherwise finish the login first.
  central.Set("login", "none");
  central.Set("ping", "1");
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5001));
  ASSERT_TRUE(Create());
  // A client attached before the login sees the session log in.
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  EXPECT_FALSE(client.WaitForLogged(false).isNull());

  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  // An acknowledgement first, then the answer.
  Json::Value answer;
  answer["cmd"] = "login";
  answer["tag"] = login["tag"];
  answer["err"] = "ACK";
  ASSERT_TRUE(central.Send(answer));
  answer["err"] = "OK";
  answer["nid"] = "42";
  answer["server"] = "central-1";
  ASSERT_TRUE(Core::ParseJson(R"({"acc":{"lvl":2}})", answer["x_accs"]));
  ASSERT_TRUE(Core::ParseJson(R"({"b":1})", answer["x_banners"]));
  ASSERT_TRUE(central.Send(answer));
  EXPECT_EQ(Members(login), (std::set<std::string>{"cmd", "tag", "email", "hid", "app_ver", "os",
                                                   "proto", "supported", "x_node"}));
  EXPECT_EQ(login["email"].asString(), "owner@example.test");
  EXPECT_EQ(login["hid"].asString(), kHid);
  EXPECT_EQ(login["os"]["bits"].asInt(), static_cast<int>(sizeof(void*) * 8));
  const std::regex tag("master-" + Platform::GetHostname() + "-[0-9]+-[0-9]+");
  EXPECT_TRUE(std::regex_match(login["tag"].asString(), tag)) << login["tag"].asString();
  // The keep-alive starts at once and repeats every second.
  EXPECT_FALSE(central.Next("KEEPALIVE 1").empty());
  EXPECT_FALSE(central.Next("KEEPALIVE 1").empty());

  const Json::Value logged = client.WaitForLogged(true);
  ASSERT_FALSE(logged.isNull());
  EXPECT_TRUE(logged["status"]["server"]["connected"].asBool());
  const Json::Value info = client.WaitFor(
      [](const Json::Value& m) { return m["cmd"] == "node_info" && m["nid"] == "42"; });
  ASSERT_FALSE(info.isNull());
  EXPECT_EQ(info["server"].asString(), "central-1");
  EXPECT_EQ(info["email"].asString(), "owner@example.test");
  EXPECT_EQ(session_->GetNodeID(), "42");
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ(record_->node_id, "42");
  }
  // The later steps in their order; nothing was pending, so nothing is fixed.
  ASSERT_TRUE(Eventually([&] { return steps_->Called("KeepdevReconnect"); }));
  const std::vector<std::string> expected = {
      "LaunchChats",  // at construction
      "LaunchDeviceConnections", "ClearDeviceInvites", "LaunchNodesManager",
      "UpdateAccounts {\"acc\":{\"lvl\":2}}", "UpdateBanners {\"b\":1}", "LaunchChats",
      "ResendInvites", "StatsTimer", "KeepdevReconnect"};
  EXPECT_EQ(steps_->Calls(), expected);
  EXPECT_TRUE(central.Lines("BAD").empty()) << central.Lines("BAD")[0];
}

TEST_F(SessionLinkTest, TheHardwareIdFallsBackToTheMachinesWithoutADescription) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", "", 5002));
  ASSERT_TRUE(Create());
  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  EXPECT_EQ(login["hid"].asString(), Platform::GetSystemHID());
}

TEST_F(SessionLinkTest, ListsChangedDuringTheLoginAreFixedAtActivation) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Set("login", "none");
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5003));
  ASSERT_TRUE(Create());
  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  // A device plugged in while the login is pending.
  auto device = std::make_shared<USB::Device>();
  device->vendorId = 0x1234;
  device->serial = "P1";
  session_->UpdateDevices({{device->GetDeviceID(), device}});
  Json::Value answer;
  answer["cmd"] = "login";
  answer["tag"] = login["tag"];
  answer["err"] = "OK";
  answer["nid"] = "43";
  central.Send(answer);
  ASSERT_TRUE(Eventually([&] { return steps_->Called("SendDevicesDiff"); }));
  EXPECT_TRUE(ServiceLog().Contains("Fixing devices list"));
  EXPECT_FALSE(ServiceLog().Contains("Fixing network interfaces list"));
  EXPECT_FALSE(ServiceLog().Contains("Fixing mappings list"));
}

// A client's first status never waits for the disk: the account's activity
// mark is saved after it, and not at all once it is stored, also by an
// earlier run of the service. The configuration's lock, held by the test,
// stands for a disk that does not finish a write.
TEST_F(SessionLinkTest, AnAttachingClientHearsTheServiceBeforeAnySaveAndTheMarkIsKept) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  const auto stored = [&] {
    return Settings::User::GetUserInfo(record_->title, record_->email)["activity"].asBool();
  };
  ASSERT_FALSE(stored());
  // `writes`: whether the attach has a mark to store.
  const auto attach = [&](bool writes) {
    // What the session's login left on its loop is done first.
    ASSERT_TRUE(session_->GetWorkLoop()->PerformSync([] {}));
    TestClient client;
    std::atomic<bool> attached{false};
    auto disk = std::make_unique<Core::ConfigFile::Lock>(Settings::Global::def_config_path());
    ASSERT_TRUE(disk->Held());
    std::thread attaching([&] {
      EXPECT_TRUE(client.Attach(*session_));
      attached = true;
    });
    EXPECT_FALSE(client.WaitForCmd("service_status").isNull());
    EXPECT_FALSE(client.WaitForCmd("node_info").isNull());
    if (!writes) {
      EXPECT_TRUE(Eventually([&] { return attached.load(); }));
    }
    disk.reset();
    attaching.join();
    EXPECT_TRUE(stored());
  };
  {
    SCOPED_TRACE("the mark is new");
    attach(true);
  }
  {
    SCOPED_TRACE("this session stored it");
    attach(false);
  }
  EndSession();
  central.SkipToLastTaken();
  ASSERT_TRUE(Create());
  ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }));
  {
    SCOPED_TRACE("stored before the session began");
    attach(false);
  }
}

// The session's loop can be busy for seconds, with a save on a loaded disk
// for one: a client attaching meanwhile still hears from the service at once,
// and a reader of the stored records does not wait for the save either. The
// configuration's lock, held by the test, stands for a disk that does not
// finish the write.
TEST_F(SessionLinkTest, AClientAttachingWhileTheLoopSavesHearsTheServiceAtOnce) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  ASSERT_TRUE(session_->GetWorkLoop()->PerformSync([] {}));
  auto disk = std::make_unique<Core::ConfigFile::Lock>(Settings::Global::def_config_path());
  ASSERT_TRUE(disk->Held());
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    record_->nodename = "renamed";
  }
  std::atomic<bool> saved{false};
  session_->GetWorkLoop()->Perform([&] {
    record_->SaveChange("the node name");
    saved = true;
  });
  TestClient client;
  std::thread attaching([&] { EXPECT_TRUE(client.Attach(*session_)); });
  EXPECT_FALSE(client.WaitForCmd("service_status").isNull());
  EXPECT_FALSE(client.WaitForCmd("node_info").isNull());
  std::atomic<bool> read{false};
  std::thread reading([&] {
    EXPECT_NE(Settings::User::GetUserInfo(record_->title, record_->email)["nodename"], "renamed");
    read = true;
  });
  EXPECT_TRUE(Eventually([&] { return read.load(); }));
  EXPECT_FALSE(saved.load());
  disk.reset();
  reading.join();
  attaching.join();
  EXPECT_TRUE(Eventually([&] { return saved.load(); }));
  EXPECT_EQ(Settings::User::GetUserInfo(record_->title, record_->email)["nodename"], "renamed");
}

TEST_F(SessionLinkTest, AClientsCommandIsForwardedOnlyOnceActivatedWithItsOwnTag) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Set("login", "none");
  UseServer(central.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5004));
  ASSERT_TRUE(Create());
  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());

  Json::Value command;
  command["cmd"] = "connect_remote_dev";
  command["tag"] = "client-7";
  command["devid"] = "USB/1";
  std::atomic<int> answered{0};
  auto forward = [&] {
    return session_->ControlRequestsMaster(
        command, [](const Json::Value&) {}, [&](const Json::Value&) { ++answered; },
        [](const std::string&, const Json::Value&) {});
  };
  EXPECT_FALSE(forward());  // linked but not logged in

  Json::Value answer;
  answer["cmd"] = "login";
  answer["tag"] = login["tag"];
  answer["err"] = "OK";
  answer["nid"] = "42";
  central.Send(answer);
  ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }));
  EXPECT_TRUE(forward());
  const Json::Value forwarded = central.NextMessage("connect_remote_dev");
  EXPECT_EQ(forwarded["tag"].asString(), "client-7");
  EXPECT_TRUE(Eventually([&] { return answered.load() == 1; }));
}

TEST_F(SessionLinkTest, TheCommandTableAnswersAsEachRowSays) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  struct Case {
    const char* message;
    const char* answer;  // null: no answer at all
  };
  const Case cases[] = {
      {R"({"cmd":"ping","tag":"t1"})", R"({"cmd":"ping","err":"OK","tag":"t1"})"},
      {R"({"cmd":"config","tag":"t2","cid":"c9"})",
       R"({"cid":"c9","cmd":"config","err":"not_supported","tag":"t2"})"},
      {R"({"cmd":"Ping","tag":"t3","cid":7,"chid":"h"})",
       R"({"cid":7,"cmd":"Ping","err":"not_supported","tag":"t3"})"},
      {R"({"cmd":"nothing","tag":"t4","chid":"h4"})",
       R"({"chid":"h4","cmd":"nothing","err":"not_supported","tag":"t4"})"},
      {R"({"cmd":"ping","tag":"t5","err":"OK"})", nullptr},
      {R"({"cmd":"multiconn","tag":"t6","multiconn":{}})", nullptr},
      {R"({"cmd":"banner","tag":"t7","x_banners":{"n":1}})", nullptr},
      {R"({"cmd":"team","tag":"t8","team":{"m":{}}})", nullptr},
      {R"({"cmd":"inf_acc","tag":"t9","x_accs":{"a":1}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Json::Value message;
    ASSERT_TRUE(Core::ParseJson(c.message, message));
    ASSERT_TRUE(central.Send(message));
    if (c.answer) {
      const Json::Value got = central.NextAnswer(message["tag"].asString());
      EXPECT_EQ(Core::JsonCompact(got), c.answer);
    }
  }
  // One more answered command shows that the silent ones were not answered late.
  central.Send(Json::Value(Json::objectValue));  // no "cmd": not in the table
  central.Skip();
  Json::Value last;
  Core::ParseJson(R"({"cmd":"ping","tag":"t10"})", last);
  central.Send(last);
  EXPECT_FALSE(central.NextAnswer("t10").isNull());
  for (const char* tag : {"\"t5\"", "\"t6\"", "\"t7\"", "\"t8\"", "\"t9\""})
    for (const auto& line : central.Lines("RECV"))
      EXPECT_EQ(line.find(std::string("\"tag\":") + tag), std::string::npos) << line;
  EXPECT_TRUE(steps_->Called("UpdateBanners {\"n\":1}"));
  EXPECT_TRUE(steps_->Called("UpdateTeamInfo {\"m\":{}}"));
  EXPECT_TRUE(steps_->Called("UpdateAccounts {\"a\":1}"));
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionLinkTest, HelloOfAnotherProtocolIsLoggedAndStillLogsIn) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["tag"] = "h1";
  hello["proto"] = 4;
  central.Send(hello);
  EXPECT_FALSE(central.NextMessage("login").isNull());
  EXPECT_TRUE(ServiceLog().Contains("***: "));
  // The second answer finds the session active and changes nothing.
  EXPECT_TRUE(Eventually([] { return ServiceLog().Contains("is already activated."); }));
  EXPECT_TRUE(session_->IsActivated());
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"hello\"", ms(300)));
}

TEST_F(SessionLinkTest, GoodbyeWithoutReasonLogsOutWithAnEmptyReasonAfterTheDispatch) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  Json::Value goodbye;
  goodbye["cmd"] = "goodbye";
  goodbye["tag"] = "g1";
  central.Send(goodbye);
  ASSERT_TRUE(Eventually([&] { return !Logouts().empty(); }));
  EXPECT_EQ(Logouts(), std::vector<std::string>{""});
  EXPECT_TRUE(ServiceLog().Contains("***: "));
  EXPECT_TRUE(ServiceLog().Contains("is logging out..."));
  EXPECT_FALSE(session_->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
  // Never acknowledged.
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"goodbye\"", ms(300)));
}

TEST_F(SessionLinkTest, AfterTerminateNoCommandIsAnswered) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  session_->Terminate();
  Json::Value ping;
  ping["cmd"] = "ping";
  ping["tag"] = "late";
  session_->OnMasterCommand("ping", "late", ping);
  EXPECT_TRUE(ServiceLog().Contains("terminating: ignoring incoming command: ping"));
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"ping\"", ms(300)));
  EXPECT_TRUE(central.QuietFor("LINK 2", ms(500)));
}

TEST_F(SessionLinkTest, AClientThatStopsReadingHoldsUpNeitherTheSessionNorOtherClients) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  // A client whose end of the link is never read.
  TransportPair stalled = MakePlainPair();
  ASSERT_TRUE(session_->AddControlClient(
      JSON::Connection::Create(stalled.transport, "client", "svc-"), "root"));
  TestClient reader;
  ASSERT_TRUE(reader.Attach(*session_));
  ASSERT_FALSE(reader.WaitForCmd("node_info").isNull());
  // Far more than the socket buffers hold, sent from the session's loop.
  session_->Post([](SessionImpl& session) {
    for (int i = 0; i < 3000; ++i) session.GetControl().BroadcastNodeInfo();
  });
  Json::Value ping;
  ping["cmd"] = "ping";
  ping["tag"] = "still-there";
  central.Send(ping);
  EXPECT_FALSE(central.NextAnswer("still-there").isNull());
  EXPECT_TRUE(Eventually([&] { return reader.Size() >= 3000; }));
}

}  // namespace
}  // namespace corvane::testing
