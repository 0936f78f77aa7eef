/*
 * Drives the node model with JSON account data and checks three things: the reports it sends, the
 * answers it gives to queries, and its endpoint probes. A recorder serves as the model's delegate
 * and turns reports into text lines, while a feed passes JSON to the model the way the session
 * does. The parameterised test replays steps from fixture files and compares the recorded lines
 * step by step. Most other tests load the full list first and then query or update the model. The
 * prober tests build a model of their own with probe options, since the queue limit and pause are
 * set at construction.
 */
#include "peers/nodes_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "tests/net/tls_support.h"
#include "tests/support/temp_root.h"
#include "tests/peers/connector_rig.h"
#include "tests/peers/nodes_feed.h"

namespace corvane::testing {
namespace {

Json::Value ReadFixture(const std::string& name) {
  std::ifstream in(std::string(NODES_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value value;
  // A file that can't be opened gives empty text rather than an exception, so trouble shows up
  // here under the fixture's name. EXPECT is used because a fatal assertion can't return from a
  // function with a result; the caller goes on with whatever was parsed.
  EXPECT_TRUE(Core::ParseJson(text.str(), value)) << name;
  return value;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// An empty or null array gives an empty vector, which is how a step can demand that nothing was
// reported.
std::vector<std::string> Strings(const Json::Value& array) {
  std::vector<std::string> lines;
  for (const auto& line : array) lines.push_back(line.asString());
  return lines;
}

class NodesModel : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();
    // A failed launch is fatal in SetUp, so the test body doesn't run against a model that was
    // never started.
    ASSERT_TRUE(model.Launch(&recorder));
  }

  // Runs a fixture's steps (its base's first, their lines dropped) and
  // compares each step's report lines, in order.
  void Run(const std::string& name, bool check = true) {
    const Json::Value fixture = ReadFixture(name);
    // Bases can be chained: the call recurses, so the oldest base runs first and all its steps act
    // on the same model. With check off the report lines aren't compared, but the "check" and
    // "owner" queries inside those steps still assert.
    if (fixture["base"].isString()) Run(fixture["base"].asString(), false);
    int index = 0;
    for (const auto& step : fixture["steps"]) {
      SCOPED_TRACE(name + " step " + std::to_string(index++));
      Step(step);
      // Taken even when nothing is compared, because lines left behind would show up in the next
      // step's comparison.
      const auto lines = recorder.Take();
      // A step without "expect" isn't compared at all, whereas an empty "expect" array requires
      // that the step reported nothing.
      if (check && step.isMember("expect")) {
        EXPECT_EQ(lines, Strings(step["expect"]));
      }
    }
  }

  // A step may hold several actions, and they run in this fixed order whatever the order of keys
  // in the file. Flags come first so the scripted answers are in place before the model can ask
  // for them; the queries come last and see the state after the step.
  void Step(const Json::Value& step) {
    // Without "flags" this is null, which has no member names, so the loop is skipped.
    const Json::Value& flags = step["flags"];
    for (const auto& cid : flags.getMemberNames()) {
      const Json::Value& f = flags[cid];
      // Filled by position, so the order must match the fields of Answers. A missing flag reads as
      // false: {"reconnect": true} gives {true, false, false}.
      recorder.Script(cid, {f["reconnect"].asBool(), f["alive"].asBool(), f["keepdev"].asBool()});
    }
    if (step.isMember("feed")) feed.Feed(step["feed"]);
    if (step.isMember("state_changed")) model.OnConnectionStateChanged(step["state_changed"].asString());
    if (step.isMember("offline")) {
      Session::NodesManager::NodeIDs changed;
      const bool result = model.SetOfflineMode(changed);
      std::vector<std::string> ids(changed.begin(), changed.end());
      // Sorted so that the line doesn't depend on the order in which the container yields the ids.
      std::sort(ids.begin(), ids.end());
      std::string list;
      for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
      // The result joins the recorded lines after whatever SetOfflineMode itself reported, so
      // "expect" covers both. Changed nodes 200 and 300 with a true result give "offline true
      // 200,300"; no changed nodes give "-" as the list.
      recorder.Note(std::string("offline ") + (result ? "true" : "false") + " " +
                    (list.empty() ? "-" : list));
    }
    if (step.isMember("check")) {
      const Json::Value& want = step["check"];
      Json::Value device(Json::objectValue);
      const bool found = model.GetDeviceInfo(want["nid"].asString(), want["devid"].asString(), device);
      if (want["absent"].asBool()) {
        EXPECT_FALSE(found) << device.toStyledString();
      } else {
        // A fatal failure returns from Step alone: the "owner" part is skipped, but Run goes on to
        // the next step.
        ASSERT_TRUE(found);
        // The status is compared even if the fixture gives none, in which case null is expected;
        // the name is compared only on request.
        EXPECT_EQ(device["st"], want["st"]);
        if (want.isMember("name")) {
          EXPECT_EQ(device["info"]["name"], want["name"]);
        }
      }
    }
    if (step.isMember("owner")) {
      const Json::Value& want = step["owner"];
      std::string nid, devid;
      const bool found = model.GetConnectionOwner(want["cid"].asString(), nid, devid);
      EXPECT_EQ(found, !want["absent"].asBool());
      if (found) {
        // Both ids are joined into one string, such as "200/d1", so a mismatch prints the whole
        // owner.
        EXPECT_EQ(nid + "/" + devid, want["nid"].asString() + "/" + want["devid"].asString());
      }
    }
  }

  // The order of these members matters. The model keeps working with the recorder it was launched
  // with and the feed holds a reference to the model, so destruction in reverse order takes the
  // feed first and the recorder last.
  NodesRecorder recorder{"100"};
  Session::NodesManager model;
  AccountFeed feed{model};
};

class NodesFixture : public NodesModel, public ::testing::WithParamInterface<const char*> {};

TEST_P(NodesFixture, ReportsInOrder) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AccountData, NodesFixture,
                         ::testing::Values("full_list.json", "difference.json",
                                           "node_deleted.json", "node_off.json", "invites.json",
                                           "reconnecting.json", "offline.json"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in a test
                           // name, so "full_list.json" becomes "full_list". A parameter without a
                           // dot would make resize throw, so keep the extension.
                           std::string name = info.param;
                           name.resize(name.find('.'));
                           return name;
                         });

TEST_F(NodesModel, QueriesAfterTheFullList) {
  // The report lines of this fixture are compared by ReportsInOrder, so here it just sets up
  // state.
  Run("full_list.json", false);
  // Our own node: "eip" is its external address flag; the other node's is
  // whether it answers directly.
  feed.Feed(Parse(R"({"diff": true, "accs": {"u1": {"nodes": {
      "100": {"eip": true}, "200": {"devs": {"d2": {"st": "off"}}}}}}})"));
  Json::Value info;
  ASSERT_TRUE(model.GetNodeInfo("200", info));
  EXPECT_EQ(info["st"], "onl");
  EXPECT_EQ(info["name"], "desk");
  EXPECT_EQ(info["eip"], false);
  EXPECT_FALSE(info.isMember("email"));
  EXPECT_EQ(info["devs"].getMemberNames(), std::vector<std::string>{"d1"});  // d2 is "off"

  ASSERT_TRUE(model.GetNodeInfo("100", info));
  EXPECT_EQ(info["eip"], true);

  // Another account's node lists the devices it shares with us, whatever
  // their state.
  feed.Feed(Parse(R"({"diff": true, "accs": {"u2": {"email": "bob@x", "nodes": {
      "300": {"devs": {"d3": {"st": "off"}, "d5": {"st": "onl", "info": {"kind": "usb"}}}}}}}})"));
  ASSERT_TRUE(model.GetNodeInfo("300", info));
  EXPECT_EQ(info["email"], "bob@x");
  // d5 has just been fed as online and is still left out, while d3 is listed although it is off.
  EXPECT_EQ(info["devs"].getMemberNames(), std::vector<std::string>{"d3"});
  EXPECT_EQ(info["devs"]["d3"]["st"], "off");

  Json::Value invites;
  ASSERT_TRUE(model.GetInviteInfo("300", "d3", invites));
  EXPECT_EQ(invites["i1"]["touid"], "u1");
  Json::Value connection;
  ASSERT_TRUE(model.GetConnectionInfo("200", "d1", connection));
  EXPECT_EQ(connection["cid"], "7");
  // The client is identified by e-mail in the answer, and its uid is not passed on.
  EXPECT_EQ(connection["email_client"], "me@x");
  EXPECT_FALSE(connection.isMember("uid_client"));

  EXPECT_EQ(model.GetIdleTimeoutForDevice("200", "d1"), 30);
  // An unknown device also yields 0, as the next test shows, so the number alone doesn't tell the
  // two apart.
  EXPECT_EQ(model.GetIdleTimeoutForDevice("200", "d2"), 0);
  EXPECT_EQ(model.GetNodeStatus("300"), "onl");
  EXPECT_TRUE(model.FromMyAccount("200"));
  EXPECT_FALSE(model.FromMyAccount("300"));
  // An unknown node counts as not ours.
  EXPECT_FALSE(model.FromMyAccount("999"));
  EXPECT_EQ(model.GetAllNodes(), (Session::NodesManager::NodeIDs{"100", "200", "300"}));
  EXPECT_EQ(model.GetKnownConnectionIDs(), (std::set<std::string>{"7", "8", "9"}));
}

