// The device-connection registry against a scripted USB transport and a
// recording session: registration, starting the device end, the server's
// connection record, statistics, queries, the transports' reports and the
// keep-device requests.
#include <gtest/gtest.h>

#include <set>

#include "tests/peers/device_connections_support.h"
#include "usb/devices/com_device.h"
#include "usb/devices/usb_device.h"

namespace corvane {
namespace {

using testing::dc::FakeFactory;
using testing::dc::FakeTransport;
using testing::dc::Log;
using testing::dc::LogLines;
using testing::dc::Params;
using testing::dc::Refreshes;
using testing::dc::SessionStandIn;
using Registry = Session::DeviceConnections;

// Runs a registry for node "42". Parameters with nid_server "42" therefore describe a device this
// node serves, and those with nid_client "42" a device it attaches. Tests call Launch themselves,
// so that behaviour before it can be checked too.
class DeviceConnectionsTest : public ::testing::Test {
 protected:
  // The log is shared by the whole program, so lines left by an earlier test would otherwise
  // satisfy a Contains here.
  DeviceConnectionsTest() : session_("42"), registry_(MakeOptions()) { Log().Clear(); }
  ~DeviceConnectionsTest() override {
    // Terminate comes first because removing connections queues refreshes on the session's loop;
    // Drain then lets them run while refreshes_ still exists. A test that has already terminated
    // the registry only gets a log line from the second call.
    registry_.Terminate();
    session_.Drain();
  }

  Registry::Options MakeOptions() {
    Registry::Options o;
    o.make_transport = factory_.Factory();
    o.refresh_devices = refreshes_.Hook();
    // Bounds how long Terminate waits for transports to report their end. The test of that bound
    // expects this number in the log text and measures against it, so the three change together.
    o.terminate_wait_ms = 2000;
    return o;
  }
  std::shared_ptr<FakeTransport> AddOne(const std::string& cid, const Json::Value& params) {
    // Last returns the newest transport whatever Add did, so after a refused Add it would be an
    // earlier connection's; the expectation exposes that.
    EXPECT_TRUE(registry_.Add(cid, params, nullptr)) << cid;
    return factory_.Last();
  }

