// Settings changed by control clients while the configuration directory sits
// on a full file system: each command answers an error, and the setting
// stays as the stored file has it, in memory, for the clients and for the
// server alike. A remembered connection the user lets go is the exception:
// it stays forgotten in memory, so that a disconnected device is not
// connected again behind the user's back.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "tests/peers/device_connections_support.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/session_fixture.h"
#include "tests/support/full_file_system.h"

namespace corvane::testing {
namespace {

// Before any thread starts, so that every thread of the program, the
// sessions' among them, sees what the tests mount.
const bool kPrivateMounts = EnterPrivateMounts();

constexpr const char* kOwn = "42";  // this node, as the stand-in's login answer names it
constexpr const char* kPeer = "7";  // the node whose device this one attaches
constexpr const char* kRemote = "USB/1-2";
// A second device of the peer, attached too.
constexpr const char* kOther = "USB/VID_1234&PID_0002&REV_0100&SN_B2";
constexpr const char* kPort = "COM/ttyS0";

Json::Value Command(const char* cmd, std::map<std::string, Json::Value> members) {
  Json::Value message(Json::objectValue);
  message["cmd"] = cmd;
  for (auto& [key, value] : members) message[key] = value;
  return message;
}

class SessionFullDiskTest : public SessionFixture {
 protected:
  SessionFullDiskTest() { seams_.make_steps = nullptr; }  // the session's own reports
  ~SessionFullDiskTest() override { EndSession(); }

  template <class Function>
  void OnLoop(Function function) {
    ASSERT_TRUE(session_->GetWorkLoop()->PerformSync(function));
  }

  // The record as stored, the way a restarted service reads it.
  Json::Value Stored() const { return Settings::User::GetUserInfo(record_->title, record_->email); }

  // The zip of the remembered connection to the peer's device in memory; ""
  // when none is remembered.
  std::string RememberedZip(const char* devid = kRemote) const {
    Json::Value pending;
    if (!record_->GetPendingConnection(devid, kPeer, pending)) return "";
    return Core::JsonText(pending["zip"]);
  }

  // The node model learns the peer with both its devices online.
  void PeerOnline() {
    OnLoop([&] {
      Json::Value node(Json::objectValue);
      node["st"] = "onl";
      for (const char* devid : {kRemote, kOther}) {
        node["devs"][devid]["st"] = "onl";
        node["devs"][devid]["info"]["name"] = devid;
      }
      std::map<std::string, Json::Value> infos;
      session_->GetNodes().ProcessListDevs(kPeer, "", node, infos);
    });
  }

  // A connection `cid` of `devid` from `nid_server` to `nid_client`, as the
  // server confirmed it.
  bool Connected(const std::string& cid, const std::string& devid, const char* nid_server,
                 const char* nid_client) {
    const Json::Value params = dc::Params(devid, nid_server, nid_client);
    Json::Value master = params;
    master["link"] = "direct";
    master["st"] = "shared";
    return session_->GetConnections().Add(cid, params, nullptr) &&
           session_->GetConnections().SetMasterInfo(cid, master);
  }