TEST_F(NodesModel, QueryErrorsNameWhatIsMissing) {
  Run("full_list.json", false);
  // One failing query: how to run it, the log text it must leave, and whether it takes an output
  // value that it must clear even when it fails.
  struct Case {
    const char* what;
    std::function<bool(Json::Value&)> query;
    const char* log;
    bool fills = true;  // clears its output argument
  };
  // Invites for a device that exists but has none fail with the same message as a missing device.
  // The idle time-out has no output value, so its lambda turns the number into a bool, where 0
  // means failure, and sets fills to false.
  const Case cases[] = {
      {"node info, unknown node", [&](Json::Value& out) { return model.GetNodeInfo("999", out); },
       "Unable to find node #999"},
      {"device, unknown node",
       [&](Json::Value& out) { return model.GetDeviceInfo("999", "d1", out); },
       "Unable to find node #999"},
      {"device, unknown device",
       [&](Json::Value& out) { return model.GetDeviceInfo("200", "zz", out); },
       "Device 'zz' at node #200 was not found"},
      {"invites, device without any",
       [&](Json::Value& out) { return model.GetInviteInfo("200", "d1", out); },
       "Device 'd1' at node #200 was not found"},
      {"connection, device without one",
       [&](Json::Value& out) { return model.GetConnectionInfo("200", "d2", out); },
       "Connection for device 'd2' at node #200 was not found"},
      {"idle time-out, unknown device",
       [&](Json::Value&) { return model.GetIdleTimeoutForDevice("200", "zz") != 0; },
       "Unable to find device zz @ node #200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two cases expect the same text about node #999, so an old line could satisfy the later one
    // if the log weren't cleared.
    Log().Clear();
    Json::Value out(Json::objectValue);
    // The marker shows whether the query emptied its output: it must be gone for the queries that
    // fill one and must survive the idle time-out query.
    out["stale"] = 1;
    EXPECT_FALSE(c.query(out));
    EXPECT_TRUE(Log().Contains(c.log));
    EXPECT_EQ(out.isMember("stale"), !c.fills);
  }
  Log().Clear();
  // An output that already holds an array is refused, even though node 200 exists; null and object
  // values are accepted.
  Json::Value array(Json::arrayValue);
  EXPECT_FALSE(model.GetNodeInfo("200", array));
  EXPECT_TRUE(Log().Contains("Bad argument"));
}

TEST_F(NodesModel, LifecycleRefusesWhatItCannotServe) {
  // SetUp has launched this model already, so this is a second launch.
  EXPECT_FALSE(model.Launch(&recorder));
  EXPECT_TRUE(Log().Contains("Already launched"));
  Session::NodesManager other;
  // A refused launch leaves the model unlaunched, which is the state the next three calls are
  // tested in.
  EXPECT_FALSE(other.Launch(nullptr));
  std::map<std::string, Json::Value> infos;
  EXPECT_FALSE(other.ProcessListDevs("1", "", Json::Value(Json::objectValue), infos));
  EXPECT_FALSE(other.ProcessConnections(Json::Value(Json::objectValue)));
  Session::NodesManager::NodeIDs changed;
  EXPECT_FALSE(other.SetOfflineMode(changed));

  // Terminate forgets the nodes; the model can be launched again.
  Run("full_list.json", false);
  model.Terminate();
  EXPECT_EQ(model.GetNodeStatus("200"), "");
  ASSERT_TRUE(model.Launch(&recorder));
  Json::Value info;
  EXPECT_FALSE(model.GetNodeInfo("200", info));
  // Run has already taken the fixture's lines, so a line here could only come from Terminate or
  // the second launch; neither may report.
  EXPECT_TRUE(recorder.Take().empty());
}

// Members of the wrong JSON type read as absent: nothing throws and the
// stored values stay.
TEST_F(NodesModel, WrongTypesReadAsAbsent) {
  Run("full_list.json", false);
  // The texts are valid JSON with wrong types at different depths: node fields, devices, whole
  // nodes, whole sections, invites, connections and endpoints. "diff" is true in each, because
  // without it the feed would reset the model and there would be no stored values to keep.
  const char* updates[] = {
      R"({"diff": true, "accs": {"u1": {"nodes": {"200": {"st": 5, "name": [], "devs": "x"}}}}})",
      R"({"diff": true, "accs": {"u1": {"nodes": {"200": {"devs": {"d1": 7, "d2": {"st": {}}}}}}}})",
      R"({"diff": true, "accs": {"u1": {"nodes": {"200": "onl", "201": null}}}})",
      R"({"diff": true, "accs": [], "invites": [1], "conns": "x"})",
      R"({"diff": true, "invites": {"i1": "deleted", "i9": {"nid": 3, "st": "accepted"}}})",
      R"({"diff": true, "conns": {"7": [], "8": {"st": 1}, "11": {"st": "shared"}}})",
      R"({"diff": true, "accs": {"u2": {"email": "bob@x", "nodes": {"300": {
          "addr": {"10.1.1.1:5000": "yes", "x": true}, "direct": {"100": "true"},
          "udp": "1", "eip": 1, "ssl_crt_no": 17}}}}})",
  };
  for (const char* update : updates) {
    SCOPED_TRACE(update);
    Json::Value data;
    ASSERT_TRUE(Core::ParseJson(update, data));
    EXPECT_NO_THROW(feed.Feed(data));
  }
  Json::Value info;
  ASSERT_TRUE(model.GetNodeInfo("200", info));
  EXPECT_EQ(info["st"], "onl");
  EXPECT_EQ(info["name"], "desk");
  EXPECT_EQ(info["devs"].getMemberNames(), (std::vector<std::string>{"d1", "d2"}));
  // The string "true" under "direct" is not a boolean, so it doesn't make the node visible.
  EXPECT_FALSE(model.IsVisible("300"));
  Json::Value connection;
  ASSERT_TRUE(model.GetConnectionInfo("300", "d3", connection));
  EXPECT_EQ(connection["st"], "shared");
}