  // Declaration order matters: MakeOptions uses the factory and refreshes while registry_ is being
  // constructed, and the registry is destroyed before the three objects it points to.
  FakeFactory factory_;
  Refreshes refreshes_;
  SessionStandIn session_;
  Registry registry_;
};

// Add is refused until Launch has given the registry a session, and a second Launch is refused as
// well.
TEST_F(DeviceConnectionsTest, AddReadsCompressionKeepdevAndPeer) {
  EXPECT_FALSE(registry_.Add("1", Params("d", "42", "17"), nullptr));
  EXPECT_TRUE(Log().Contains("DeviceConnections is dead."));
  ASSERT_TRUE(registry_.Launch(&session_));
  EXPECT_FALSE(registry_.Launch(&session_));
  EXPECT_TRUE(Log().Contains("Already launched"));

  struct Case {
    const char* zip;
    Json::Value keepdev;  // null: absent
    int compression;
    bool keep;
  };
  // The names match exactly and in lower case: "lz4" gives 2, "zlib" gives 1, and the other texts,
  // "LZ4" among them, give 0. Keepdev needs a JSON true; the text "true" and the number 1 leave it
  // off.
  const Case cases[] = {
      {"lz4", true, 2, true},       {"zlib", Json::Value(), 1, false},
      {"no", "true", 0, false},     {"bestspeed", false, 0, false},
      {"bestsize", 1, 0, false},    {"LZ4", Json::Value(), 0, false},
  };
  unsigned cid = 100;
  for (const auto& c : cases) {
    Json::Value p = Params("dev", "42", "17", c.zip);
    // A null row leaves the member out altogether; assigning the null would make it present with a
    // null value.
    if (!c.keepdev.isNull()) p["keepdev"] = c.keepdev;
    // Incremented before use, so the first row is connection 101, which the peer check after the
    // loop relies on.
    auto t = AddOne(std::to_string(++cid), p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, cid);
    EXPECT_EQ(t->compression, c.compression) << c.zip;
    EXPECT_EQ(t->keepdev.load(), c.keep) << c.zip;
    // The factory is handed the session's own loop, not one made by the registry.
    EXPECT_EQ(t->delegateLoop, session_.GetWorkLoop());
  }
  // Peer: the client when this node serves, else the server.
  EXPECT_EQ(registry_.GetPeerNodeId("101"), "17");
  AddOne("200", Params("dev", "9", "42"));
  EXPECT_EQ(registry_.GetPeerNodeId("200"), "9");
  EXPECT_EQ(registry_.GetPeerNodeId("999"), "");

  // A duplicate keeps the first record and makes no transport.
  auto first = factory_.For(200);
  EXPECT_FALSE(registry_.Add("200", Params("other", "5", "6"), nullptr));
  EXPECT_TRUE(Log().Contains("Device connection #200 already registered"));
  // Last still being the old transport shows the duplicate was refused before the factory was
  // called.
  EXPECT_EQ(factory_.Last(), first);
  EXPECT_EQ(registry_.GetConnection("200")->devid, "dev");
  EXPECT_EQ(registry_.GetPeerNodeId("200"), "9");
}

// Transports report with an unsigned number, and the registry finds the record by its text id. An
// id must therefore come back unchanged: "007" would become 7, then "7", and no report would find
// it.
TEST_F(DeviceConnectionsTest, AddRefusesIdsThatDoNotSurviveTheTransportNumber) {
  ASSERT_TRUE(registry_.Launch(&session_));
  // 4294967296 is one more than a 32-bit unsigned can hold; the largest that fits, 4294967295, is
  // among the accepted ids below.
  for (const char* bad : {"", "007", "00", "-5", "+5", "12a", " 5", "5 ", "4294967296",
                          "99999999999", "0x10", "1.0"}) {
    // Cleared on each pass, so the message must come from this id and not from the one before.
    Log().Clear();
    EXPECT_FALSE(registry_.Add(bad, Params("d", "42", "17"), nullptr)) << "'" << bad << "'";
    EXPECT_FALSE(LogLines("is not a decimal number").empty()) << bad;
  }
  // None of the refused ids got as far as making a transport.
  EXPECT_EQ(factory_.Last(), nullptr);
  for (const char* good : {"0", "7", "4294967295"}) {
    auto t = AddOne(good, Params("d", "42", "17"));
    ASSERT_TRUE(t);
    EXPECT_EQ(std::to_string(t->id), good);
  }
}

// Two registries play the two nodes of one connection and receive the same parameters, so the keys
// they set on their transports can be compared.
TEST_F(DeviceConnectionsTest, AddKeyTable) {
  ASSERT_TRUE(registry_.Launch(&session_));
  SessionStandIn otherSession("17");
  // Built from the same factory and refresh hooks as registry_, so Last returns whichever
  // transport either registry made most recently.
  Registry other{MakeOptions()};
  ASSERT_TRUE(other.Launch(&otherSession));

  // 16 bytes and "==": the key is 24 bytes, the last eight zero.
  const std::string key24 = "AAECAwQFBgcICQoLDA0ODw==";
  std::vector<unsigned char> expected;
  for (unsigned char i = 0; i < 16; ++i) expected.push_back(i);
  // resize keeps the values 0 to 15 and appends eight zeros, 16 + 8 = 24.
  expected.resize(24, 0);

  Json::Value p = Params("d", "42", "17");
  p["symmetric_key"] = key24;
  auto here = AddOne("1", p);
  // Ids are unique within one registry, so "1" is free here although registry_ already holds it.
  ASSERT_TRUE(other.Add("1", p, nullptr));
  auto there = factory_.Last();
  const auto hereKey = here->key.Get(), thereKey = there->key.Get();
  // Both optionals are checked with an assertion because the next lines dereference them.
  ASSERT_TRUE(hereKey && thereKey);
  EXPECT_EQ(*hereKey, expected);
  EXPECT_EQ(*thereKey, *hereKey) << "both nodes derive the same key";

  p["symmetric_key"] = "";
  EXPECT_FALSE(AddOne("2", p)->key.Get().has_value());

  Log().Clear();
  p["symmetric_key"] = "%%%%****";
  auto bad = AddOne("3", p);
  EXPECT_FALSE(bad->key.Get().has_value());
  EXPECT_FALSE(LogLines("could not be Base64-decoded").empty());
  EXPECT_TRUE(LogLines("%%%%****").empty()) << "the key text never reaches the log";
  EXPECT_TRUE(registry_.IsActive("3"));

  // The copy for control clients carries no key.
  Json::Value info(Json::objectValue);
  ASSERT_TRUE(registry_.GetConnectionInfo("1", info));
  EXPECT_FALSE(info.isMember("symmetric_key"));
  EXPECT_EQ(info["devid"], "d");
  // The key is removed from the copy alone; the record keeps its parameters as they were given.
  EXPECT_EQ(registry_.GetConnection("1")->params["symmetric_key"], key24);
  // The second pair needs the same order as the fixture's destructor: end the registry, then drain
  // the session's loop that its refreshes were queued on.
  other.Terminate();
  otherSession.Drain();
}

// Walks the results of starting a device: 125 before Launch, 19 for an unknown id, 22 when the
// device or transport refuses, 16 for a virtual port name already claimed, and 0 when the launch
// is accepted.
TEST_F(DeviceConnectionsTest, StartCodes) {
  auto usb = std::make_shared<USB::Device>();
  auto com = std::make_shared<COM::Device>();
  Json::Value command(Json::objectValue);
  command["cmd"] = "conn_share";
  command["tag"] = "t1";

  EXPECT_EQ(registry_.StartDeviceServer("1", "p", usb, 0, command), 125);
  EXPECT_EQ(registry_.StartDeviceClient("1", "p", 0, command), 125);
  ASSERT_TRUE(registry_.Launch(&session_));
  EXPECT_EQ(registry_.StartDeviceServer("1", "p", usb, 0, command), 19);
  EXPECT_EQ(registry_.StartDeviceClient("1", "p", 0, command), 19);
  // Refreshes run on the session's loop, so a count of zero means something only once that loop
  // has been emptied.
  session_.Drain();
  EXPECT_EQ(refreshes_.Count(), 0) << "no refresh for an unknown id";

  auto served = AddOne("10", Params("usb-dev", "42", "17"));
  EXPECT_EQ(registry_.StartDeviceServer("10", "share-1", usb, 30, command), 0);
  EXPECT_EQ(served->launched, "usb-server");
  EXPECT_EQ(served->launchIdle, 30);
  // Starting a device replaces the phase given at Add and stores the command, which UTLaunched
  // later hands back.
  EXPECT_EQ(registry_.GetConnection("10")->params["phase"], "share-1");
  EXPECT_EQ(registry_.GetConnection("10")->command, command);

  // Three refusals follow: by the transport, for a missing device, and for a serial device, whose
  // launch the fake transport refuses whatever acceptLaunch says.
  served->acceptLaunch = false;
  EXPECT_EQ(registry_.StartDeviceServer("10", "p", usb, 0, command), 22);
  EXPECT_EQ(registry_.StartDeviceServer("10", "p", nullptr, 0, command), 22);
  EXPECT_EQ(registry_.StartDeviceServer("10", "p", com, 0, command), 22);
  EXPECT_EQ(served->launched, "com-server");
  // Connection 10 was started four times, one accepted and three refused. WaitCount is satisfied
  // by more than four, so the loop is drained before the exact count.
  EXPECT_TRUE(refreshes_.WaitCount(4));
  session_.Drain();
  EXPECT_EQ(refreshes_.Count(), 4) << "one refresh per start, refused or not";
  EXPECT_TRUE(refreshes_.AllOn(session_.LoopThread()));

  // Attaching: a plain device, then serial ports with virtual names.
  auto attached = AddOne("20", Params("usb-dev", "9", "42"));
  EXPECT_EQ(registry_.StartDeviceClient("20", "add-1", 15, command), 0);
  EXPECT_EQ(attached->launched, "usb-client");
  EXPECT_EQ(attached->launchIdle, 15);
  // The first two ports are given the same virtual name, "ttyV0", though their server nodes
  // differ; the third gets "ttyV1".
  session_.SetComportName("COM/ttyS0", "9", "ttyV0");
  session_.SetComportName("COM/ttyS1", "8", "ttyV0");
  session_.SetComportName("COM/ttyS2", "8", "ttyV1");
  auto port0 = AddOne("30", Params("COM/ttyS0", "9", "42"));
  auto port1 = AddOne("31", Params("COM/ttyS1", "8", "42"));
  auto port2 = AddOne("32", Params("COM/ttyS2", "8", "42"));
  // The conflict is found among registered connections: 30 has not been started yet, and still its
  // name blocks 31. The transport is not asked, so launched stays empty.
  EXPECT_EQ(registry_.StartDeviceClient("31", "p", 0, command), 16) << "ttyV0 is 30's";
  EXPECT_EQ(port1->launched, "");
  EXPECT_EQ(registry_.StartDeviceClient("30", "p", 0, command), 16) << "and 31's";
  EXPECT_EQ(port0->launched, "");
  // A served connection with the same name is no conflict: only this node's
  // attached ones count. Linux then refuses the serial port itself.
  session_.SetComportName("COM/ttyS3", "42", "ttyV1");
  AddOne("33", Params("COM/ttyS3", "42", "17"));
  // Code 22 together with a recorded launch shows that the name check passed and the refusal came
  // from the transport. A conflict would have given 16 and no launch.
  EXPECT_EQ(registry_.StartDeviceClient("32", "p", 5, command), 22);
  EXPECT_EQ(port2->launched, "com-client:ttyV1");
  EXPECT_EQ(port2->launchIdle, 5);

  // UTLaunched hands the stored command and the code on; a launch that raced
  // the close does not reopen the connection.
  served->reportEnd = false;
  ASSERT_TRUE(registry_.Close("10"));
  EXPECT_FALSE(registry_.IsActive("10"));
  // Delivered on the session's loop, where the launch report is then expected to arrive.
  session_.GetWorkLoop()->Perform([this] { registry_.UTLaunched(10, 16); });
  auto launched = session_.WaitFor("launched", "10");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->code, 16);
  EXPECT_EQ(launched->json, command);
  EXPECT_EQ(launched->thread, session_.LoopThread());
  EXPECT_FALSE(registry_.IsActive("10"));
  // Sends the end withheld above, so the record goes now and the fixture's Terminate does not wait
  // out its bound for it.
  served->ReportOnOwnLoop("terminated");
}

// The server's record of a connection is copied member by member. Six members must be present as
// text: nid_server, nid_client, devid, link, zip and st. A redid is required when link is
// "redirector", and keepdev is optional. Anything else is dropped.
TEST_F(DeviceConnectionsTest, MasterInfoTable) {
  ASSERT_TRUE(registry_.Launch(&session_));
  AddOne("5", Params("d", "42", "17"));
  Json::Value full(Json::objectValue);
  full["nid_server"] = "42";
  full["nid_client"] = "17";
  full["devid"] = "d";
  full["link"] = "direct";
  full["keepdev"] = true;
  full["zip"] = "lz4";
  full["st"] = "shared";
  full["extra"] = "not copied";
  full["symmetric_key"] = "c2VjcmV0c2VjcmV0";

  ASSERT_TRUE(registry_.SetMasterInfo("5", full));
  Json::Value kept = registry_.GetMasterInfo("5");
  EXPECT_FALSE(kept.isMember("extra"));
  EXPECT_FALSE(kept.isMember("symmetric_key"));
  EXPECT_EQ(kept["keepdev"], true);
  EXPECT_EQ(kept["st"], "shared");

  struct Case {
    std::string name;
    std::function<void(Json::Value&)> change;
    bool ok;
  };
  // Each row alters one complete record. A required member that is missing or of the wrong type
  // makes the input incomplete, while a keepdev of the wrong type is merely left out.
  const std::vector<Case> cases = {
      {"missing nid_server", [](Json::Value& v) { v.removeMember("nid_server"); }, false},
      {"missing nid_client", [](Json::Value& v) { v.removeMember("nid_client"); }, false},
      {"missing devid", [](Json::Value& v) { v.removeMember("devid"); }, false},
      {"missing link", [](Json::Value& v) { v.removeMember("link"); }, false},
      {"missing zip", [](Json::Value& v) { v.removeMember("zip"); }, false},
      {"missing st", [](Json::Value& v) { v.removeMember("st"); }, false},
      {"nid_server number", [](Json::Value& v) { v["nid_server"] = 42; }, false},
      {"nid_client number", [](Json::Value& v) { v["nid_client"] = 17; }, false},
      {"devid object", [](Json::Value& v) { v["devid"] = Json::objectValue; }, false},
      {"link bool", [](Json::Value& v) { v["link"] = true; }, false},
      {"zip null", [](Json::Value& v) { v["zip"] = Json::Value(); }, false},
      {"st array", [](Json::Value& v) { v["st"] = Json::arrayValue; }, false},
      {"redirector without redid", [](Json::Value& v) { v["link"] = "redirector"; }, false},
      {"redirector with numeric redid",
       [](Json::Value& v) {
         v["link"] = "redirector";
         v["redid"] = 3;
       },
       false},
      {"redirector with redid",
       [](Json::Value& v) {
         v["link"] = "redirector";
         v["redid"] = "r1";
       },
       true},
      {"udp without redid", [](Json::Value& v) { v["link"] = "udp"; }, true},
      {"keepdev as text", [](Json::Value& v) { v["keepdev"] = "true"; }, true},
      {"keepdev absent", [](Json::Value& v) { v.removeMember("keepdev"); }, true},
  };
  for (const auto& c : cases) {
    // Stores a good record before each row, so a null afterwards proves that the incomplete input
    // erased what was there. It also has to come before the log is cleared.
    ASSERT_TRUE(registry_.SetMasterInfo("5", full)) << "reset";
    Json::Value input = full;
    c.change(input);
    Log().Clear();
    EXPECT_EQ(registry_.SetMasterInfo("5", input), c.ok) << c.name;
    const Json::Value got = registry_.GetMasterInfo("5");
    if (!c.ok) {
      EXPECT_TRUE(got.isNull()) << c.name;
      EXPECT_TRUE(Log().Contains("master info is incomplete! discard it.")) << c.name;
      EXPECT_TRUE(Log().Contains("input info was:")) << c.name;
    } else {
      EXPECT_TRUE(got.isObject()) << c.name;
    }
    // The input contains a key and a refusal logs the input, so the key's text must have been
    // masked on the way.
    EXPECT_TRUE(LogLines("c2VjcmV0c2VjcmV0").empty()) << c.name << ": key logged";
  }
  ASSERT_TRUE(registry_.SetMasterInfo("5", full));
  Json::Value withText = full;
  withText["keepdev"] = "true";
  Log().Clear();
  ASSERT_TRUE(registry_.SetMasterInfo("5", withText));
  EXPECT_FALSE(registry_.GetMasterInfo("5").isMember("keepdev"));
  // The numbers are JsonCpp value types: 5 is booleanValue, 4 is stringValue.
  EXPECT_TRUE(Log().Contains("Type error while copying member keepdev: expected 5, got 4"));
  Json::Value withRedid = full;
  withRedid["redid"] = "r9";
  ASSERT_TRUE(registry_.SetMasterInfo("5", withRedid));
  // The link is still "direct" here, so even a well-formed redid is not copied.
  EXPECT_FALSE(registry_.GetMasterInfo("5").isMember("redid")) << "only copied for relays";

  Log().Clear();
  // A value that is no object is turned away before anything is copied, and the stored record
  // survives; an incomplete object, by contrast, clears it.
  EXPECT_FALSE(registry_.SetMasterInfo("5", Json::Value("text")));
  EXPECT_TRUE(Log().Contains("JSON type error"));
  EXPECT_TRUE(registry_.GetMasterInfo("5").isObject()) << "a non-object changes nothing";
  EXPECT_FALSE(registry_.SetMasterInfo("6", full));
  EXPECT_TRUE(registry_.GetMasterInfo("6").isNull());
}

// Byte counts become kilobytes of 1024 as doubles: 1536 / 1024 = 1.5 and 3072 / 1024 = 3.0.
// Members already in the caller's object are kept.
TEST_F(DeviceConnectionsTest, Statistics) {
  ASSERT_TRUE(registry_.Launch(&session_));
  auto t = AddOne("3", Params("d", "42", "17"));
  t->received = 1536;
  t->sent = 3072;
  t->idleSeconds = 90;
  Json::Value stats(Json::objectValue);
  stats["keep"] = 1;
  ASSERT_TRUE(registry_.GetConnectionStats("3", stats));
  EXPECT_TRUE(stats["kbytes_in"].isDouble());
  EXPECT_DOUBLE_EQ(stats["kbytes_in"].asDouble(), 1.5);
  EXPECT_TRUE(stats["kbytes_out"].isDouble());
  EXPECT_DOUBLE_EQ(stats["kbytes_out"].asDouble(), 3.0);
  // Ninety idle seconds are set on the transport, but the idle timeout is left out until it is
  // flagged as started.
  EXPECT_FALSE(stats.isMember("idle_timeout"));
  EXPECT_EQ(stats["keep"], 1);

  t->idleStarted = true;
  ASSERT_TRUE(registry_.GetConnectionStats("3", stats));
  EXPECT_EQ(stats["idle_timeout"]["started"], true);
  EXPECT_EQ(stats["idle_timeout"]["seconds"], 90);
  // A fresh object is needed, since stats still holds idle_timeout from the previous read. The
  // fake clears its flag when read, so one start is reported once.
  Json::Value again(Json::objectValue);
  ASSERT_TRUE(registry_.GetConnectionStats("3", again));
  EXPECT_FALSE(again.isMember("idle_timeout")) << "reading cleared the flag";

  Json::Value notObject("x");
  EXPECT_FALSE(registry_.GetConnectionStats("3", notObject));
  EXPECT_FALSE(registry_.GetConnectionStats("4", again));
}

// One long scenario in which later counts depend on earlier steps. Connections 12, 13, 2 and 11
// are removed along the way, and each removal adds one refresh to the total checked near the end.
TEST_F(DeviceConnectionsTest, QueriesAndReports) {
  ASSERT_TRUE(registry_.Launch(&session_));
  // 12 is added before 11, so finding "11" first shows that the order is by id and not by arrival.
  auto t12 = AddOne("12", Params("dev-a", "9", "42"));
  AddOne("11", Params("dev-a", "9", "42"));
  // Neither end of 13 is this node; it matches a search by server and device, but not one for this
  // node's attached connections.
  AddOne("13", Params("dev-a", "9", "17"));
  AddOne("2", Params("dev-b", "42", "9"));
  std::string cid = "junk";
  ASSERT_TRUE(registry_.GetServedConnectionID("9", "dev-a", cid));
  EXPECT_EQ(cid, "11") << "first in id order";
  ASSERT_TRUE(registry_.GetClientConnectionID("9", "dev-a", cid));
  EXPECT_EQ(cid, "11");
  EXPECT_FALSE(registry_.GetServedConnectionID("9", "dev-x", cid));
  // A failed search empties the output and does not leave the previous id in it.
  EXPECT_EQ(cid, "");
  EXPECT_FALSE(registry_.GetClientConnectionID("42", "dev-b", cid)) << "this node serves it";
  EXPECT_TRUE(registry_.GetServedConnectionID("42", "dev-b", cid));
  EXPECT_EQ(cid, "2");

  using Ids = std::unordered_set<std::string>;
  EXPECT_EQ(registry_.GetKnownConnectionIDs(), (Ids{"12", "11", "13", "2"}));
  EXPECT_EQ(registry_.GetActiveConnectionIDs(), (Ids{"12", "11", "13", "2"}));
  // Keeps the closed record registered, so the second Close meets a known but inactive connection:
  // it succeeds without another Terminate.
  t12->reportEnd = false;
  ASSERT_TRUE(registry_.Close("12"));
  ASSERT_TRUE(registry_.Close("12"));
  EXPECT_EQ(t12->terminates.load(), 1) << "a closed record is not terminated again";
  t12->ReportOnOwnLoop("terminated");
  EXPECT_FALSE(registry_.Close("77"));
  EXPECT_TRUE(Log().Contains("Peer connection #77 was not registered"));
  // UTClosed makes the record inactive but leaves it registered, which is why the UTLaunched below
  // can test that it is not reopened.
  session_.GetWorkLoop()->PerformSync([this] { registry_.UTClosed(13, 0); });
  EXPECT_EQ(registry_.GetActiveConnectionIDs(), (Ids{"11", "2"}));
  EXPECT_FALSE(registry_.IsActive("13"));
  session_.GetWorkLoop()->PerformSync([this] { registry_.UTLaunched(13, 0); });
  EXPECT_EQ(registry_.GetActiveConnectionIDs(), (Ids{"11", "2"})) << "closed stays closed";
  // A closed record is not terminated again: its transport ends by itself.
  factory_.For(13)->ReportOnOwnLoop("terminated");

  // UTUpdated: "zip" lands in the parameters and reaches the session; a
  // report without it changes nothing.
  Json::Value zip(Json::objectValue);
  zip["zip"] = "zlib";
  session_.GetWorkLoop()->PerformSync([&] { registry_.UTUpdated(11, zip); });
  auto updated = session_.WaitFor("params", "11");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->nid_server, "9");
  EXPECT_EQ(updated->devid, "dev-a");
  EXPECT_EQ(updated->json, zip);
  EXPECT_EQ(registry_.GetConnection("11")->params["zip"], "zlib");
  Json::Value other(Json::objectValue);
  other["speed"] = 3;
  // Without "zip" the update is neither stored nor passed on, so the session still has the single
  // report from before.
  session_.GetWorkLoop()->PerformSync([&] { registry_.UTUpdated(11, other); });
  EXPECT_EQ(session_.Reports("params").size(), 1u);
  EXPECT_EQ(registry_.GetConnection("11")->params["zip"], "zlib");
  EXPECT_FALSE(registry_.GetConnection("11")->params.isMember("speed"));
  // The request goes to the transport alone, as 2 for "lz4". The stored parameter changes when the
  // transport reports the new compression through UTUpdated.
  EXPECT_TRUE(registry_.SetCompression("11", "lz4"));
  EXPECT_EQ(factory_.For(11)->compressionSet, 2);
  EXPECT_EQ(registry_.GetConnection("11")->params["zip"], "zlib") << "waits for the report";
  EXPECT_TRUE(registry_.SetComportName("42", "dev-b", "ttyV3"));
  EXPECT_EQ(factory_.For(2)->comportName, "ttyV3");
  EXPECT_FALSE(registry_.SetComportName("42", "dev-z", "ttyV3"));

