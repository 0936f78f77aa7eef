#include "core/settings_user.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "tests/support/temp_root.h"

namespace corvane::Settings {
namespace {

using testing::ReadFile;

constexpr const char* kConfig = "/etc/Quenmark/corvane/main.conf";
constexpr const char* kSecrets = "/etc/Quenmark/corvane/private.conf";
constexpr const char* kIdent =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
    "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

class UserTest : public ::testing::Test {
 protected:
  std::string Users() const { return Global::Get("users", "<none>"); }
  void WriteUsers(const std::string& text) const { ASSERT_TRUE(Global::Set("users", text)); }
  testing::TempRoot root_;
};

TEST_F(UserTest, EmptyConfigurationGivesDefaults) {
  EXPECT_TRUE(User::GetTitles().empty());
  Json::Value db;
  EXPECT_EQ(User::LoadUsersDB(db), 0u);
  EXPECT_TRUE(db.isObject());
  EXPECT_EQ(User::GetUserInfo("alice", ""), Json::Value(Json::objectValue));

  auto user = User::Get("alice", "");
  EXPECT_EQ(user->title, "alice");
  EXPECT_EQ(user->email, "");
  EXPECT_EQ(user->ident, "");
  EXPECT_EQ(user->p2p_port, 0);
  EXPECT_FALSE(user->activity);
  EXPECT_EQ(user->mappings_db, "[]");
}

TEST_F(UserTest, SavedRecordHasTheExactTextAndTheIdentityStaysPrivate) {
  ASSERT_TRUE(Global::Set("gui_port", "11235"));
  auto user = User::Get("alice", "");
  {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    user->email = "a@example.com";
    user->ident = kIdent;
  }
  ASSERT_TRUE(user->Save());
  EXPECT_EQ(Users(),
            std::string(R"({"alice":{"a@example.com":{"activity":false,"email":"a@example.com",)"
                        R"("id_user":"","ident":)") +
                Core::JsonCompact(Json::Value(kIdent)) +
                R"(,"node_id":"","p2p_port":0},"email":"a@example.com"}})" "\n");
  EXPECT_EQ(User::GetTitles(), std::set<std::string>{"alice"});

  const std::string shared = ReadFile(root_ / kConfig);
  EXPECT_EQ(shared, "{\"gui_port\":\"11235\"}\n");
  EXPECT_NE(ReadFile(root_ / kSecrets).find("BEGIN PRIVATE KEY"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat((root_ / kSecrets).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A hand-edited text with every member, some of a wrong type: loading keeps
// what is sound, and the next save writes the normalised record.
TEST_F(UserTest, LoadsEveryMemberAndSavesItBack) {
  WriteUsers(R"({
    "bob": {"email": "b@example.com", "b@example.com": {
      "email": "b@example.com", "id_user": 42, "hid": "HW", "nodename": "desk",
      "ident": "ID", "p2p_port": "70000", "activity": true, "node_id": "n1",
      "team_nick": "bobby", "mappings_db": "[1]",
      "locked_devices": {"USB/VID_0001&PID_0002&REV_0003": true, "COM/x": "yes"},
      "device_descriptions": {"USB/a": "Printer", "USB/b": ""},
      "disconnect_timeouts": {"USB/a": 30, "USB/b": "x", "USB/c": 99999999999},
      "pending_connections": {
        "node9": {"USB/VID_0001&PID_0002&REV_0003&SN_XYZ": {"devid": "d", "retries": 2},
                  "USB/bad": "not an object"},
        "node8": [], "node7": {}},
      "comport_virtual_names": {"node9": {"COM/ttyS0": "COM5"}, "node8": 5},
      "invites": {"USB/a": ["z@x", "a@x", 7], "USB/b": "text", "USB/c": []},
      "node_names": {"node9": "Laptop"}
    }}})");
  auto user = User::Get("bob", "");
  EXPECT_EQ(user->email, "b@example.com");
  EXPECT_EQ(user->id_user, "42");
  EXPECT_EQ(user->p2p_port, 70000 % 65536);
  EXPECT_TRUE(user->activity);
  EXPECT_EQ(user->mappings_db, "[1]");
  EXPECT_TRUE(user->DeviceLocked("USB/VID_0001&PID_0002&REV_0003"));
  EXPECT_FALSE(user->DeviceLocked("COM/x"));
  EXPECT_EQ(user->GetDeviceDescription("USB/a"), "Printer");
  EXPECT_EQ(user->disconnect_timeouts.at("USB/a"), 30);
  EXPECT_EQ(user->disconnect_timeouts.at("USB/b"), 0);
  Json::Value pending;
  ASSERT_TRUE(user->GetPendingConnection("USB/VID_0001&PID_0002&REV_0003", "node9", pending));
  EXPECT_EQ(pending["retries"].asInt(), 2);
  EXPECT_EQ(user->GetComportVirtualName("COM/ttyS0", "node9"), "COM5");
  EXPECT_EQ(user->invites.at("USB/a"), (std::set<std::string>{"7", "a@x", "z@x"}));
  EXPECT_EQ(user->GetCachedNodeName("node9"), "Laptop");
  EXPECT_FALSE(user->node_names_changed);

  ASSERT_TRUE(user->Save());
  EXPECT_EQ(Users(),
            R"({"bob":{"b@example.com":{"activity":true,)"
            R"("comport_virtual_names":{"node9":{"COM/ttyS0":"COM5"}},)"
            R"("device_descriptions":{"USB/a":"Printer"},)"
            R"("disconnect_timeouts":{"USB/a":30,"USB/b":0,"USB/c":0},)"
            R"("email":"b@example.com","hid":"HW","id_user":"42","ident":"ID",)"
            R"("invites":{"USB/a":["7","a@x","z@x"]},)"
            R"("locked_devices":{"COM/x":false,"USB/VID_0001&PID_0002&REV_0003":true},)"
            R"("mappings_db":"[1]","node_id":"n1","node_names":{"node9":"Laptop"},"nodename":"desk",)"
            R"("p2p_port":4464,)"
            R"("pending_connections":{"node9":{"USB/VID_0001&PID_0002&REV_0003":{"devid":"d","retries":2}}},)"
            R"("team_nick":"bobby"},"email":"b@example.com"}})" "\n");
}

TEST_F(UserTest, WrongTypesOutsideTheMapsGiveDefaults) {
  WriteUsers(R"({"carol": {"email": "c@x", "c@x": {"email": "c@x", "activity": "yes",
      "p2p_port": -5, "locked_devices": "text", "node_names": [1]}},
      "dave": "not an object", "erin": {"email": "e@x", "e@x": [1, 2]}})");
  auto carol = User::Get("carol", "");
  EXPECT_EQ(carol->email, "c@x");
  EXPECT_FALSE(carol->activity);
  EXPECT_EQ(carol->p2p_port, 0);
  EXPECT_TRUE(carol->locked_devices.empty());
  EXPECT_TRUE(carol->node_names.empty());
  EXPECT_EQ(User::Get("dave", "")->email, "");
  EXPECT_EQ(User::Get("erin", "")->email, "");
  EXPECT_EQ(User::GetTitles(), (std::set<std::string>{"carol", "dave", "erin"}));
}

TEST_F(UserTest, StringPortIsWrittenBackAsANumber) {
  WriteUsers(R"({"u":{"email":"x@y","x@y":{"email":"x@y","p2p_port":"5000","mappings_db":"[]"}}})");
  auto user = User::Get("u", "");
  EXPECT_EQ(user->p2p_port, 5000);
  ASSERT_TRUE(user->Save());
  EXPECT_EQ(Users(), R"({"u":{"email":"x@y","x@y":{"activity":false,"email":"x@y","id_user":"",)"
                     R"("node_id":"","p2p_port":5000}}})" "\n");
}

TEST_F(UserTest, TwoAccountsOfOneUser) {
  auto first = User::Get("frank", "");
  first->email = "one@x";
  first->SetDeviceLocked("USB/a", true, false);
  first->AddPendingConnection(Json::Value(), "USB/VID_0001&PID_0002&REV_0003", "n", "lz4", "", false);
  ASSERT_TRUE(first->Save());

  auto second = User::Get("frank", "two@x");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->email, "");  // no stored record yet
  second->email = "two@x";
  ASSERT_TRUE(second->Save());
  EXPECT_EQ(User::GetUserInfo("frank", "")["email"].asString(), "two@x");