TEST_F(NodesModel, DumpListsDevicesAndFlags) {
  Run("full_list.json", false);
  // Cleared so that the dump found below is the one logged for the next update and not one from
  // loading the list.
  Log().Clear();
  feed.Feed(Parse(R"({"diff": true, "accs": {"u1": {"nodes": {"200": {"st": "onl"}}}}})"));
  // A copy, so the iterator found below stays valid whatever is logged later.
  const auto lines = Log().Lines();
  const auto dump = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    // Captured lines hold control bytes in escaped form, so the expected text must be escaped the
    // same way or its newlines and tabs would never match.
    return line.find(Core::Logging::EscapeControlBytes("\nNode #200:\n")) != std::string::npos;
  });
  ASSERT_NE(dump, lines.end());
  // Compared as one unbroken piece, so the order of the fields, the padding and the tabs all
  // count.
  EXPECT_NE(dump->find(Core::Logging::EscapeControlBytes(
                "\tcomp_name  : desk\n\tstatus     : onl\n\texternal_ip: 0\n"
                       "\tvisible    : Unvisible\n\tudp_natt   : Uncompatible\n"
                       "\tdevices    :\n\t\t'd1':\n\t\t\tkind       : usb\n"
                       "\t\t\tname       : Key\n\t\t\tdescription: k\n\t\t\tstatus     : onl\n")),
            std::string::npos)
      << *dump;
}