  // CancelIncomplete spares what the server calls shared or reconnecting.
  auto t14 = AddOne("14", Params("dev-d", "9", "42"));
  Json::Value master(Json::objectValue);
  // Any text makes these members complete; only st differs between the three records, and it
  // decides what CancelIncomplete does.
  for (const char* k : {"nid_server", "nid_client", "devid", "link", "zip"}) master[k] = "x";
  master["st"] = "shared";
  ASSERT_TRUE(registry_.SetMasterInfo("11", master));
  master["st"] = "reconnecting";
  ASSERT_TRUE(registry_.SetMasterInfo("14", master));
  master["st"] = "connecting";
  ASSERT_TRUE(registry_.SetMasterInfo("2", master));
  registry_.CancelIncomplete();
  // 2 is closed because the server calls it "connecting". 11 and 14 stay, and 12 and 13 were no
  // longer active.
  EXPECT_EQ(registry_.GetActiveConnectionIDs(), (Ids{"11", "14"}));
  EXPECT_EQ(t14->terminates.load(), 0);
  EXPECT_EQ(factory_.For(2)->terminates.load(), 1);
  EXPECT_TRUE(Log().Contains("incomplete connection #2 is closing"));
  EXPECT_EQ(t12->terminates.load(), 1);

  // UTTerminated on the transport's loop: duration, removal, one refresh.
  auto t11 = factory_.For(11);
  // The end of 2 comes asynchronously from its own loop, so it has to be awaited before the
  // removals are counted.
  ASSERT_TRUE(session_.WaitFor("terminated", "2"));
  ASSERT_TRUE(session_.WaitFor("terminated", "12"));
  t11->ReportOnOwnLoop("terminated", 5);
  auto ended = session_.WaitFor("terminated", "11");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 5);
  EXPECT_EQ(ended->devid, "dev-a");
  EXPECT_EQ(ended->nid_server, "9");
  EXPECT_EQ(ended->phase, "ph0");
  EXPECT_EQ(ended->seconds, 0);
  EXPECT_NE(ended->thread, session_.LoopThread()) << "on the transport's own loop";
  EXPECT_EQ(registry_.GetConnection("11"), nullptr);
  // One refresh per removal (13, 2, 12, 11), on the session's loop.
  EXPECT_TRUE(refreshes_.WaitCount(4));
  session_.Drain();
  EXPECT_EQ(refreshes_.Count(), 4);
  EXPECT_TRUE(refreshes_.AllOn(session_.LoopThread()));

  // An unknown id's end calls nobody.
  const size_t reports = session_.Reports().size();
  // The transport outlives its record because the factory and t11 still hold it, so it can report
  // its end a second time.
  t11->ReportOnOwnLoop("terminated", 0);
  EXPECT_EQ(session_.Reports().size(), reports);
  EXPECT_TRUE(Log().Contains("Peer connection #11 is not registered"));

  // UTDisconnect asks the session to disconnect.
  factory_.For(13)->ReportOnOwnLoop("disconnect");
  EXPECT_TRUE(session_.WaitFor("disconnect", "13"));
}

