// The model cache on its own: filters, lists, invites, banners and its
// callbacks.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/computer_filter.h"
#include "control/dll_model.h"
#include "control/node_record.h"
#include "core/json_text.h"

namespace {

using namespace corvane;
using control::CDllModel;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

Json::Value Computer(const std::string& service_record) {
  return control::ConvertNodeRecord(Parse(service_record));
}

TEST(ParseComputerFilter, WordsAndDashes) {
  struct Case {
    const char* text;
    bool allow_state;
    bool valid;
    const char* flags;  // local remote other online offline
  } cases[] = {
      {"local", true, true, "LOn"},   {"remote", true, true, "ROn"},
      {"other", true, true, "TOn"},    {"my", true, true, "LROn"},
      {"all", true, true, "LRTOn"},    {"online-all", true, true, "LRTO"},
      {"offline-remote", true, true, "Rn"}, {"online-local", true, false, ""},
      {"online-", true, false, ""},    {"-all", true, false, ""},
      {"a-b-c", true, false, ""},      {"", true, false, ""},
      {"busy-all", true, false, ""},   {"everyone", true, false, ""},
      {"online-my", false, false, ""}, {"my", false, true, "LROn"},
  };
  for (const auto& c : cases) {
    control::ComputerFilter f;
    EXPECT_EQ(control::ParseComputerFilter(c.text, f, c.allow_state), c.valid) << c.text;
    std::string flags;
    if (f.local) flags += "L";
    if (f.remote) flags += "R";
    if (f.other) flags += "T";
    if (f.online) flags += "O";
    if (f.offline) flags += "n";
    EXPECT_EQ(flags, c.flags) << c.text;
  }
}

// A model with a connected pipe and this computer "L" known.
class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.SetComputerChangedCallback([this](const std::string& id) { changed_.push_back(id); });
    model_.SetStatusChangedCallback([this] { ++status_changes_; });
    model_.SetPipeConnected(true);
    model_.SetAccountEmail("me@x");
    model_.SetLocalNode("L", "box");
  }
  void LogIn() {
    model_.SetAccountRecord(Parse(R"({"username":"me"})"));
    model_.SetServerConnected(true);
  }
  void ApplyLocal(const std::string& devs = "{}") {
    model_.ApplyLocalComputer(Computer(R"({"nid":"L","name":"box","devs":)" + devs + "}"));
  }
  std::string List(const std::string& filter, int* count = nullptr) {
    std::string out = "untouched";
    const int n = model_.GetComputerList(filter, &out);
    if (count) *count = n;
    return n < 0 ? "-1" : out;
  }

  CDllModel model_;
  std::vector<std::string> changed_;
  int status_changes_ = 0;
};

