// Device settings from control clients, on a session logged in at the
// stand-in central server: what is stored, what survives in the account
// record, and when the server is told.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/service/node_report_helpers.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionSettingsTest = SessionFixture;

// Folds the result into a bool: a refused change and one that alters nothing both count as not
// done.
bool Done(SessionImpl::Change change) { return change == SessionImpl::Change::kDone; }

// The account record as stored, the way a restarted service reads it.
Json::Value Stored(const Settings::User::Ptr& record) {
  // Looks the record up by title and email instead of using the object in memory, so the tests see
  // what was really stored.
  return Settings::User::GetUserInfo(record->title, record->email);
}

// The steps run in order on one device and depend on each other. "Changed" and "told" are
// separate: a name for "USB/9" is stored although the server hears nothing, as that device is not
// in the node's list. Values set during the lock, "Old" and 60, are stored quietly and reach the
// server with the unlock.
TEST_F(SessionSettingsTest, EachChangeIsStoredAndToldToTheServerOnce) {
  seams_.make_steps = nullptr;  // the session's own reports
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  SessionImpl& session = *session_;
  const auto stick = UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const std::string id = stick->GetDeviceID();
  session.UpdateDevices(Keyed({stick}));
  // Takes the report of the device itself off the queue, so that the first step reads its own.
  Json::Value diff = central.NextMessage("inf_nod");
  ASSERT_TRUE(diff["x_node"]["node"]["devs"].isMember(id)) << Core::JsonCompact(diff);
  struct Step {
    const char* what;
    std::function<bool()> change;
    bool changed;
    const char* record;  // what the server is told of the device; null: nothing
  } steps[] = {
      {"name", [&] { return Done(session.ControlUpdatesDeviceDescription(id, "Scanner")); }, true,
       R"({"nick":"Scanner","st":"onl","timeout":0})"},
      {"same name", [&] { return Done(session.ControlUpdatesDeviceDescription(id, "Scanner")); }, false, nullptr},
      {"time-out", [&] { return Done(session.ControlUpdatesDisconnectTimeout(id, 600)); }, true,
       R"({"nick":"Scanner","st":"onl","timeout":600})"},
      {"same time-out", [&] { return Done(session.ControlUpdatesDisconnectTimeout(id, 600)); }, false, nullptr},
      {"time-out 0 of a new device", [&] { return Done(session.ControlUpdatesDisconnectTimeout("USB/9", 0)); }, false, nullptr},
      {"unlock an unlocked device", [&] { return Done(session.ControlUpdatesDeviceStatus(id, false)); }, false, nullptr},
      {"not a device of this node", [&] { return Done(session.ControlUpdatesDeviceDescription("USB/9", "x")); }, true, nullptr},
      {"lock", [&] { return Done(session.ControlUpdatesDeviceStatus(id, true)); }, true, R"({"st":"del"})"},
      {"lock again", [&] { return Done(session.ControlUpdatesDeviceStatus(id, true)); }, false, nullptr},
      // A locked device stays out of the server's list.
      {"time-out while locked", [&] { return Done(session.ControlUpdatesDisconnectTimeout(id, 60)); }, true, nullptr},
      {"name while locked", [&] { return Done(session.ControlUpdatesDeviceDescription(id, "Old")); }, true, nullptr},
      {"unlock", [&] { return Done(session.ControlUpdatesDeviceStatus(id, false)); }, true,
       R"({"nick":"Old","st":"onl","timeout":60})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Starts as the opposite of what is expected, so a change that never ran cannot pass.
    bool changed = !step.changed;
    session.GetWorkLoop()->PerformSync([&] { changed = step.change(); });
    EXPECT_EQ(changed, step.changed);
    if (!step.record) continue;
    // The next report is this step's: a step before it sent nothing.
    diff = central.NextMessage("inf_nod");
    const Json::Value& devs = diff["x_node"]["node"]["devs"];
    // The diff must name this device and no other, even after "USB/9" was given a name.
    ASSERT_EQ(devs.getMemberNames(), std::vector<std::string>{id}) << Core::JsonCompact(diff);
    Json::Value told(Json::objectValue);
    // A locked device is reported as {"st":"del"} without "info"; reading nick and timeout
    // regardless would add null members to the text.
    if (devs[id].isMember("info")) {
      told["nick"] = devs[id]["info"]["nick"];
      told["timeout"] = devs[id]["info"]["timeout"];
    }
    told["st"] = devs[id]["st"];
    EXPECT_EQ(Core::JsonCompact(told), step.record);
  }
  // Reports from silent steps were caught by the step after them. This also covers the end of the
  // list, where no further message is read.
  EXPECT_TRUE(central.QuietFor("RECV 1 {\"cmd\":\"inf_nod\"", ms(300)));
  // What a restarted service reads.
  const Json::Value stored = Stored(record_);
  EXPECT_EQ(stored["device_descriptions"][id].asString(), "Old");
  EXPECT_EQ(stored["disconnect_timeouts"][id].asInt(), 60);
  // A missing entry reads as false too, so this holds whether unlocking stores false or removes
  // the entry.
  EXPECT_FALSE(stored["locked_devices"][id].asBool());
}

// No server is started on these ports, so the login cannot complete. Changes must still be
// accepted and stored, but no device diff may be attempted.
TEST_F(SessionSettingsTest, ChangesBeforeLoginAreStoredAndWaitForIt) {
  UseServer(FreeLoopbackPort(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5011));
  ASSERT_TRUE(Create());
  bool changed = false;
  session_->GetWorkLoop()->PerformSync([&] {
    // The second change runs if the first was done, so true here means that both were.
    changed = Done(session_->ControlUpdatesDeviceStatus("USB/5-1", true)) &&
              Done(session_->ControlUpdatesDeviceDescription("USB/5-2", "Pad"));
  });
  EXPECT_TRUE(changed);
  // This test keeps the recording steps, which is what lets it ask whether a diff was requested.
  EXPECT_FALSE(steps_->Called("SendDevicesDiff"));
  EndSession();
  const Json::Value stored = Stored(record_);
  EXPECT_TRUE(stored["locked_devices"]["USB/5-1"].asBool());
  EXPECT_EQ(stored["device_descriptions"]["USB/5-2"].asString(), "Pad");
}

// Port names are kept per node id and device id. Setting the same name twice gives 0 both times,
// so an unchanged name is no error here.
TEST_F(SessionSettingsTest, SerialPortNamesAndCompression) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  SessionImpl& session = *session_;
  struct Case {
    const char* nid;
    const char* devid;
    const char* name;
    int result;
  } cases[] = {
      {"7", "COM/ttyS0 (port)", "COM3", 0},
      {"7", "COM/ttyS0 (port)", "COM3", 0},  // unchanged
      // No record in the node model and no port name in the id.
      {"7", "USB/1-9", "", 22},
      // Without a name the port's own name is used.
      {"8", "COM/ttyUSB1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.devid) + " " + c.name);
    // No case expects -1, so it shows up if the call never ran.
    int result = -1;
    session.GetWorkLoop()->PerformSync(
        [&] { result = session.ControlUpdatesComportVirtualName(c.nid, c.devid, c.name); });
    EXPECT_EQ(result, c.result);
  }
  std::string name;
  EXPECT_TRUE(session.DeviceConnectionWantsComportVirtualName("COM/ttyS0 (port)", "7", name));
  EXPECT_EQ(name, "COM3");
  EXPECT_EQ(Stored(record_)["comport_virtual_names"]["7"]["COM/ttyS0 (port)"].asString(), "COM3");
  // `name` still holds "COM3" from the call above. The check after this one shows that a refusal
  // also empties it.
  EXPECT_FALSE(session.DeviceConnectionWantsComportVirtualName("USB/1-9", "7", name));
  EXPECT_EQ(name, "");

  // Starts as true so that the calls have to clear it. With || the second call runs because the
  // first is not done, and both log lines below depend on that: "bestspeed" is refused as a value,
  // while "lz4" passes that check and fails for want of connection 17.
  bool changed = true;
  session.GetWorkLoop()->PerformSync([&] {
    changed = Done(session.ControlUpdatesConnectionParameters("17", "bestspeed")) ||
              Done(session.ControlUpdatesConnectionParameters("17", "lz4"));
  });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(ServiceLog().Contains("Parameter 'compress' is invalid: 'bestspeed'"));
  EXPECT_TRUE(ServiceLog().Contains("Unable to find connection #17"));
}

}  // namespace
}  // namespace corvane::testing