// The start is moved back 2700 ms, so the duration is a little over 2.7 seconds and must come out
// as 2, cut off and not rounded to 3. About 300 ms remain before the result would become 3.
TEST_F(DeviceConnectionsTest, DurationCountsWholeSecondsSinceAdd) {
  ASSERT_TRUE(registry_.Launch(&session_));
  auto t = AddOne("8", Params("d", "42", "17"));
  // The registration time is the record's; move it back instead of waiting.
  registry_.GetConnection("8")->registered -= boost::posix_time::milliseconds(2700);
  t->ReportOnOwnLoop("terminated");
  auto ended = session_.WaitFor("terminated", "8");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->seconds, 2);
}

// One transport withholds its end and holds Terminate up to the 2000 ms bound; the other reports
// at once and must not be named among those left over.
TEST_F(DeviceConnectionsTest, TerminateGivesUpAfterItsBoundWhenATransportNeverReports) {
  ASSERT_TRUE(registry_.Launch(&session_));
  auto silent = AddOne("4", Params("d", "42", "17"));
  silent->reportEnd = false;
  auto fine = AddOne("5", Params("d", "42", "17"));
  const auto start = std::chrono::steady_clock::now();
  registry_.Terminate();
  const auto took = std::chrono::steady_clock::now() - start;
  // Slightly under the 2000 ms bound, which leaves 100 ms of room for timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(silent->terminates.load(), 1);
  EXPECT_EQ(fine->terminates.load(), 1);
  const auto lines = LogLines("still registered after 2000 ms");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("#4"), std::string::npos);
  EXPECT_EQ(lines[0].find("#5"), std::string::npos);
  EXPECT_TRUE(Log().Contains("Terminated."));
  // Termination is final: new connections are refused and a second Terminate just logs.
  EXPECT_FALSE(registry_.Add("6", Params("d", "42", "17"), nullptr));
  registry_.Terminate();
  EXPECT_TRUE(Log().Contains("Already terminated"));
  // Its end, when it finally comes, is told no one.
  silent->ReportOnOwnLoop("terminated");
  session_.Drain();
  // A zero timeout examines the stored reports once. That is enough, because the late end was
  // delivered synchronously and the loop has been drained.
  EXPECT_FALSE(session_.WaitFor("terminated", "4", 1, std::chrono::milliseconds(0)));
}

