#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "net/proxy_config.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

TEST(ProxySettings, ReadAndValidityTable) {
  struct Case {
    const char* message;
    bool valid;
    bool enabled;
    const char* type;
    bool dns;
    bool auth_enabled;
  } cases[] = {
      {R"({})", true, false, "none", true, false},
      {R"({"settings":{"enabled":true,"type":"socks5","host":"h","port":"1080"}})", true, true,
       "socks5", true, false},
      {R"({"settings":{"enabled":true,"type":"none","host":"h","port":"1"}})", false, true, "none",
       true, false},
      {R"({"settings":{"enabled":true,"host":"h","port":"1"}})", false, true, "", true, false},
      {R"({"settings":{"enabled":false,"type":"none","host":"","port":""}})", true, false, "none",
       true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"","port":"1"}})", false, true, "http",
       true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":""}})", false, true, "http",
       true, false},
      {R"({"settings":{"enabled":true,"type":"SOCKS5","host":"h","port":"1"}})", false, true,
       "SOCKS5", true, false},
      // An enabled proxy's port is a whole number from 1 to 65535 in digits.
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"80x"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"abc"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"999999"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"-5"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"socks4","host":"h","port":"0"}})", false, true,
       "socks4", true, false},
      {R"({"settings":{"enabled":true,"type":"socks5","host":"h","port":"65536"}})", false, true,
       "socks5", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"+80"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":" 80"}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"80 "}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":-5}})", false, true, "http",
       true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":80.5}})", false, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"65535"}})", true, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":"080"}})", true, true,
       "http", true, false},
      {R"({"settings":{"enabled":true,"type":"http","host":"h","port":3128}})", true, true,
       "http", true, false},
      // A disabled proxy's texts are not looked at.
      {R"({"settings":{"enabled":false,"type":"http","host":"h","port":"80x"}})", true, false,
       "http", true, false},
      {R"({"settings":{"enabled":1,"type":"socks4","host":"h","port":"1","dns":0}})", true, true,
       "socks4", false, false},
      {R"({"settings":{"enabled":null,"dns":null}})", true, false, "", false, false},
      {R"({"auth":{"enabled":true,"user":""}})", false, false, "none", true, true},
      {R"({"auth":{"enabled":true,"user":"u","passwd":""}})", true, false, "none", true, true},
      {R"({"auth":{"enabled":false}})", true, false, "none", true, false},
  };
  for (const auto& c : cases) {
    const auto record = ProxySettings::JsonToProxySettings(Parse(c.message));
    EXPECT_EQ(record->IsValid(), c.valid) << c.message;
    EXPECT_EQ(record->enabled, c.enabled) << c.message;
    EXPECT_EQ(record->type, c.type) << c.message;
    EXPECT_EQ(record->dns, c.dns) << c.message;
    EXPECT_EQ(record->auth_enabled, c.auth_enabled) << c.message;
  }
}

TEST(ProxySettings, TextMembersAndRoundTrip) {
  const auto read = ProxySettings::JsonToProxySettings(
      Parse(R"({"settings":{"enabled":true,"type":"http","host":"proxy","port":3128},
                "auth":{"enabled":true,"user":"u","passwd":"p w"}})"));
  EXPECT_EQ(read->port, "3128");  // an integer reads as its decimal text
  EXPECT_EQ(read->host, "proxy");
  EXPECT_EQ(read->user, "u");
  EXPECT_EQ(read->passwd, "p w");

  const auto record = ProxySettings::Create(true, "socks4", "10.0.0.1", "1080", false, true,
                                            "user", "secret");
  const Json::Value json = ProxySettings::ProxySettingsToJson(record);
  EXPECT_TRUE(json["settings"]["enabled"].isBool());
  EXPECT_TRUE(json["settings"]["port"].isString());
  EXPECT_TRUE(json["settings"]["dns"].isBool());
  const auto back = ProxySettings::JsonToProxySettings(json);
  EXPECT_FALSE(back->dns);
  EXPECT_EQ(back->type, "socks4");
  EXPECT_EQ(back->host, "10.0.0.1");
  EXPECT_EQ(back->port, "1080");
  EXPECT_TRUE(back->auth_enabled);
  EXPECT_EQ(back->user, "user");
  EXPECT_EQ(back->passwd, "secret");
}

TEST(ProxySettings, MistypedMembersNeverThrow) {
  const char* mistyped[] = {
      R"({"settings":{"enabled":"yes"}})",
      R"({"settings":{"dns":[true]}})",
      R"({"settings":{"host":{"a":1}}})",
      R"({"settings":[1]})",
      R"({"auth":"on"})",
      R"({"auth":{"enabled":{}}})",
      R"({"auth":{"user":["u"]}})",
      R"([1,2])",
  };
  for (const char* text : mistyped) {
    const Json::Value message = Parse(text);
    EXPECT_FALSE(ProxySettings::HasWellTypedMembers(message)) << text;
    EXPECT_NO_THROW(ProxySettings::JsonToProxySettings(message)) << text;
  }
  EXPECT_TRUE(ProxySettings::HasWellTypedMembers(Parse(
      R"({"settings":{"enabled":1,"type":"http","host":"h","port":8080,"dns":null},"auth":{}})")));
}