  CentralStandIn central_;
};

TEST_F(SessionFullDiskTest, EachStoredSettingAnswersAnErrorAndStaysAsItWas) {
  if (!kPrivateMounts) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  ASSERT_TRUE(central_.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central_));
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));

  const auto stick = UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const auto pad = UsbDevice(0x1234, 0x5679, "S2", "Pad");
  const std::string id = stick->GetDeviceID();
  const std::string locked = pad->GetDeviceID();
  {
    std::lock_guard<std::mutex> lock(record_->device_descriptions_mutex);
    record_->device_descriptions[id] = "Old";
  }
  {
    std::lock_guard<std::mutex> lock(record_->disconnect_timeouts_mutex);
    record_->disconnect_timeouts[id] = 60;
  }
  record_->SetDeviceLocked(locked, true, false);
  record_->SetComportVirtualName(kPort, kPeer, "COM3");
  ASSERT_TRUE(record_->Save());
  session_->UpdateDevices(Keyed({stick, pad}));
  ASSERT_TRUE(central_.NextMessage("inf_nod")["x_node"]["node"]["devs"].isMember(id));
  // Connections attaching the peer's two devices, each remembered for
  // reconnection, and one sharing the stick with the peer.
  const std::string cid = "505";
  const std::string other = "506";
  const std::string served = "507";
  PeerOnline();
  bool connected = false;
  OnLoop([&] {
    connected = Connected(cid, kRemote, kPeer, kOwn) &&
                session_->ControlEnablesDeviceReconnect(kRemote, kPeer, "lz4") &&
                Connected(other, kOther, kPeer, kOwn) &&
                session_->ControlEnablesDeviceReconnect(kOther, kPeer, "zlib") &&
                Connected(served, id, kOwn, kPeer);
  });
  ASSERT_TRUE(connected);
  auto& connections = session_->GetConnections();

  const Json::Value before = Stored();
  FullFileSystem full(Settings::Global::def_config_path().parent_path());
  ASSERT_TRUE(full.Full());
  struct Row {
    const char* what;
    Json::Value command;                  // null: `direct` instead
    std::function<bool()> direct;         // a delegate operation no command reaches alone
    std::function<std::string()> memory;  // the setting as the session holds it
    std::string held;                     // what it must be now
    const char* word = "error";           // the reply
    bool listed = false;                  // the clients get the peer's device list again
  } rows[] = {
      {"description", Command("set_dev_name", {{"devid", id}, {"nick", "New"}}), nullptr,
       [&] { return record_->GetDeviceDescription(id); }, "Old"},
      // An unsaved lock leaves the stick's connection alone.
      {"lock", Command("set_access_device", {{"devid", id}, {"st", "lok"}}), nullptr,
       [&] {
         return std::string(record_->DeviceLocked(id) ? "locked" : "unlocked") +
                (connections.IsActive(served) ? ", shared" : ", closed");
       },
       "unlocked, shared"},
      {"unlock", Command("set_access_device", {{"devid", locked}, {"st", "onl"}}), nullptr,
       [&] { return record_->DeviceLocked(locked) ? "locked" : "unlocked"; }, "locked"},
      {"disconnect time-out", Command("set_disconnect_timeout", {{"devid", id}, {"timeout", 600}}),
       nullptr, [&] { return std::to_string(record_->GetDisconnectTimeout(id)); }, "60"},
      {"serial port name",
       Command("set_comport_name", {{"nid", kPeer}, {"devid", kPort}, {"name", "COM9"}}), nullptr,
       [&] { return record_->GetComportVirtualName(kPort, kPeer); }, "COM3"},
      {"compression", Command("change_connection_parameters", {{"cid", cid}, {"zip", "zlib"}}),
       nullptr, [&] { return RememberedZip(); }, "lz4"},
      // What a "connect_remote_dev" with "restore" does once the server has
      // connected the device.
      {"remember again", Json::Value(),
       [&] { return session_->ControlEnablesDeviceReconnect(kRemote, kPeer, "zlib"); },
       [&] { return RememberedZip(); }, "lz4"},
      // Letting a device go holds until a restart.
      {"forget", Command("forget_connection", {{"devid", kRemote}, {"nid_server", kPeer}}),
       nullptr, [&] { return RememberedZip(); }, "", "error", true},
      // The server's answer, as ever.
      {"disconnect", Command("disconnect_remote_dev", {{"cid", other}}), nullptr,
       [&] { return RememberedZip(kOther); }, "", "OK"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t sent = client.Size();
    if (row.command.isNull()) {
      bool done = true;
      OnLoop([&] { done = row.direct(); });
      EXPECT_FALSE(done);
    } else {
      const Json::Value reply = client.Call(row.command);
      EXPECT_EQ(reply["err"].asString(), row.word) << Core::JsonCompact(reply);
    }
    EXPECT_EQ(row.memory(), row.held);
    EXPECT_EQ(Stored(), before);
    // Every notification of a command comes before its reply.
    bool listed = false;
    const auto got = client.Got();
    for (size_t i = sent; i < got.size(); ++i) {
      if (got[i]["cmd"].asString() != "notify_list_devs") continue;
      EXPECT_TRUE(row.listed) << Core::JsonCompact(got[i]);
      listed = true;
    }
    EXPECT_EQ(listed, row.listed);
  }
  EXPECT_TRUE(ServiceLog().Contains("could not be saved: the description of device '" + id +
                                    "' is undone."));
  EXPECT_TRUE(ServiceLog().Contains("device '" + std::string(kOther) + "' at node #" + kPeer +
                                    " is forgotten until the service restarts"));

  // Both devices show up online again: neither is connected again.
  OnLoop([&] { session_->LaunchAutoReconnect(); });
  ServiceLog().Clear();
  PeerOnline();
  for (const char* devid : {kRemote, kOther}) {
    const std::string at = std::string("'") + devid + "' at Node#" + kPeer;
    EXPECT_TRUE(ServiceLog().Contains("Remote device Appeared: " + at));
    EXPECT_FALSE(ServiceLog().Contains("auto-reconnect device " + at));
  }

  // With room again a change is stored and told; what the server heard
  // before it holds nothing of the failed ones.
  full.Free();
  EXPECT_EQ(client.Call(Command("set_dev_name", {{"devid", id}, {"nick", "Fresh"}}))["err"],
            "OK");
  EXPECT_EQ(Stored()["device_descriptions"][id], "Fresh");
  for (;;) {
    const Json::Value report = central_.NextMessage("inf_nod");
    ASSERT_FALSE(report.isNull()) << "the change that was saved was not told";
    const Json::Value& x_node = report["x_node"];
    EXPECT_FALSE(x_node.isMember("conns")) << Core::JsonCompact(report);
    const Json::Value& devs = x_node["node"]["devs"];
    EXPECT_FALSE(devs.isMember(locked)) << Core::JsonCompact(report);
    if (!devs.isMember(id)) continue;
    EXPECT_EQ(devs[id]["info"]["nick"], "Fresh") << Core::JsonCompact(report);
    EXPECT_EQ(devs[id]["info"]["timeout"], 60) << Core::JsonCompact(report);
    break;
  }
}

}  // namespace
}  // namespace corvane::testing
