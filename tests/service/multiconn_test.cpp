/*
 * Pins down how allow and deny rules for USB devices are parsed, merged and searched. Server lists
 * arrive as JSON, either complete or as changes marked "diff", and go through SetNewBwlist;
 * predefined rules are added separately and are never listed. Most checks compare the list's
 * compact JSON, while the search checks use FindRule's result together with the func value it
 * hands back.
 */
#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "service/multiconn_bwlist.h"

namespace corvane::multiconn {
namespace {

// A parse failure is recorded but does not stop the test, so a mistyped literal shows up with its
// text.
Json::Value Parse(const std::string& text) {
  Json::Value out;
  EXPECT_TRUE(Core::ParseJson(text, out)) << text;
  return out;
}

// The compact form writes members in alphabetical order, whatever order they arrived in, so
// expected texts are written that way.
std::string Listed(const Bwlist& bwlist) {
  Json::Value out;
  bwlist.AsJson(out);
  return Core::JsonCompact(out);
}

TEST(MulticonnRule, IdsSortAnyBeforeSpecific) {
  EXPECT_EQ(make_id(1133, -1, -1), "VID:1133/PID:-1/REV:-1");
  EXPECT_EQ(make_id(0, 49948, 256), "VID:0/PID:49948/REV:256");
  // Ids compare as text, and '-' sorts before the digits, so -1 for "any" comes ahead of a
  // specific number. It is not numeric order: VID:10 sorts before VID:9.
  EXPECT_LT(make_id(5, -1, -1), make_id(5, -1, 3));
  EXPECT_LT(make_id(5, -1, 3), make_id(5, 2, -1));
  EXPECT_LT(make_id(5, 2, -1), make_id(5, 2, 3));
  // Defaults of a rule object: vendor 0, any product, any revision, func 1;
  // members of the wrong type read as their default.
  auto rule = Rule::FromJson(Parse(R"({"pid": "7", "rev": 2.5, "x": [1]})"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->MakeId(), "VID:0/PID:-1/REV:-1");
  EXPECT_EQ(rule->func(), 1);
  // The rule keeps its source object unchanged, even members it could not use.
  EXPECT_EQ(Core::JsonCompact(rule->json()), R"({"pid":"7","rev":2.5,"x":[1]})");
  EXPECT_FALSE(Rule::FromJson(Parse("[1]")));
  EXPECT_FALSE(Rule::FromJson(Json::Value("text")));
}

// In a rule -1 matches any product or revision, but the vendor must be equal. Vendor 0, the
// default when none is given, matches nothing, not even a device with vendor 0.
TEST(MulticonnRule, CompareTable) {
  struct Case {
    int rule_vid, rule_pid, rule_rev;
    int vid, pid, rev;
    bool match;
  } cases[] = {
      {5, -1, -1, 5, 9, 9, true},  {5, 2, -1, 5, 2, 9, true},  {5, 2, -1, 5, 3, 9, false},
      {5, -1, 3, 5, 9, 3, true},   {5, -1, 3, 5, 9, 4, false}, {5, 2, 3, 5, 2, 3, true},
      {5, 2, 3, 6, 2, 3, false},   {0, -1, -1, 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    auto rule = Rule::Create(c.rule_vid, c.rule_pid, c.rule_rev, 1);
    EXPECT_EQ(rule->Compare(c.vid, c.pid, c.rev), c.match)
        << rule->MakeId() << " against " << make_id(c.vid, c.pid, c.rev);
  }
}

TEST(MulticonnBwlist, EmptyUntilSetAndAfterReset) {
  Bwlist bwlist;
  EXPECT_EQ(Listed(bwlist), R"({"allow":[],"deny":[]})");
  bwlist.AddPredefinedRule(Bwlist::kAllowed, 9, -1, -1, 4);
  // Predefined rules are not listed and survive a reset.
  EXPECT_EQ(Listed(bwlist), R"({"allow":[],"deny":[]})");
  ASSERT_TRUE(bwlist.SetNewBwlist(Parse(R"({"allow": [{"vid": 1, "note": "kept"}], "deny": [{"vid": 2}]})")));
  EXPECT_EQ(Listed(bwlist), R"({"allow":[{"note":"kept","vid":1}],"deny":[{"vid":2}]})");
  bwlist.Reset();
  EXPECT_EQ(Listed(bwlist), R"({"allow":[],"deny":[]})");
  int func = 0;
  EXPECT_EQ(bwlist.FindRule(9, 1, 1, &func), Bwlist::kAllowed);
  EXPECT_EQ(func, 4);
  // Only a top level that is not an object is refused. A wrong type for one of the lists inside is
  // accepted and changes nothing, as the steps in the next test show.
  EXPECT_FALSE(bwlist.SetNewBwlist(Parse("[]")));
}

TEST(MulticonnBwlist, CompleteListsAndChanges) {
  struct Step {
    const char* lists;
    const char* expected;
  } steps[] = {
      // Complete lists: elements in id order, a later duplicate wins,
      // non-objects skipped.
      {R"({"allow": [{"vid": 3, "pid": 1}, 7, {"vid": 2}, {"vid": 3, "pid": 1, "func": 5}],
           "deny": [{"vid": 4}]})",
       R"({"allow":[{"vid":2},{"func":5,"pid":1,"vid":3}],"deny":[{"vid":4}]})"},
      // Changes: an absent list stays; del removes; a known id is updated
      // without "st"; a new one keeps its "st".
      {R"({"diff": true, "allow": [{"vid": 2, "st": "del"}, {"vid": 3, "pid": 1, "st": "act", "func": 2},
                                    {"vid": 8, "st": "act"}, {"vid": 99, "st": "del"}, "x"]})",
       R"({"allow":[{"func":2,"pid":1,"vid":3},{"st":"act","vid":8}],"deny":[{"vid":4}]})"},
      // A non-array list changes nothing, in both forms.
      {R"({"diff": true, "deny": {"vid": 1}})",
       R"({"allow":[{"func":2,"pid":1,"vid":3},{"st":"act","vid":8}],"deny":[{"vid":4}]})"},
      {R"({"allow": "none", "deny": []})", R"({"allow":[{"func":2,"pid":1,"vid":3},{"st":"act","vid":8}],"deny":[]})"},
      // Complete lists: an absent list is emptied.
      {R"({"deny": [{"vid": 6}]})", R"({"allow":[],"deny":[{"vid":6}]})"},
  };
  Bwlist bwlist;
  // One Bwlist goes through all steps, so each starts from what the one before left: the deny of
  // vendor 4 expected after the second step comes from the first.
  for (const auto& step : steps) {
    ASSERT_TRUE(bwlist.SetNewBwlist(Parse(step.lists))) << step.lists;
    EXPECT_EQ(Listed(bwlist), step.expected) << step.lists;
  }
  int func = 0;
  bwlist.SetNewBwlist(Parse(R"({"allow": [{"vid": 3, "pid": 1, "func": 5}]})"));
  // The update replaces the whole rule instead of merging members, so the earlier func 5 is lost.
  bwlist.SetNewBwlist(Parse(R"({"diff": true, "allow": [{"vid": 3, "pid": 1, "st": "act"}]})"));
  EXPECT_EQ(bwlist.FindRule(3, 1, 0, &func), Bwlist::kAllowed);
  EXPECT_EQ(func, 1) << "a change without func resets it to 1";
}