// A transport that outlived the bounded wait keeps reporting after its
// registry is gone: every report meets a closed gate, nothing of the
// registry or the session is touched.
TEST_F(DeviceConnectionsTest, ReportsOfATransportThatOutlivesItsRegistryTouchNothing) {
  Registry::Options options = MakeOptions();
  options.terminate_wait_ms = 200;
  // Held by pointer so the registry can be destroyed in the middle of the test while the factory
  // keeps its transport alive.
  auto registry = std::make_unique<Registry>(options);
  ASSERT_TRUE(registry->Launch(&session_));
  ASSERT_TRUE(registry->Add("7", Params("d", "42", "17"), nullptr));
  auto late = factory_.Last();
  late->reportEnd = false;
  // The destructor terminates the registry, waits out the 200 ms for the silent transport and logs
  // that it is left over.
  registry.reset();
  EXPECT_TRUE(Log().Contains("still registered after 200 ms"));
  // With no registry behind the delegate, the answer is false and the session is not asked.
  EXPECT_FALSE(late->ReportOnOwnLoop("reconnecting"));
  late->ReportOnOwnLoop("disconnect");
  late->ReportOnOwnLoop("terminated");
  session_.Drain();
  EXPECT_TRUE(session_.Reports("disconnect").empty());
  EXPECT_TRUE(session_.Reports("reconnect").empty());
  EXPECT_TRUE(session_.Reports("terminated").empty());
}