// The prober bounds its queue, and Terminate ends probes in their pause.
TEST(NodesProber, QueueIsBoundedAndTerminateEndsThePause) {
  Log();
  NodesRecorder recorder("100");
  Session::NodesManager::ProbeOptions options;
  // Four endpoints meet a queue of two: ports 1 and 2 are taken, 3 and 4 are dropped. The minute's
  // pause comes before connecting, so no place frees up while the test looks.
  options.queue_limit = 2;
  options.pause_ms = 60000;
  Session::NodesManager model(options);
  ASSERT_TRUE(model.Launch(&recorder));
  Log().Clear();
  Json::Value record;
  for (int port = 1; port <= 4; ++port) record["addr"]["127.0.0.1:" + std::to_string(port)] = true;
  ASSERT_TRUE(model.ProcessNetworkInterfaces("70", record));
  ASSERT_TRUE(model.ProcessNetworkInterfaces("70", record));  // the first two again: not queued
  // A repeat must be recognised as pending before the limit is applied; otherwise port 1 would be
  // logged as dropped by the second call.
  EXPECT_FALSE(Log().Contains("Probe '[127.0.0.1]:1' of node 70 dropped"));
  EXPECT_TRUE(Log().Contains("Probe '[127.0.0.1]:3' of node 70 dropped"));
  EXPECT_TRUE(Log().Contains("Probe '[127.0.0.1]:4' of node 70 dropped"));
  const int64_t start = Core::Tools::SteadyTime();
  model.Terminate();
  EXPECT_LT(Core::Tools::SteadyTime() - start, 10000);  // not the minute's pause
  EXPECT_FALSE(Log().Contains("connecting..."));
  // Lets anything already posted to the loop run first, so that an empty list really means no
  // report.
  recorder.Drain();
  EXPECT_TRUE(recorder.Take().empty());
}

