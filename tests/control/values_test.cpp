// The library's value layers on their own: the settings file, proxy
// settings, compression names, connect parameters and command records.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/connect_parameters.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/proxy_settings.h"
#include "core/json_text.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using namespace corvane::control;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  // Only marks the test as failed. The caller goes on with whatever value there is.
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points HOME at a temporary folder and removes any settings file, so each test starts without one
// and leaves the user's own settings alone.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.Path().c_str(), 1);
    // Asked for only after HOME has been changed, so that the test looks at the same file as the
    // model.
    path_ = CDllModel::GetSettingsPath();
    std::filesystem::remove(path_);
  }
  void TearDown() override { setenv("HOME", previous_home_.c_str(), 1); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  corvane::testing::TempRoot root_;
  corvane::testing::TempDir home_;
  std::string previous_home_;
  std::string path_;
  CDllModel model_;
};

TEST_F(SettingsFile, NoFileReadsAsDefaultsAndAMergeCreatesIt) {
  EXPECT_EQ(model_.ReadSettings(), R"({"compress":"bestspeed","reconnect":"true"})");
  EXPECT_EQ(model_.GetDefaultCompress(), "bestspeed");
  EXPECT_EQ(model_.GetDefaultReconnect(), "true");
  // Reading must not create the file. Only the merge below does.
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_TRUE(model_.MergeSettings(R"({"compress":"no"})"));
  // The new file holds the defaults with the merged value on top, so "reconnect" is written
  // although the merge did not name it.
  EXPECT_EQ(Core::JsonCompact(Parse(ReadAll(path_))), R"({"compress":"no","reconnect":"true"})");
  // The file can hold a proxy password, so nobody but its owner may read or write it.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(model_.GetDefaultCompress(), "no");
}