TEST(MulticonnBwlist, FindRuleOrder) {
  Bwlist bwlist;
  // The func values differ among the allow rules, so the returned number tells which rule
  // answered.
  bwlist.AddPredefinedRule(Bwlist::kAllowed, 20, -1, -1, 30);
  bwlist.AddPredefinedRule(Bwlist::kDenied, 30, -1, -1, 1);
  bwlist.AddPredefinedRule(Bwlist::kAllowed, 40, -1, -1, 99);
  bwlist.SetNewBwlist(Parse(R"({
    "allow": [{"vid": 10, "pid": 2, "rev": 3, "func": 4}, {"vid": 10, "pid": 2, "func": 3},
              {"vid": 10, "rev": 3, "func": 2}, {"vid": 10, "func": 1},
              {"vid": 40, "func": 7}, {"vid": 0, "func": 8}],
    "deny": [{"vid": 20}, {"vid": 30, "pid": 1}, {"vid": 50}]})"));
  struct Case {
    int vid, pid, rev;
    int result, func;
    const char* why;
  } cases[] = {
      {10, 2, 3, Bwlist::kAllowed, 1, "any product and revision first"},
      {20, 1, 1, Bwlist::kAllowed, 30, "allow (even predefined) before deny"},
      {30, 1, 1, Bwlist::kDenied, -1, "deny of the server list"},
      {30, 2, 1, Bwlist::kDenied, -1, "predefined deny"},
      {40, 1, 1, Bwlist::kAllowed, 7, "server rule before predefined"},
      {50, 1, 1, Bwlist::kDenied, -1, "deny alone"},
      {0, 1, 1, Bwlist::kNoRule, -1, "vendor 0 matches nothing"},
      {60, 1, 1, Bwlist::kNoRule, -1, "no rule"},
  };
  for (const auto& c : cases) {
    // Denied and unmatched lookups leave func untouched, which the table expresses as -1.
    int func = -1;
    EXPECT_EQ(bwlist.FindRule(c.vid, c.pid, c.rev, &func), c.result) << c.why;
    EXPECT_EQ(func, c.func) << c.why;
  }
  // Narrower rules answer once the general one is gone.
  bwlist.SetNewBwlist(Parse(R"({"diff": true, "allow": [{"vid": 10, "st": "del"}]})"));
  int func = 0;
  EXPECT_EQ(bwlist.FindRule(10, 2, 3, &func), Bwlist::kAllowed);
  EXPECT_EQ(func, 2);
  bwlist.SetNewBwlist(Parse(R"({"diff": true, "allow": [{"vid": 10, "rev": 3, "st": "del"}]})"));
  EXPECT_EQ(bwlist.FindRule(10, 2, 3, &func), Bwlist::kAllowed);
  EXPECT_EQ(func, 3);
  // A caller that needs only the verdict may pass null.
  EXPECT_EQ(bwlist.FindRule(10, 2, 3, nullptr), Bwlist::kAllowed);
}

}  // namespace
}  // namespace corvane::multiconn