// A probe over loopback: the whole 20-byte serial is compared.
TEST(NodesProber, LoopbackProbeComparesTheWholeSerial) {
  Log();
  SSL::Initialize();
  if (TestAuthority().certificate.empty()) GTEST_SKIP() << "the build has its own authority";
  TempDir dir;
  const std::string file = WriteTemp(dir.Path(), "node43.pem",
                                     NodeIdentity("node 43", "7F112233445566778899AABBCCDDEEFF00112233"));
  // Port 0 lets the system pick a free port, and the PEM file serves as both certificate and key.
  PeerProcess server({OPENSSL_PROGRAM, "s_server", "-accept", "127.0.0.1:0", "-cert", file,
                      "-key", file});
  const std::string line = server.WaitForLine("ACCEPT ");
  ASSERT_NE(line.rfind(':'), std::string::npos) << server.Output();
  // The chosen port is what follows the last colon, so an "ACCEPT" line ending in ":41873" gives
  // "41873".
  const std::string port = line.substr(line.rfind(':') + 1);

  NodesRecorder recorder("100", SSL::CreateContext(NodeIdentity("node 100", "64"), "", true));
  Session::NodesManager::ProbeOptions options;
  options.pause_ms = 10;
  Session::NodesManager model(options);
  ASSERT_TRUE(model.Launch(&recorder));
  Json::Value record;
  // Lower case and an extra leading zero byte: the serial must match by value, not as text.
  record["ssl_crt_no"] = "007f112233445566778899aabbccddeeff00112233";
  record["addr"]["127.0.0.1:" + port] = true;
  ASSERT_TRUE(model.ProcessNetworkInterfaces("43", record));
  ASSERT_TRUE(recorder.WaitLine("nodevis 43 true true"));
  Json::Value expected(Json::arrayValue);
  expected.append("127.0.0.1:" + port);
  EXPECT_EQ(model.GetVisibleEndpoints("43"), expected);
  EXPECT_TRUE(Log().Contains("Probe '[127.0.0.1]:" + port + "': node id - 43, cert serial - " +
                             "7F112233445566778899AABBCCDDEEFF00112233."));

  // The same certificate announced for a node whose serial differs by the
  // low 32 bits alone stays invisible.
  record["ssl_crt_no"] = "00112233";
  ASSERT_TRUE(model.ProcessNetworkInterfaces("44", record));
  // The node is invisible until a probe succeeds, so the next check means something only after the
  // refusal was logged. The line gives the announced node and serial, not those in the
  // certificate.
  ASSERT_TRUE(WaitLog({"unexpected peer - node_id 44, cert_serial - 00112233."}));
  EXPECT_FALSE(model.IsVisible("44"));
  model.Terminate();
}

}  // namespace
}  // namespace corvane::testing