// Covers a file that already exists. Names the model does not know survive a merge, and defaults
// are shown when reading but not written: the "lz4" file still has no "reconnect" afterwards. A
// file that is empty, broken or no object reads as the defaults, but a merge into it is refused.
// So is a merge text that is no object.
TEST_F(SettingsFile, FileContents) {
  struct Case {
    const char* file;
    const char* reads;     // compact form of what ReadSettings gives
    const char* merge;
    bool merged;
    const char* after;     // compact file after the merge ("" = unchanged)
  } cases[] = {
      {R"({"compress":"zlib"})", R"({"compress":"zlib","reconnect":"true"})", R"({"reconnect":"false"})",
       true, R"({"compress":"zlib","reconnect":"false"})"},
      {R"({"other":{"a":1},"compress":"lz4"})", R"({"compress":"lz4","other":{"a":1},"reconnect":"true"})",
       R"({"new":"x"})", true, R"({"compress":"lz4","new":"x","other":{"a":1}})"},
      {"[]", R"({"compress":"bestspeed","reconnect":"true"})", R"({"compress":"no"})", false, ""},
      {"", R"({"compress":"bestspeed","reconnect":"true"})", R"({"compress":"no"})", false, ""},
      {"{broken", R"({"compress":"bestspeed","reconnect":"true"})", R"({"compress":"no"})", false, ""},
      {R"({"compress":"no"})", R"({"compress":"no","reconnect":"true"})", "[1]", false, ""},
      {R"({"compress":"no"})", R"({"compress":"no","reconnect":"true"})", "not json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    EXPECT_EQ(Core::JsonCompact(Parse(model_.ReadSettings())), c.reads);
    EXPECT_EQ(model_.MergeSettings(c.merge), c.merged);
    const std::string after = ReadAll(path_);
    // An unchanged file is compared byte for byte, because contents such as "{broken" cannot be
    // parsed.
    if (*c.after)
      EXPECT_EQ(Core::JsonCompact(Parse(after)), c.after);
    else
      EXPECT_EQ(after, c.file);
  }
}

TEST_F(SettingsFile, AStoredProxyPasswordIsShownMaskedAndKeptByItsMask) {
  ASSERT_TRUE(model_.MergeSettings(R"({"proxy_auth":{"proxy_user":"u","proxy_passwd":"s3cret"}})"));
  const std::string shown = model_.ReadSettingsForClient();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_NE(shown.find("*****"), std::string::npos);
  // Sends back exactly what a client was shown. The mask stands for "keep the stored password", so
  // it must not be saved in its place.
  ASSERT_TRUE(model_.MergeSettings(shown));
  EXPECT_NE(ReadAll(path_).find("s3cret"), std::string::npos);
  // Any other text is a new password and replaces the old one.
  ASSERT_TRUE(model_.MergeSettings(R"({"proxy_auth":{"proxy_user":"u","proxy_passwd":"new"}})"));
  EXPECT_NE(ReadAll(path_).find("\"new\""), std::string::npos);
}

// The rows come in pairs around each rule. An enabled proxy needs a known type, a host and a port,
// and "dns" may be empty, "true" or "false" but not "yes". Authentication needs a user name, and
// is refused when the proxy itself is disabled.
TEST(ProxySettingsValues, IsValid) {
  struct Case {
    bool enabled;
    const char* type;
    const char* host;
    const char* port;
    const char* dns;
    bool auth;
    const char* user;
    bool valid;
  } cases[] = {
      {false, "none", "", "", "true", false, "", true},
      {false, "none", "", "", "true", true, "u", false},
      {true, "http", "h", "3128", "", false, "", true},
      {true, "socks4", "h", "1080", "false", false, "", true},
      {true, "socks5", "h", "1080", "true", true, "u", true},
      {true, "socks5", "h", "1080", "true", true, "", false},
      {true, "none", "h", "1", "true", false, "", false},
      {true, "ftp", "h", "1", "true", false, "", false},
      {true, "http", "", "1", "true", false, "", false},
      {true, "http", "h", "", "true", false, "", false},
      {true, "http", "h", "1", "yes", false, "", false},
  };
  for (const auto& c : cases) {
    const auto settings = ProxySettings::Create(c.enabled, c.type, c.host, c.port, c.dns, c.auth,
                                                c.user, "");
    EXPECT_EQ(settings->IsValid(), c.valid) << c.type << " " << c.host << " " << c.dns;
  }
}

TEST(ProxySettingsValues, JsonForm) {
  const auto settings = ProxySettings::Create(true, "socks5", "h", "1080", "false", true, "u", "p");
  // "dns" goes in as "false" and has no place in this form, so the way back below gives the
  // default "true" instead.
  const Json::Value json = ProxySettings::ToJson(*settings);
  EXPECT_EQ(Core::JsonCompact(json),
            R"({"proxy_auth":{"enabled":"true","proxy_passwd":"p","proxy_user":"u"},)"
            R"("proxy_settings":{"enabled":"true","proxy_host":"h","proxy_port":"1080","proxy_type":"socks5"}})");
  const auto back = ProxySettings::FromJson(json);
  EXPECT_EQ(back->proxy_dns, "true");  // not in the form: the default
  EXPECT_TRUE(back->enabled && back->auth_enabled);
  EXPECT_EQ(back->proxy_passwd, "p");
  // Only some words switch the proxy on, and "yes" is not one of them. Missing fields come back
  // empty or off.
  const auto none = ProxySettings::FromJson(Parse(R"({"proxy_settings":{"enabled":"yes"}})"));
  EXPECT_FALSE(none->enabled);
  EXPECT_EQ(none->proxy_type, "");
  EXPECT_FALSE(none->auth_enabled);
}

TEST(CompressionNames, Table) {
  EXPECT_EQ(CompressionTypeAsInt("no"), 0);
  EXPECT_EQ(CompressionTypeAsInt("zlib"), 1);
  EXPECT_EQ(CompressionTypeAsInt("lz4"), 2);
  // The number function does not resolve aliases: "bestspeed" gives 0, the same as "no", although
  // it stands for "lz4", which is 2. A caller has to run ConvertCompressAliasToReal first.
  EXPECT_EQ(CompressionTypeAsInt("bestspeed"), 0);
  EXPECT_EQ(CompressionTypeAsStr(0), "no");
  EXPECT_EQ(CompressionTypeAsStr(1), "zlib");
  EXPECT_EQ(CompressionTypeAsStr(7), "lz4");
  EXPECT_EQ(ConvertCompressAliasToReal("bestsize"), "zlib");
  EXPECT_EQ(ConvertCompressAliasToReal("bestspeed"), "lz4");
  // Names that are no alias pass through unchanged, upper case included.
  EXPECT_EQ(ConvertCompressAliasToReal("LZ4"), "LZ4");
  EXPECT_EQ(GetDefaultCompressionAsStr(), "lz4");
  EXPECT_EQ(GetDefaultCompressionAsInt(), 2);
}

TEST(ConnectParametersValues, JsonRoundTrip) {
  const auto p = ConnectParameters::CreateFromJson(
      Parse(R"({"id_device":"d","id_comp_server":"2","compress":"zlib","reconnect":true})"));
  EXPECT_EQ(p->id_device, "d");
  EXPECT_EQ(p->id_comp_client, "");
  // The JSON true is stored as the string "true" and is written as a string again. Fields missing
  // from the input are written too, as empty strings.
  EXPECT_EQ(p->reconnect, "true");
  EXPECT_EQ(Core::JsonCompact(p->ToJson()),
            R"({"compress":"zlib","crypt":"","id_comp_client":"","id_comp_server":"2","id_device":"d","reconnect":"true"})");
}

// The controller is never started here, so there is no pipe and the command records are tested by
// direct calls.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_.AttachModel(model_);
    controller_.EnableEvents(true);
  }
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  CDllController controller_;
};

