// Device settings from control clients, on a session logged in at the
// stand-in central server: what is stored, what survives in the account
// record, and when the server is told.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

using SessionSettingsTest = SessionFixture;

size_t Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// The account record as stored, the way a restarted service reads it.
Json::Value Stored(const Settings::User::Ptr& record) {
  return Settings::User::GetUserInfo(record->title, record->email);
}

TEST_F(SessionSettingsTest, EachChangeIsStoredOnceAndToldToTheServerOnce) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  LoggedIn(central);
  SessionImpl& session = *session_;
  struct Step {
    const char* what;
    std::function<bool()> change;
    bool changed;
    bool reported;  // one device-list change for the server
  } steps[] = {
      {"name", [&] { return session.ControlUpdatesDeviceDescription("USB/1-2", "Scanner"); }, true, true},
      {"same name", [&] { return session.ControlUpdatesDeviceDescription("USB/1-2", "Scanner"); }, false, false},
      {"time-out", [&] { return session.ControlUpdatesDisconnectTimeout("USB/1-2", 600); }, true, true},
      {"same time-out", [&] { return session.ControlUpdatesDisconnectTimeout("USB/1-2", 600); }, false, false},
      {"time-out 0 of a new device", [&] { return session.ControlUpdatesDisconnectTimeout("USB/1-3", 0); }, false, false},
      {"unlock an unlocked device", [&] { return session.ControlUpdatesDeviceStatus("USB/1-2", false); }, false, false},
      {"lock", [&] { return session.ControlUpdatesDeviceStatus("USB/1-2", true); }, true, true},
      {"lock again", [&] { return session.ControlUpdatesDeviceStatus("USB/1-2", true); }, false, false},
      // A locked device stays out of the server's list.
      {"time-out while locked", [&] { return session.ControlUpdatesDisconnectTimeout("USB/1-2", 60); }, true, false},
      {"name while locked", [&] { return session.ControlUpdatesDeviceDescription("USB/1-2", "Old"); }, true, false},
      {"unlock", [&] { return session.ControlUpdatesDeviceStatus("USB/1-2", false); }, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    steps_->Clear();
    bool changed = !step.changed;
    session.GetWorkLoop()->PerformSync([&] { changed = step.change(); });
    EXPECT_EQ(changed, step.changed);
    EXPECT_EQ(Count(steps_->Calls(), "SendDevicesDiff"), step.reported ? 1u : 0u);
  }
  const Json::Value stored = Stored(record_);
  EXPECT_EQ(Core::JsonCompact(stored["device_descriptions"]), R"({"USB/1-2":"Old"})");
  EXPECT_EQ(Core::JsonCompact(stored["disconnect_timeouts"]), R"({"USB/1-2":60})");
  EXPECT_FALSE(stored["locked_devices"]["USB/1-2"].asBool());
}

TEST_F(SessionSettingsTest, ChangesBeforeLoginAreStoredAndWaitForIt) {
  UseServer(FreePort(), FreePort());
  MakeRecord(NodeIdentity("42", kHid, 5011));
  ASSERT_TRUE(Create());
  bool changed = false;
  session_->GetWorkLoop()->PerformSync([&] {
    changed = session_->ControlUpdatesDeviceStatus("USB/5-1", true) &&
              session_->ControlUpdatesDeviceDescription("USB/5-2", "Pad");
  });
  EXPECT_TRUE(changed);
  EXPECT_FALSE(steps_->Called("SendDevicesDiff"));
  EndSession();
  const Json::Value stored = Stored(record_);
  EXPECT_TRUE(stored["locked_devices"]["USB/5-1"].asBool());
  EXPECT_EQ(stored["device_descriptions"]["USB/5-2"].asString(), "Pad");
}

TEST_F(SessionSettingsTest, SerialPortNamesAndCompression) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  LoggedIn(central);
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
    int result = -1;
    session.GetWorkLoop()->PerformSync(
        [&] { result = session.ControlUpdatesComportVirtualName(c.nid, c.devid, c.name); });
    EXPECT_EQ(result, c.result);
  }
  std::string name;
  EXPECT_TRUE(session.DeviceConnectionWantsComportVirtualName("COM/ttyS0 (port)", "7", name));
  EXPECT_EQ(name, "COM3");
  EXPECT_EQ(Stored(record_)["comport_virtual_names"]["7"]["COM/ttyS0 (port)"].asString(), "COM3");
  EXPECT_FALSE(session.DeviceConnectionWantsComportVirtualName("USB/1-9", "7", name));
  EXPECT_EQ(name, "");

  bool changed = true;
  session.GetWorkLoop()->PerformSync([&] {
    changed = session.ControlUpdatesConnectionParameters("17", "bestspeed") ||
              session.ControlUpdatesConnectionParameters("17", "lz4");
  });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(ServiceLog().Contains("Parameter 'compress' is invalid: 'bestspeed'"));
  EXPECT_TRUE(ServiceLog().Contains("Unable to find connection #17"));
}

}  // namespace
}  // namespace corvane::testing