// Keep-device requests ------------------------------------------------------

TEST_F(DeviceConnectionsTest, ReconnectRequestsFollowTheSessionsAnswers) {
  ASSERT_TRUE(registry_.Launch(&session_));
  auto a = AddOne("21", Params("d1", "9", "42"));
  auto b = AddOne("22", Params("d2", "8", "42"));
  auto c = AddOne("23", Params("d3", "9", "42"));
  c->waiting = false;

  // Offline: the session cannot ask, the transport keeps waiting.
  a->waiting = true;
  Log().Clear();
  // No answer is scripted yet, so the session says false. The transport is told true all the same,
  // meaning it should go on waiting for a later round.
  EXPECT_TRUE(a->ReportOnOwnLoop("reconnecting"));
  auto state = session_.WaitFor("state", "21");
  ASSERT_TRUE(state);
  EXPECT_NE(state->thread, session_.LoopThread());
  auto asked = session_.WaitFor("reconnect", "21");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->thread, state->thread) << "asked on the transport's loop";
  EXPECT_TRUE(Log().Contains("Failed to reconnect device connection #21"));

  // Back online: the next round asks again, for waiting ones only.
  b->waiting = true;
  session_.SetReconnectAnswer([](const std::string&) { return true; });
  registry_.OnKeepdevReconnectAgain();
  // One report from the offline attempt plus one each for 21 and 22 makes three; 23 is not waiting
  // and is passed over. The count is read without waiting because the requests are made before the
  // call returns.
  EXPECT_EQ(session_.Reports("reconnect").size(), 3u);
  EXPECT_TRUE(session_.WaitFor("reconnect", "21", 2));
  EXPECT_TRUE(session_.WaitFor("reconnect", "22"));
  EXPECT_TRUE(Log().Contains("Trying to reconnect device connection #21"));

  // Per node: only that node's waiting connections.
  registry_.OnKeepdevReconnectToNode("8");
  // Of the waiting connections only 22 has node 8 at its other end, which brings the total to
  // four.
  EXPECT_EQ(session_.Reports("reconnect").size(), 4u);
  EXPECT_TRUE(session_.WaitFor("reconnect", "22", 2));
  Log().Clear();
  registry_.OnKeepdevReconnectToNode("5");
  EXPECT_EQ(session_.Reports("reconnect").size(), 4u);
  std::vector<std::string> messages;
  // Keeps the text after the last '|' of each line, dropping what the logger puts in front.
  // Comparing the whole list also shows that nothing else was logged.
  for (const auto& line : Log().Lines()) messages.push_back(line.substr(line.rfind('|') + 1));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "collecting connections related to node 5 waiting for reconnect...",
                          "done"}));

  // A closed connection is told to give up, and nobody is asked.
  ASSERT_TRUE(registry_.Close("23"));
  // Close has already queued the transport's end on this same one-thread loop, so the request runs
  // behind it. False tells the transport to stop waiting.
  EXPECT_FALSE(c->ReportOnOwnLoop("reconnecting"));
  EXPECT_EQ(session_.Reports("reconnect").size(), 4u);
  EXPECT_TRUE(Log().Contains("Unable to reconnect device connection #23"));
}