TEST_F(Model, ListsFollowScopeStateAndTheServer) {
  ApplyLocal();
  // Before the server connects only this computer can be listed.
  int count = 0;
  EXPECT_EQ(List("my", &count), R"(["L"])");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(List("remote"), "-1");
  LogIn();
  for (const char* record :
       {R"({"nid":"A","st":"onl"})", R"({"nid":"B","st":"off"})", R"({"nid":"C","st":"del"})",
        R"({"nid":"D","st":"weird"})", R"({"nid":"E","st":"onl","email":"friend@y"})"})
    model_.ApplyRemoteComputer(Computer(record));
  // "weird" translates to nothing: no status, so it passes every state word.
  const struct {
    const char* filter;
    const char* ids;
  } cases[] = {
      {"all", R"(["L","A","B","D","E"])"},   {"online-all", R"(["L","A","D","E"])"},
      {"offline-all", R"(["L","B","D"])"},   {"remote", R"(["A","B","D"])"},
      {"offline-remote", R"(["B","D"])"},    {"other", R"(["E"])"},
      {"local", R"(["L"])"},                 {"my", R"(["L","A","B","D"])"},
      {"online-", "-1"},                     {"bogus", "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.filter), c.ids) << c.filter;
  std::string out = "untouched";
  EXPECT_EQ(model_.GetComputerList("x-y-z", &out), -1);
  EXPECT_EQ(out, "untouched");
  // The local id leaves the remote map when it becomes known.
  model_.ApplyRemoteComputer(Computer(R"({"nid":"F","st":"onl"})"));
  model_.SetLocalNode("F", "");
  EXPECT_EQ(List("remote"), R"(["A","B","D"])");
}

TEST_F(Model, InvitesNameSenderAndInviteeByOwner) {
  ApplyLocal(R"({"d1":{"invites":[{"invid":"i1","to":"guest@z","st":"created"},{"to":"x@z"}]}})");
  LogIn();
  model_.ApplyRemoteComputer(
      Computer(R"({"nid":"A","devs":{"d2":{"invites":[{"invid":"i2","to":"pal@z","st":"accepted"}]}}})"));
  model_.ApplyRemoteComputer(Computer(
      R"({"nid":"E","email":"friend@y","devs":{"d3":{"invites":[{"invid":"i3","to":"me@x"}]}}})"));
  std::string out;
  EXPECT_EQ(model_.GetInviteList("all", &out), 4);
  EXPECT_EQ(out, R"(["","i1","i2","i3"])");
  EXPECT_EQ(model_.GetInviteList("online-all", &out), -1);  // no state words here
  EXPECT_EQ(model_.GetInviteInfo("i1"),
            R"({"from":"me@x","id_comp":"L","id_device":"d1","status":"created","to":"guest@z"})");
  EXPECT_EQ(model_.GetInviteInfo("i2"),
            R"({"from":"me@x","id_comp":"A","id_device":"d2","status":"accepted","to":"pal@z"})");
  EXPECT_EQ(model_.GetInviteInfo("i3"),
            R"({"from":"friend@y","id_comp":"E","id_device":"d3","to":"me@x"})");
  EXPECT_EQ(model_.GetInviteInfo("nope"), "");
  // This computer going offline takes its invites away.
  model_.SetServerConnected(false);
  EXPECT_EQ(model_.GetInviteList("local", &out), 0);
}

TEST_F(Model, LocalRecordMarksLockedDevicesAndCountsThem) {
  model_.SetExternalIpConfirmed(true);
  ApplyLocal(R"({"a":{"st":"lok"},"b":{"st":"onl"},"c":{}})");
  EXPECT_EQ(model_.GetLocalDeviceInfo("a"), R"({"id_device":"a","locked":true,"status":"online"})");
  EXPECT_EQ(model_.GetLocalDeviceInfo("b"), R"({"id_device":"b","locked":false,"status":"online"})");
  EXPECT_EQ(model_.GetLocalDeviceInfo("c"), R"({"id_device":"c"})");
  std::string out;
  EXPECT_EQ(model_.GetLocalDeviceList(&out), 3);
  EXPECT_EQ(out, R"(["a","b","c"])");
  const Json::Value record = model_.GetComputerRecord("L");
  EXPECT_EQ(record["local"], true);
  EXPECT_EQ(record["external_ip"], "confirmed");
  LogIn();
  EXPECT_EQ(model_.GetLocalComputerInfo(),
            R"({"comp_name":"box","devices":3,"external_ip":"confirmed","id_comp":"L","local":true,"status":"online"})");
}

// Logged in, this computer's device list is on its way from the service,
// which on a loaded machine can take longer than a data wait: the getters
// wait for it rather than show a computer without devices. Without the
// server nothing is on its way, and they give what there is after the short
// waits, as before (10 s is the wait for a record on its way).
TEST_F(Model, LocalGettersWaitForTheRecordOnItsWayOnlyWhileLoggedIn) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  EXPECT_EQ(model_.GetLocalComputerInfo(),
            R"({"comp_name":"box","devices":0,"external_ip":"","id_comp":"L","local":true,"status":"offline"})");
  EXPECT_EQ(model_.GetLocalDeviceList(nullptr), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));

  LogIn();
  std::thread service([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ApplyLocal(R"({"a":{"st":"onl"},"b":{"st":"lok"}})");
  });
  EXPECT_EQ(model_.GetLocalComputerInfo(),
            R"({"comp_name":"box","devices":2,"external_ip":"","id_comp":"L","local":true,"status":"online"})");
  service.join();
}

