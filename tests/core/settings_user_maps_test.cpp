#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"
#include "tests/support/temp_root.h"

namespace corvane::Settings {
namespace {

constexpr const char* kDev = "USB/VID_046d&PID_00a5&REV_0100";

class UserMapsTest : public ::testing::Test {
 protected:
  User::Ptr Fresh(const std::string& name) {
    auto user = User::Get(name, "");
    user->email = name + "@example.com";
    return user;
  }
  testing::TempRoot root_;
};

TEST_F(UserMapsTest, PendingConnectionObjects) {
  auto user = Fresh("p1");
  Json::Value params;
  params["info"]["name"] = "Camera";
  params["other"] = 1;
  user->AddPendingConnection(params, std::string(kDev) + "&SN_ABC", "nodeA", "lz4", "r1", true);
  user->AddPendingConnection(Json::Value("not an object"), "COM/ttyS0", "nodeA", "no", "", false);

  Json::Value out;
  ASSERT_TRUE(user->GetPendingConnection(kDev, "nodeA", out));
  EXPECT_EQ(Core::JsonCompact(out),
            R"({"devid":"USB/VID_046d&PID_00a5&REV_0100&SN_ABC","info":{"name":"Camera"},)"
            R"("keepdev":true,"nid_server":"nodeA","redid":"r1","retries":0,"zip":"lz4"})");
  ASSERT_TRUE(user->GetPendingConnection("COM/ttyS0", "nodeA", out));
  EXPECT_EQ(Core::JsonCompact(out),
            R"({"devid":"COM/ttyS0","info":null,"nid_server":"nodeA","redid":"","retries":0,"zip":"no"})");

  out = Json::Value("stale");
  EXPECT_FALSE(user->GetPendingConnection(kDev, "nodeB", out));
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(user->GetPendingConnections("nodeA").size(), 2u);
  EXPECT_TRUE(user->GetPendingConnections("nodeB").empty());
}

// Every id with the same without-serial form addresses one registration.
TEST_F(UserMapsTest, RegistrationFoundThroughAnySerial) {
  auto user = Fresh("p2");
  const std::string registered = std::string(kDev) + "&SN_ABC";
  const std::string other = std::string(kDev) + "&SN_XYZ";
  user->AddPendingConnection(Json::Value(), registered, "n", "lz4", "", false);

  EXPECT_EQ(user->IncrementReconnections(other, "n"), 1);
  EXPECT_EQ(user->IncrementReconnections(kDev, "n"), 2);
  EXPECT_EQ(user->IncrementReconnections(registered, "n"), 3);
  EXPECT_TRUE(user->UpdatePendingConnection(other, "n", "zlib", "relay7"));
  Json::Value info;
  info["st"] = "ok";
  EXPECT_TRUE(user->UpdatePendingConnectionDevInfo(kDev, "n", info));
  Json::Value out;
  ASSERT_TRUE(user->GetPendingConnection(other, "n", out));
  EXPECT_EQ(out["retries"], 3);
  EXPECT_EQ(out["zip"], "zlib");
  EXPECT_EQ(out["redid"], "relay7");
  EXPECT_EQ(out["info"], info);
  EXPECT_EQ(out["devid"], registered);

  // Absent registrations report it and create nothing.
  EXPECT_EQ(user->IncrementReconnections(kDev, "elsewhere"), 0);
  EXPECT_FALSE(user->UpdatePendingConnection("USB/VID_0001&PID_0001&REV_0001", "n", "no", ""));
  EXPECT_FALSE(user->UpdatePendingConnectionDevInfo(kDev, "elsewhere", info));
  EXPECT_EQ(user->pending_connections.count("elsewhere"), 0u);

  user->RemovePendingConnection(other, "n");
  EXPECT_FALSE(user->GetPendingConnection(registered, "n", out));
  ASSERT_TRUE(user->Save());
  const Json::Value stored = User::GetUserInfo("p2", "");
  EXPECT_EQ(Core::JsonCompact(stored["pending_connections"]), R"({"n":{}})");

  // Loading that text again leaves the empty node out.
  auto reloaded = User::Get("p2", "other@example.com");
  reloaded = User::Get("p2", "");
  EXPECT_EQ(reloaded->pending_connections.count("n"), 0u);
}

TEST_F(UserMapsTest, ConcurrentIncrementsGetDistinctCounts) {
  auto user = Fresh("p3");
  user->AddPendingConnection(Json::Value(), kDev, "n", "lz4", "", false);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(user->IncrementReconnections(kDev, "n"));
    });
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& counts : seen) all.insert(counts.begin(), counts.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(UserMapsTest, HandEditedRetriesCountFromZero) {
  ASSERT_TRUE(Global::Set("users", std::string(R"({"p4":{"email":"e","e":{"email":"e",)") +
                                       R"("pending_connections":{"n":{")" + kDev +
                                       R"(":{"retries":[1]},"COM/a":{"retries":"41"}}}}}})"));
  auto user = User::Get("p4", "");
  EXPECT_EQ(user->IncrementReconnections(kDev, "n"), 1);
  EXPECT_EQ(user->IncrementReconnections("COM/a", "n"), 42);
}

TEST_F(UserMapsTest, StoredSerialFormsAreKeyedWithoutSerial) {
  ASSERT_TRUE(Global::Set("users", std::string(R"({"p5":{"email":"e","e":{"email":"e",)") +
                                       R"("pending_connections":{"n":{")" + kDev +
                                       R"(&SN_A":{"v":1},")" + kDev + R"(&SN_B":{"v":2}}}}}})"));
  auto user = User::Get("p5", "");
  ASSERT_EQ(user->pending_connections.at("n").size(), 1u);
  EXPECT_EQ(user->pending_connections.at("n").at(kDev)["v"], 2);
  ASSERT_TRUE(user->Save());
  EXPECT_EQ(Core::JsonCompact(User::GetUserInfo("p5", "")["pending_connections"]),
            std::string(R"({"n":{")") + kDev + R"(":{"v":2}}})");
}

