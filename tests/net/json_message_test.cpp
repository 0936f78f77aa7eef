/*
 * Building, masking, printing and reading of JSON messages are checked here without any network.
 * Most tests parse a text, apply one operation and compare the printed result with an expected
 * text. Those comparisons rely on JsonCpp keeping object members sorted by name, so expected texts
 * list members in that order whatever the order of the input.
 */
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "net/json_object.h"
#include "net/json_passwords.h"
#include "net/json_text.h"

namespace {

using namespace corvane;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  // A parse failure is recorded but does not stop the test; the caller still gets the value.
  EXPECT_TRUE(JSON::StringToValue(text, value)) << text;
  return value;
}

TEST(JsonObject, StartsWithOneMemberAndGrows) {
  JSON::Parameters params("cmd", "banner");
  params["level"] = 2;
  EXPECT_EQ(JSON::ValueToString(params), R"({"cmd":"banner","level":2})");
}

struct MaskCase {
  const char* input;
  const char* masked;
};

// Masking is decided by the member's name, and the replacement is a string even where the secret
// was a number, null or a container. In the first case "passwd" comes before "user" in the result
// only because printing sorts the names.
TEST(JsonMaskPasswords, MasksSecretsAtAnyDepthWhateverTheirType) {
  const MaskCase cases[] = {
      {R"({"auth":{"user":"u","passwd":"p"},"proxy_passwd":"q"})",
       R"({"auth":{"passwd":"*****","user":"u"},"proxy_passwd":"*****"})"},
      {R"({"password":1234})", R"({"password":"*****"})"},
      {R"({"symmetric_key":null,"x":true})", R"({"symmetric_key":"*****","x":true})"},
      // A secret that holds an object or an array is masked whole.
      {R"({"passwd":{"a":"b"}})", R"({"passwd":"*****"})"},
      {R"({"password":["a","b"]})", R"({"password":"*****"})"},
      // Arrays are entered, nested ones too.
      {R"({"list":[{"password":"p"},[{"proxy_passwd":"q"}],3]})",
       R"({"list":[{"password":"*****"},[{"proxy_passwd":"*****"}],3]})"},
      {R"([{"passwd":"p"},"passwd"])", R"([{"passwd":"*****"},"passwd"])"},
      // Account tokens and keys that reach logs.
      {R"({"params":{"token":"t","key":"k","keys":"v"}})",
       R"({"params":{"key":"*****","keys":"v","token":"*****"}})"},
      // Names are compared exactly.
      {R"({"Passwd":"p","passwd2":"q","user":"passwd"})",
       R"({"Passwd":"p","passwd2":"q","user":"passwd"})"},
  };
  for (const auto& c : cases) {
    Json::Value value = Parse(c.input);
    // The value is changed in place, so the copy parsed for this case is what gets printed below.
    JSON::MaskPasswords(value);
    EXPECT_EQ(JSON::ValueToString(value), c.masked) << c.input;
  }
}

TEST(JsonMaskPasswords, LeavesScalarsAndNullAlone) {
  // The text "passwd" is a value here and not a member name, so it stays as it is.
  for (const char* text : {"null", "\"passwd\"", "12"}) {
    Json::Value value = Parse(text);
    JSON::MaskPasswords(value);
    EXPECT_EQ(JSON::ValueToString(value), text);
  }
}

TEST(JsonText, CompactTextWithoutLineFeed) {
  EXPECT_EQ(JSON::ValueToString(Parse(R"({"a": 1})")), R"({"a":1})");
  EXPECT_EQ(JSON::ValueToString(Json::Value()), "null");
  EXPECT_EQ(JSON::ValueToString(Parse(R"([1.5, "x", {}])")), R"([1.5,"x",{}])");
}

TEST(JsonText, EveryRealReadsBackAsTheSameDouble) {
  using Limits = std::numeric_limits<double>;
  // 16 significant digits turn each of these into a neighbouring double (the
  // largest one into a number beyond every double).
  const double reals[] = {4.4444444444444444e+23, 0.1,          1.0 / 3,
                          123456789.12345679,      -1.5e-300,    Limits::max(),
                          Limits::lowest(),        Limits::min(), Limits::denorm_min(),
                          -0.0,                    2.0,          9007199254740993.0};
  for (const double real : reals) {
    Json::Value object;
    // The same number is written both as a member and as an array element, and both places are
    // checked after rereading.
    object["x"] = real;
    object["list"].append(real);
    const std::string text = JSON::ValueToString(object);
    Json::Value reread;
    ASSERT_TRUE(JSON::StringToValue(text, reread)) << text;
    for (const Json::Value& back : {reread["x"], reread["list"][0]}) {
      ASSERT_TRUE(back.isDouble()) << text;
      // Bits are compared because -0.0 == 0.0 holds, so a lost sign would pass an ordinary
      // comparison.
      EXPECT_EQ(std::bit_cast<uint64_t>(back.asDouble()), std::bit_cast<uint64_t>(real)) << text;
    }
  }
}

TEST(JsonText, StringToValueAcceptsCommentsAndRefusesBadText) {
  Json::Value value;
  EXPECT_TRUE(JSON::StringToValue("{\"a\": 1 /* one */}", value));
  EXPECT_EQ(value["a"].asInt(), 1);
  // The bad texts are an empty input, an unclosed object, a member without a value and a literal
  // cut short.
  for (const char* bad : {"", "{", "{\"a\":}", "nul"})
    EXPECT_FALSE(JSON::StringToValue(bad, value)) << bad;
}

TEST(JsonText, MaybeGetReadsOnlyMembersOfTheRightType) {
  const Json::Value object = Parse(R"({"b":true,"sb":"true","n":1,"s":"text"})");
  // Fallbacks are chosen so that a conversion would show: the string "true" must give the fallback
  // false. The number 1 is asked for with both fallbacks and must return each unchanged.
  struct {
    const char* key;
    bool fallback;
    bool expected;
  } bools[] = {{"b", false, true}, {"sb", false, false}, {"n", true, true},
               {"n", false, false}, {"missing", true, true}};
  for (const auto& c : bools)
    EXPECT_EQ(JSON::MaybeGetBoolFromJson(object, c.key, c.fallback), c.expected) << c.key;
  EXPECT_EQ(JSON::MaybeGetStrFromJson(object, "s", "d"), "text");
  EXPECT_EQ(JSON::MaybeGetStrFromJson(object, "n", "d"), "d");
  EXPECT_EQ(JSON::MaybeGetStrFromJson(object, "b", "d"), "d");
  // Null, an array and a string have no members to look up, so the fallback must come back;
  // JsonCpp's own lookup by name raises an error on the last two.
  for (const Json::Value& notObject : {Json::Value(), Parse("[1]"), Json::Value("s")}) {
    EXPECT_TRUE(JSON::MaybeGetBoolFromJson(notObject, "b", true));
    EXPECT_EQ(JSON::MaybeGetStrFromJson(notObject, "s", "d"), "d");
  }
}

}  // namespace