TEST_F(Model, ComputerCallbacksWaitForTheLocalRecordAndFireOncePerChange) {
  LogIn();
  model_.ApplyRemoteComputer(Computer(R"({"nid":"A","st":"onl"})"));
  model_.ApplyRemoteComputer(Computer(R"({"nid":"B","st":"onl"})"));
  EXPECT_TRUE(changed_.empty());
  ApplyLocal();
  EXPECT_EQ(changed_, (std::vector<std::string>{"L", "A", "B"}));
  changed_.clear();
  model_.ApplyRemoteComputer(Computer(R"({"nid":"A","st":"onl"})"));
  ApplyLocal();
  EXPECT_TRUE(changed_.empty());
  model_.ApplyRemoteComputer(Computer(R"({"nid":"A","st":"off"})"));
  model_.SetComputerName("A", "renamed");
  model_.SetComputerName("A", "renamed");
  EXPECT_EQ(changed_, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(model_.GetComputerRecord("A")["comp_name"], "renamed");
}

TEST_F(Model, BannersMergeAndReplace) {
  EXPECT_EQ(Core::JsonCompact(model_.SetBanners(
                Parse(R"({"partial":"true","banners":{"b1":{"t":1},"b2":{"t":2}}})"))),
            R"({"b1":{"t":1},"b2":{"t":2}})");
  // A merge reports only what changed.
  EXPECT_EQ(Core::JsonCompact(model_.SetBanners(
                Parse(R"({"partial":true,"banners":{"b1":{"t":1},"b2":{"t":3}}})"))),
            R"({"b2":{"t":3}})");
  // Replacing invalidates what the new set lacks.
  EXPECT_EQ(Core::JsonCompact(model_.SetBanners(Parse(R"({"banners":{"b2":{"t":4}}})"))),
            R"({"b1":{"t":1,"valid":"false"},"b2":{"t":4}})");
  EXPECT_EQ(Core::JsonCompact(model_.SetBanners(Parse(R"({"partial":"true","banners":{"b2":{"t":4}}})"))),
            "{}");
}

TEST(ModelStatus, TextFollowsPipeServerAndDrivers) {
  CDllModel model;
  int changes = 0;
  model.SetStatusChangedCallback([&] { ++changes; });
  EXPECT_EQ(model.GetStatusText(), "");
  // Nothing is presumed of the drivers before the service said.
  model.SetPipeConnected(false);
  EXPECT_EQ(model.GetStatusText(),
            R"({"pipe":"disconnected","serial_driver":"unknown","server":"disconnected","usb_driver":"unknown"})");
  model.SetPipeConnected(true);
  model.SetBroken(true);
  model.SetBroken(true);
  model.SetLoginRequired();
  model.SetUsbDriverOk(false);
  model.SetSerialDriverOk(true);
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(model.GetStatusText(),
            R"({"pipe":"broken","serial_driver":"OK","server":"login_required","usb_driver":"error"})");
  EXPECT_FALSE(model.IsReady());
  // An upgrade demand outlives a lost server link.
  model.SetUpgradeRequired();
  model.SetServerConnected(false);
  EXPECT_EQ(model.GetStatusJson()["server"], "server_upgrade_required");
  // A new connect clears "broken"; a disconnect wipes the data and what the
  // service said of its drivers.
  model.SetLocalNode("L", "box");
  model.SetPipeConnected(false);
  EXPECT_EQ(model.GetLocalNodeId(), "");
  EXPECT_EQ(model.GetStatusJson()["usb_driver"], "unknown");
  EXPECT_EQ(model.GetStatusJson()["serial_driver"], "unknown");
  model.SetPipeConnected(true);
  EXPECT_EQ(model.GetStatusJson()["pipe"], "connected");
}

// A new link is the disconnected pipe until its service has spoken: nothing
// of the last link's service holds, and a user the service could not
// identify stays so.
TEST(ModelStatus, ANewLinkAwaitsTheServicesStatus) {
  CDllModel model;
  model.SetPipeConnected(true);
  model.SetUsbDriverOk(true);
  model.SetSerialDriverOk(true);
  model.SetLocalNode("L", "box");
  model.SetAccountRecord(Parse(R"({"username":"me"})"));
  model.SetServerConnected(true);
  model.SetPipeAwaitingStatus();
  EXPECT_EQ(model.GetStatusText(),
            R"({"pipe":"disconnected","serial_driver":"unknown","server":"disconnected","usb_driver":"unknown"})");
  EXPECT_EQ(model.GetLocalNodeId(), "");
  EXPECT_FALSE(model.IsReady());
  model.SetPipeUserUnknown();
  model.SetPipeAwaitingStatus();
  EXPECT_EQ(model.GetStatusJson()["pipe"], "user_unknown");
}

}  // namespace