TEST_F(Records, IdsWrapAfterTheLargestInt) {
  controller_.SetNextCommandId(2147483647);
  EXPECT_EQ(controller_.CreateCommandRecord("A", -1, Json::Value()), 2147483647);
  // Goes on at 1, neither overflowing nor using 0, which CommitCommand returns for a command that
  // was not handed over.
  EXPECT_EQ(controller_.CreateCommandRecord("B", -1, Json::Value()), 1);
}

TEST_F(Records, LifeOfARecord) {
  Json::Value parameters;
  parameters["id_device"] = "d";
  parameters["timeout"] = 30;  // the command's own time-out argument wins
  const int id = controller_.CreateCommandRecord("SetDisconnectTimeout", -1, parameters);
  EXPECT_TRUE(controller_.IsCommandRunning(id));
  EXPECT_FALSE(controller_.IsCommandRunning(id + 1));
  // A time-out ends the running state but keeps the record, since its event has not been fetched
  // yet.
  controller_.OnCommandTimeout(id);
  EXPECT_FALSE(controller_.IsCommandRunning(id));
  // A late result before the event was drained makes the outcome final.
  controller_.SetCommandResult(id, Parse(R"({"error":"OK"})"));
  const Json::Value events = Parse(controller_.GetEvents(-1));
  // The time-out and the late result share one event, which is filled in when it is fetched and so
  // shows the final outcome.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Core::JsonCompact(events[0]),
            R"({"event":"command_result","id_cmd":)" + std::to_string(id) +
                R"(,"parameters":{"command":"SetDisconnectTimeout","id_device":"d","timeout":-1},)"
                R"("result":{"error":"OK"},"status":"finished"})");
  // Drained: a result for it is ignored.
  controller_.SetCommandResult(id, Parse(R"({"error":"OK"})"));
  EXPECT_EQ(controller_.GetEvents(-1), "");
  // Not handed over: gone at once.
  const int dropped = controller_.CreateCommandRecord("X", 5, Json::Value());
  EXPECT_EQ(controller_.CommitCommand(dropped, false), 0);
  EXPECT_FALSE(controller_.IsCommandRunning(dropped));
}

TEST_F(Records, ADrainedEventOfAVanishedRecordIsEmpty) {
  const int id = controller_.CreateCommandRecord("X", 5, Json::Value());
  controller_.SetCommandResult(id, Parse(R"({"error":"OK"})"));
  // Takes the record away while its event is still queued. The event is delivered all the same,
  // with empty parameters and result.
  controller_.TakeCommandRecord(id);
  EXPECT_EQ(controller_.GetEvents(-1),
            R"([{"event":"command_result","id_cmd":)" + std::to_string(id) +
                R"(,"parameters":{},"result":{}}])" + "\n");
}

TEST_F(Records, EventsOffRemoveFinishedRecords) {
  controller_.EnableEvents(false);
  const int id = controller_.CreateCommandRecord("X", 5, Json::Value());
  controller_.SetCommandResult(id, Parse(R"({"error":"OK"})"));
  // With events off nobody will fetch the outcome, so the record must go as soon as its result is
  // set, or it would stay for good.
  EXPECT_TRUE(controller_.TakeCommandRecord(id).empty());
}

// Spaces around the address and a space inside the password are refused, and so is either one
// being empty.
TEST_F(Records, CheckEmailPasswd) {
  EXPECT_TRUE(CDllController::CheckEmailPasswd("a@b.c", "pw"));
  EXPECT_FALSE(CDllController::CheckEmailPasswd(" a@b.c", "pw"));
  EXPECT_FALSE(CDllController::CheckEmailPasswd("a@b.c ", "pw"));
  EXPECT_FALSE(CDllController::CheckEmailPasswd("", "pw"));
  EXPECT_FALSE(CDllController::CheckEmailPasswd("a@b.c", "p w"));
  EXPECT_FALSE(CDllController::CheckEmailPasswd("a@b.c", ""));
}

}  // namespace
