/*
 * Pins down how the validator collects faults and how the type kinds word them. The scope tests
 * stream messages into a validator directly, a table sends values through the kinds, and the last
 * test goes through get_meta. Faults in the checked data do not throw: they pile up in the
 * validator and are compared word for word and in order, so rewording a message means changing
 * these tests. An overlapping error set is different and throws when it is built.
 */
#include "protocol/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "protocol/validate_cmd.h"

namespace {

using namespace corvane::protocolv3::validate;

Json::Value Parse(const std::string& text) {
  // A text that does not parse fails the test but does not stop it; the caller still gets whatever
  // the value holds by then.
  Json::Value value;
  EXPECT_TRUE(corvane::Core::ParseJson(text, value)) << text;
  return value;
}

TEST(Validator, ScopesNestAndRestore) {
  Validator v("/root", false, {});
  bool inner_ok = true;
  const bool outer_ok = v.with_scope("a", [&](Validator& a) {
    a << boost::format("first %d") % 1;
    // The scope name joins the path as given, blank included, so this fault lands under "/root/a/b
    // c".
    inner_ok = a.with_scope("b c", [](Validator& b) { b << boost::format("%s") % "deep"; });
    a << boost::format("back");
  });
  v << boost::format("top");
  EXPECT_FALSE(inner_ok);
  EXPECT_FALSE(outer_ok);
  EXPECT_EQ(v.path(), "/root");
  EXPECT_THAT(v.messages(), testing::ElementsAre("/root/a: first 1", "/root/a/b c: deep", "/root/a: back", "/root: top"));
}

TEST(Validator, ScopeResultIsThatOfTheWholeCheck) {
  // A scope that adds nothing still reports false once anything was collected.
  Validator v("", true, {});
  // Nothing is collected yet, so the scope reports true; it also inherits the relaxed flag given
  // to the constructor.
  EXPECT_TRUE(v.with_scope("x", [](Validator& s) { EXPECT_TRUE(s.relaxed()); }));
  v << boost::format("fault");
  EXPECT_FALSE(v.with_scope("y", [](Validator&) {}));
}

TEST(Validator, EnvironmentIsReadOnly) {
  Validator v("", false, {{"node", "N1"}});
  EXPECT_EQ(v.getEnv("node"), "N1");
  EXPECT_EQ(v.getEnv("other"), "");
}

TEST(Validator, OverlappingErrorSetsAreRefused) {
  try {
    Cmd("x", "x").add_error({"OK", "ERR"}, {"ERR"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "valid and invalid sets overlap");
  }
  // The overlap is judged by exact case: "OK" and "ok" are two different words.
  EXPECT_NO_THROW(Error({"OK"}, {"ok"}));
  EXPECT_NO_THROW(Error({}, {}));
}

TEST(Validator, KindsOnTheirOwn) {
  const Json::Value three(3);
  // The validator's own path is empty, so a fault of the value itself starts with ": v", while one
  // inside the array is placed under "/v" with its zero-based index. The number after "wrong type"
  // is JsonCpp's type code, not the value: the number 3 is reported as 1, an integer, and the text
  // as 4.
  const struct {
    const char* what;
    std::shared_ptr<const Type> kind;
    Json::Value value;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty enum accepts nothing", std::make_shared<IntEnum>(std::vector<std::int32_t>{}), three, {": v has invalid value: 3"}},
      {"bounds are inclusive", std::make_shared<Int>(3, 3), three, {}},
      {"only the lower bound is reported", std::make_shared<Int>(5, 1), three, {": v minValue violation: 3 < 5"}},
      {"unsigned integer", std::make_shared<Int>(0, 10), Json::Value(Json::UInt64(7)), {}},
      {"empty array refused", std::make_shared<Array<Bool>>(Bool(), false, 3), Json::Value(Json::arrayValue), {": v is empty"}},
      {"empty array allowed, size still checked", std::make_shared<Array<Bool>>(Bool(), true, 3),
       Json::Value(Json::arrayValue), {": v should be size of 3"}},
      {"any size", std::make_shared<Array<Bool>>(Bool(), false, -1), Parse("[true, false, 1]"),
       {"/v: #2 has wrong type: 1"}},
      {"empty string allowed", std::make_shared<String>(true), Json::Value(""), {}},
      {"empty map refused", std::make_shared<Map<Bool>>(Bool()), Json::Value(Json::objectValue), {": v is empty"}},
      {"map a text", std::make_shared<Map<Bool>>(Bool()), Json::Value("x"), {": v has wrong type: 4"}},
      {"object of nothing accepts any members", std::make_shared<Object>("o"), Parse(R"({"a": null})"), {}},
      {"object a number", std::make_shared<Object>("o"), three, {": v has wrong type: 1"}},
  };
  for (const auto& c : cases) {
    // A fresh validator per row, because messages pile up and would spill into the next row's
    // list.
    Validator v("", false, {});
    EXPECT_EQ(c.kind->validate("v", c.value, v), c.expected.empty()) << c.what;
    EXPECT_THAT(v.messages(), testing::ElementsAreArray(c.expected)) << c.what;
  }
}

TEST(Validator, GetMetaStoresOnlyNonEmptyText) {
  Json::Value message(Json::objectValue);
  message["cmd"] = "hello";
  message["err"] = "";
  Validator v("", false, {});
  std::string out;
  EXPECT_TRUE(get_meta(message, v, "cmd", out));
  EXPECT_EQ(out, "hello");
  EXPECT_FALSE(get_meta(message, v, "err", out));
  // A message that is not an object counts as lacking the meta instead of raising an exception.
  EXPECT_FALSE(get_meta(Json::Value(5), v, "tag", out));
  EXPECT_THAT(v.messages(), testing::ElementsAre(": err is empty", ": missing meta <tag>"));
}

}  // namespace