TEST_F(UserMapsTest, VirtualPortNames) {
  auto user = Fresh("c1");
  EXPECT_EQ(user->GetComportVirtualName("COM/ttyUSB0", "n"), "ttyUSB0");
  EXPECT_EQ(user->GetComportVirtualName(kDev, "n"), "");
  user->SetComportVirtualName("COM/ttyUSB0", "n", "COM7");
  EXPECT_EQ(user->GetComportVirtualName("COM/ttyUSB0", "n"), "COM7");
  EXPECT_EQ(user->GetComportVirtualName("COM/ttyUSB0", "other"), "ttyUSB0");
  user->SetComportVirtualName("COM/ttyUSB0", "n", "");
  EXPECT_EQ(user->GetComportVirtualName("COM/ttyUSB0", "n"), "ttyUSB0");
  user->SetComportVirtualName("COM/x", "empty", "");
  EXPECT_TRUE(user->comport_virtual_names.at("empty").empty());
}

TEST_F(UserMapsTest, CachedNodeNamesAndDeviceLocks) {
  auto user = Fresh("c2");
  EXPECT_TRUE(user->SetCachedNodeName("n", "Laptop"));
  EXPECT_TRUE(user->node_names_changed);
  user->node_names_changed = false;
  EXPECT_FALSE(user->SetCachedNodeName("n", "Laptop"));
  EXPECT_FALSE(user->node_names_changed);
  EXPECT_TRUE(user->SetCachedNodeName("n", ""));
  EXPECT_TRUE(user->node_names_changed);
  EXPECT_EQ(user->GetCachedNodeName("n"), "");
  EXPECT_EQ(user->GetCachedNodeName("unknown"), "");

  EXPECT_FALSE(user->DeviceLocked(kDev));
  user->SetDeviceLocked(kDev, true, true);
  EXPECT_TRUE(user->DeviceLocked(kDev));
  user->SetDeviceLocked(kDev, false, true);
  EXPECT_TRUE(user->DeviceLocked(kDev));
  user->SetDeviceLocked(kDev, false, false);
  EXPECT_FALSE(user->DeviceLocked(kDev));
  EXPECT_EQ(user->GetDeviceDescription(kDev), "");
}

TEST_F(UserMapsTest, ALockOfFirstSightIsMarkedUntilAClientChangesIt) {
  const std::string keyboard = "USB/keyboard", known = "USB/known";
  auto user = Fresh("f1");
  user->SetDeviceLocked(known, false, false);
  user->SetDeviceLocked(known, true, true);  // an entry exists: nothing changes
  user->SetDeviceLocked(keyboard, true, true);
  EXPECT_FALSE(user->DeviceLockedOnFirstSight(known));
  EXPECT_TRUE(user->DeviceLockedOnFirstSight(keyboard));
  ASSERT_TRUE(user->Save());
  // A restarted service still knows it.
  {
    std::lock_guard<std::mutex> lock(Settings::GetData().users_mutex);
    Settings::GetData().users.erase("f1");
  }
  auto reloaded = User::Get("f1", "");
  ASSERT_NE(reloaded, user);
  EXPECT_TRUE(reloaded->DeviceLockedOnFirstSight(keyboard));
  reloaded->SetDeviceLocked(keyboard, true, false);  // a client's lock
  EXPECT_TRUE(reloaded->DeviceLocked(keyboard));
  EXPECT_FALSE(reloaded->DeviceLockedOnFirstSight(keyboard));
}

TEST_F(UserMapsTest, LogoutReasonIsHandedOutOnce) {
  EXPECT_TRUE(User::SetLogoutReason("ann", "Logged in elsewhere"));
  EXPECT_TRUE(User::SetLogoutReason("bob", "Expired"));
  EXPECT_EQ(Global::Get("logout_reasons", ""),
            R"({"ann":"Logged in elsewhere","bob":"Expired"})");
  EXPECT_EQ(User::GetLogoutReason("ann"), "Logged in elsewhere");
  EXPECT_EQ(User::GetLogoutReason("ann"), "");
  EXPECT_EQ(Global::Get("logout_reasons", ""), R"({"bob":"Expired"})");

  EXPECT_TRUE(User::SetLogoutReason("bob", ""));
  EXPECT_EQ(Global::Get("logout_reasons", ""), "{}");
  EXPECT_EQ(User::GetLogoutReason("nobody"), "");
}

TEST_F(UserMapsTest, StoredReasonsOfTheWrongShape) {
  ASSERT_TRUE(Global::Set("logout_reasons", R"({"ann": 5, /* hand-edited */ "bob": "Gone"})"));
  EXPECT_EQ(User::GetLogoutReason("ann"), "");
  EXPECT_EQ(Global::Get("logout_reasons", ""), R"({"ann": 5, /* hand-edited */ "bob": "Gone"})");
  EXPECT_EQ(User::GetLogoutReason("bob"), "Gone");
  EXPECT_EQ(Global::Get("logout_reasons", ""), R"({"ann":5})");

  for (const char* text : {"not json", "[1]"}) {
    ASSERT_TRUE(Global::Set("logout_reasons", text));
    EXPECT_TRUE(User::LoadLogoutReasons().isObject()) << text;
    EXPECT_TRUE(User::SetLogoutReason("cat", "Reset"));
    EXPECT_EQ(Global::Get("logout_reasons", ""), R"({"cat":"Reset"})") << text;
  }
}

}  // namespace
}  // namespace corvane::Settings