  // The registered record has an address, so "" loads the current account afresh.
  auto current = User::Get("frank", "");
  EXPECT_NE(current, second);
  EXPECT_EQ(current->email, "two@x");
  EXPECT_NE(User::Get("frank", ""), current);

  auto again = User::Get("frank", "one@x");
  EXPECT_EQ(again->email, "one@x");
  EXPECT_TRUE(again->DeviceLocked("USB/a"));
  Json::Value pending;
  EXPECT_TRUE(again->GetPendingConnection("USB/VID_0001&PID_0002&REV_0003", "n", pending));
  EXPECT_EQ(User::Get("frank", "one@x"), again);
}

TEST_F(UserTest, RemoveDropsOnlyTheCurrentAccount) {
  auto user = User::Get("gina", "");
  user->email = "g@x";
  ASSERT_TRUE(user->Save());
  ASSERT_TRUE(user->Remove());
  EXPECT_EQ(Users(), R"({"gina":{"email":"g@x"}})" "\n");
  EXPECT_TRUE(User::GetUserInfo("gina", "").isNull());
}

TEST_F(UserTest, TextThatIsNotJsonCountsAsEmpty) {
  for (const char* text : {"{not json", "[1,2]", "\"text\""}) {
    WriteUsers(text);
    EXPECT_TRUE(User::GetTitles().empty()) << text;
    auto user = User::Get(std::string("h") + text, "h@x");
    EXPECT_EQ(user->email, "") << text;
    EXPECT_EQ(user->mappings_db, "[]") << text;
  }
  auto user = User::Get("hank", "");
  user->email = "h@x";
  ASSERT_TRUE(user->Save());
  EXPECT_EQ(User::GetTitles(), std::set<std::string>{"hank"});
}

TEST_F(UserTest, FailedWriteIsReported) {
  // A service file that is not a configuration object cannot take the text.
  root_.WriteFile(kSecrets, "[1]");
  auto user = User::Get("ivy", "");
  user->email = "i@x";
  user->SetCachedNodeName("n", "Desk");
  EXPECT_FALSE(user->Save());
  EXPECT_EQ(ReadFile(root_ / kSecrets), "[1]");
  // Names not written stay marked, for the next save to write.
  EXPECT_TRUE(user->node_names_changed);
  bool undone = false;
  EXPECT_FALSE(user->SaveChange("a change", [&] { undone = true; }));
  EXPECT_TRUE(undone);
  root_.WriteFile(kSecrets, "{}");
  EXPECT_TRUE(user->SaveChange("a change", [] { ADD_FAILURE() << "undone after a write"; }));
  EXPECT_FALSE(user->node_names_changed);
  EXPECT_EQ(User::GetUserInfo("ivy", "")["node_names"]["n"], "Desk");
}

// A save that would write what the file holds leaves the file alone: every
// write syncs the disk, and a login saves records it did not change.
TEST_F(UserTest, ASaveThatChangesNothingWritesNothing) {
  const auto inode = [this] {
    struct stat info {};
    EXPECT_EQ(::stat((root_ / kSecrets).c_str(), &info), 0);
    return info.st_ino;
  };
  auto user = User::Get("kim", "");
  user->email = "k@x";
  user->node_id = "7";
  ASSERT_TRUE(user->Save());
  const auto written = inode();
  EXPECT_TRUE(user->SaveChange("nothing", [] { ADD_FAILURE() << "undone without a write"; }));
  EXPECT_EQ(inode(), written);
  // Another record of the same file, or a field that changed, is written.
  auto other = User::Get("lee", "");
  other->email = "l@x";
  ASSERT_TRUE(other->Save());
  EXPECT_NE(inode(), written);
  const auto both = inode();
  user->node_id = "8";
  ASSERT_TRUE(user->Save());
  EXPECT_NE(inode(), both);
  EXPECT_EQ(User::GetUserInfo("kim", "")["node_id"], "8");
  EXPECT_EQ(User::GetUserInfo("lee", "")["email"], "l@x");
}

TEST_F(UserTest, DescriptionsThatAreEmptyAreNotWritten) {
  auto user = User::Get("jim", "");
  user->email = "j@x";
  user->device_descriptions["USB/a"] = "";
  user->SetCachedNodeName("n", "");
  ASSERT_TRUE(user->Save());
  EXPECT_FALSE(user->node_names_changed);
  const Json::Value record = User::GetUserInfo("jim", "");
  EXPECT_FALSE(record.isMember("device_descriptions"));
  EXPECT_EQ(record["node_names"]["n"], "");
}

}  // namespace
}  // namespace corvane::Settings