TEST(ConnectParameters, FromJson) {
  const auto only = ConnectParameters::CreateFromJson(Parse(R"({"devid":"d-1"})"));
  EXPECT_EQ(only->devid, "d-1");
  EXPECT_EQ(only->nid_server, "");
  EXPECT_EQ(only->nid_client, "");
  EXPECT_EQ(only->zip, "");
  EXPECT_EQ(only->restore, "");
  const auto full = ConnectParameters::CreateFromJson(
      Parse(R"({"devid":"d","nid_server":"s","nid_client":"c","zip":"lz4","restore":true})"));
  EXPECT_EQ(full->nid_server, "s");
  EXPECT_EQ(full->nid_client, "c");
  EXPECT_EQ(full->zip, "lz4");
  EXPECT_EQ(full->restore, "true");
}

class ProxyConfigTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
};

TEST_F(ProxyConfigTest, SetStoresTheTextsAndGetHidesThePassword) {
  const Json::Value message = Parse(
      R"({"settings":{"enabled":true,"type":"socks5","host":"127.0.0.1","port":"1080"},
          "auth":{"enabled":true,"user":"u","passwd":"s3cret"}})");
  EXPECT_EQ(Net::SetProxySettings(message), "OK");
  EXPECT_EQ(Settings::Global::Get("proxy_settings", ""),
            R"({"enabled":true,"host":"127.0.0.1","port":"1080","type":"socks5"})");
  // The password lives only in the service's own file.
  EXPECT_EQ(testing::ReadFile(Settings::Global::def_config_path()).find("s3cret"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(Settings::Global::def_secret_path()).find("s3cret"),
            std::string::npos);

  Json::Value answer = Net::GetProxySettings(true);
  EXPECT_EQ(answer["settings"]["type"].asString(), "socks5");
  EXPECT_EQ(answer["auth"]["user"].asString(), "u");
  EXPECT_EQ(answer["auth"]["passwd"].asString(), Net::kPasswordPlaceholder);
  // Without credentials: where the proxy is, not who logs in to it.
  const Json::Value plain = Net::GetProxySettings(false);
  EXPECT_EQ(plain["settings"], answer["settings"]);
  EXPECT_EQ(Core::JsonCompact(plain["auth"]), R"({"enabled":true})");

  // Sent back unchanged, the placeholder keeps the stored password.
  answer["settings"]["port"] = "1081";
  EXPECT_EQ(Net::SetProxySettings(answer), "OK");
  Json::Value auth;
  ASSERT_TRUE(Core::ParseJson(Settings::Global::Get("proxy_auth", ""), auth));
  EXPECT_EQ(auth["passwd"].asString(), "s3cret");
  EXPECT_EQ(Net::GetProxySettings(true)["settings"]["port"].asString(), "1081");

  // A new password replaces it.
  answer["auth"]["passwd"] = "other";
  EXPECT_EQ(Net::SetProxySettings(answer), "OK");
  ASSERT_TRUE(Core::ParseJson(Settings::Global::Get("proxy_auth", ""), auth));
  EXPECT_EQ(auth["passwd"].asString(), "other");
}

TEST_F(ProxyConfigTest, RejectedSettingsStoreNothing) {
  ASSERT_EQ(Net::SetProxySettings(Parse(R"({"settings":{"enabled":false,"type":"none"}})")),
            "OK");
  const std::string before = Settings::Global::Get("proxy_settings", "");
  for (const char* text : {R"({"settings":{"enabled":true,"type":"none","host":"h","port":"1"}})",
                           R"({"settings":{"enabled":true,"type":"http","host":"h","port":"80x"}})",
                           R"({"auth":{"enabled":true,"user":""}})",
                           R"({"settings":{"enabled":"true"}})", R"({"auth":7})"}) {
    EXPECT_EQ(Net::SetProxySettings(Parse(text)), "bad_parameter") << text;
    EXPECT_EQ(Settings::Global::Get("proxy_settings", ""), before) << text;
  }
  // Switched off, a proxy keeps whatever its texts say, unchanged.
  EXPECT_EQ(Net::SetProxySettings(
                Parse(R"({"settings":{"enabled":false,"type":"http","host":"h","port":"80x"}})")),
            "OK");
  EXPECT_EQ(Settings::Global::Get("proxy_settings", ""),
            R"({"enabled":false,"host":"h","port":"80x","type":"http"})");
}

TEST_F(ProxyConfigTest, MissingMembersStoreEmptyTextsAndReadAsNull) {
  EXPECT_EQ(Net::SetProxySettings(Parse(R"({})")), "OK");
  EXPECT_TRUE(Settings::Global::Exists("proxy_settings"));
  EXPECT_EQ(Settings::Global::Get("proxy_settings", "x"), "");
  EXPECT_EQ(Settings::Global::Get("proxy_auth", "x"), "");
  const Json::Value answer = Net::GetProxySettings(true);
  EXPECT_TRUE(answer["settings"].isNull());
  EXPECT_TRUE(answer["auth"].isNull());
  EXPECT_TRUE(answer.isMember("settings"));
  // An empty stored password is shown as it is: there is nothing to hide.
  EXPECT_EQ(Net::SetProxySettings(Parse(R"({"auth":{"enabled":true,"user":"u","passwd":""}})")),
            "OK");
  EXPECT_EQ(Net::GetProxySettings(true)["auth"]["passwd"].asString(), "");
}

}  // namespace
}  // namespace corvane