// The transport was waiting when it reported, but its new link came (the
// other node asked first) while the clients were told of its state: the
// connection asks for nothing, and keeps the link it got.
TEST_F(DeviceConnectionsTest, ALinkThatCameBeforeTheAskIsKeptAndNothingIsAsked) {
  ASSERT_TRUE(registry_.Launch(&session_));
  auto a = AddOne("24", Params("d1", "9", "42"));
  session_.SetReconnectAnswer([](const std::string&) { return true; });
  a->waiting = false;  // SetIoTransport's doing, between the report and the ask
  Log().Clear();
  // True lets the transport carry on; the state report is still made although no reconnect request
  // follows.
  EXPECT_TRUE(a->ReportOnOwnLoop("reconnecting"));
  EXPECT_TRUE(session_.WaitFor("state", "24"));
  EXPECT_TRUE(session_.Reports("reconnect").empty());
  EXPECT_TRUE(Log().Contains("Device connection #24 got its new link before it asked for one"));
  EXPECT_EQ(a->terminates.load(), 0);
}

TEST_F(DeviceConnectionsTest, NewLinksAndKeepdevState) {
  ASSERT_TRUE(registry_.Launch(&session_));
  Json::Value p = Params("d1", "9", "42");
  p["keepdev"] = true;
  auto a = AddOne("31", p);
  AddOne("32", Params("d2", "9", "42"));
  AddOne("33", Params("d3", "8", "42"));

  // An unknown id fails without telling the session of a state change, unlike the four calls for
  // 31 below.
  EXPECT_FALSE(registry_.SetIoTransport("39", nullptr, ""));
  EXPECT_TRUE(Log().Contains("Connection #39 not found"));
  EXPECT_TRUE(session_.Reports("state").empty());

  a->waiting = true;
  EXPECT_TRUE(registry_.IsWaitingReconnect("31"));
  EXPECT_TRUE(registry_.IsKeepdevEnabled("31"));
  EXPECT_FALSE(registry_.IsKeepdevEnabled("32"));
  EXPECT_FALSE(registry_.IsWaitingReconnect("39"));
  Log().Clear();
  EXPECT_TRUE(registry_.SetIoTransport("31", nullptr, "AAECAwQFBgcICQoLDA0ODw=="));
  EXPECT_TRUE(registry_.SetIoTransport("31", nullptr, ""));
  EXPECT_TRUE(registry_.SetIoTransport("31", nullptr, "%%%%"));
  a->ioResult = false;
  // The transport's refusal is returned to the caller, but the key was handed over and the state
  // change is reported, so both counts below come to four.
  EXPECT_FALSE(registry_.SetIoTransport("31", nullptr, ""));
  const auto ioKeys = a->ioKeys.Get();
  ASSERT_EQ(ioKeys.size(), 4u);
  // The same 24-byte form as a key given to Add: 16 decoded bytes and eight zeros.
  EXPECT_EQ(ioKeys[0].size(), 24u);
  EXPECT_TRUE(ioKeys[1].empty());
  EXPECT_TRUE(ioKeys[2].empty());
  EXPECT_FALSE(LogLines("without a usable symmetric key").empty());
  EXPECT_TRUE(LogLines("%%%%").empty());
  EXPECT_EQ(session_.Reports("state").size(), 4u);

  EXPECT_TRUE(registry_.DisableKeepdev("31"));
  EXPECT_FALSE(registry_.IsKeepdevEnabled("31"));
  EXPECT_FALSE(registry_.DisableKeepdev("39"));

  // Device records: only those the server sent, with the connection state.
  a->waiting = true;
  // Nothing is listed until the server has sent a device record. The fake's SetIoTransport cleared
  // the waiting flag, which is why it was set again.
  EXPECT_TRUE(registry_.GetKeepdevConnectionsByNode("9").empty());
  Json::Value record(Json::objectValue);
  record["st"] = "onl";
  record["info"]["nick"] = "printer";
  // Records are matched by node and device together, so the one for d3 finds no connection: 33
  // belongs to node 8.
  registry_.UpdateDevicesInfoByNode("9", {{"d1", record}, {"d3", record}});
  registry_.SetDeviceInfo("32", Json::Value(Json::objectValue));
  Json::Value master(Json::objectValue);
  for (const char* k : {"nid_server", "nid_client", "devid", "link", "zip"}) master[k] = "x";
  master["st"] = "shared";
  ASSERT_TRUE(registry_.SetMasterInfo("31", master));
  auto byNode = registry_.GetKeepdevConnectionsByNode("9");
  ASSERT_EQ(byNode.size(), 1u) << "d2's record is empty, d3 is another node's";
  const Json::Value& conn = byNode["d1"]["conn"];
  EXPECT_EQ(conn["cid"], "31");
  // While the transport waits, "reconnecting" takes the place of the server's "shared"; once
  // waiting is cleared, the server's own word shows again.
  EXPECT_EQ(conn["st"], "reconnecting");
  EXPECT_EQ(conn["link"], "x");
  EXPECT_EQ(byNode["d1"]["info"]["nick"], "printer");
  a->waiting = false;
  EXPECT_EQ(registry_.GetKeepdevConnectionsByNode("9")["d1"]["conn"]["st"], "shared");
  EXPECT_TRUE(registry_.GetKeepdevConnectionsByNode("8").empty());
}

// Masking goes by member name and reaches nested objects and objects inside arrays. It returns the
// masked value separately and leaves other members readable.
TEST(DeviceConnectionsMasking, SecretsAtAnyDepth) {
  Json::Value v;
  v["symmetric_key"] = "k";
  v["a"]["passwd"] = "p";
  v["list"].append(Json::Value());
  v["list"][0]["token"] = "t";
  v["plain"] = "visible";
  const Json::Value m = Session::DeviceConnections::Masked(v);
  EXPECT_EQ(m["symmetric_key"], "***");
  EXPECT_EQ(m["a"]["passwd"], "***");
  EXPECT_EQ(m["list"][0]["token"], "***");
  EXPECT_EQ(m["plain"], "visible");
}

}  // namespace
}  // namespace corvane
