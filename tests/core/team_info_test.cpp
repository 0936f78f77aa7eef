/*
 * Checks how TeamInfo takes in team JSON, merges differences into it and finds members. Text goes
 * through Parse into SetTeamInfo: a whole team replaces what was there, while one marked with diff
 * changes only what it names. Lookups by nick and email, the nick lists and the JSON output then
 * show the result. The fixture starts from a team of two, though several tests build a TeamInfo of
 * their own.
 */
#include "core/team_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"

namespace corvane::subacc {
namespace {

using Nicks = std::vector<std::string>;

// A text that does not parse is recorded as a failure, but a value is still returned and the
// calling test goes on.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// One compact string makes the whole output comparable at once. Keys come out sorted, whatever
// their order in the input.
std::string AsText(const TeamInfo& team) {
  Json::Value out;
  team.AsJson(out);
  return Core::JsonCompact(out);
}

class TeamInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(team_.SetTeamInfo(Parse(R"({"name":"Lab","m":{
        "7":{"st":"ok","nick":"ann","email":"ann@lab.example","name":"Ann","extra":[1]},
        "8":{"st":"ok","nick":"cid","email":"cid@lab.example"}}})")));
  }
  TeamInfo team_;
};

TEST_F(TeamInfoTest, WholeTeamIsIndexedByNickAndEmail) {
  auto ann = team_.FindMemberByNick("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->id, "7");
  EXPECT_EQ(ann->email, "ann@lab.example");
  EXPECT_EQ(ann->name, "Ann");
  EXPECT_TRUE(ann->ok);
  EXPECT_EQ(team_.FindMemberByEmail("ann@lab.example"), ann);
  EXPECT_FALSE(team_.FindMemberByNick("Ann"));  // exact, case-sensitive
  EXPECT_FALSE(team_.FindMemberByEmail("nobody@lab.example"));
  EXPECT_EQ(team_.GetNicksVector(false), (Nicks{"ann", "cid"}));
  // Members are handed out as received, unknown members included.
  EXPECT_EQ(AsText(team_), R"({"m":{"7":{"email":"ann@lab.example","extra":[1],"name":"Ann",)"
                           R"("nick":"ann","st":"ok"},"8":{"email":"cid@lab.example","nick":"cid",)"
                           R"("st":"ok"}},"name":"Lab"})");
}

TEST_F(TeamInfoTest, DifferenceMergesMembers) {
  auto before = team_.FindMemberByNick("ann");
  // Member 7 gets a new status and keeps its email and name, 9 is added, 8 is not named and stays,
  // and 5 is skipped because its value is not an object.
  ASSERT_TRUE(team_.SetTeamInfo(Parse(R"({"diff":true,"m":{"7":{"st":"bad"},
      "9":{"st":"ok","nick":"dan","email":"dan@lab.example"}, "5":"not an object"}})")));
  auto ann = team_.FindMemberByNick("ann");
  ASSERT_TRUE(ann);
  EXPECT_FALSE(ann->ok);
  EXPECT_EQ(ann->email, "ann@lab.example");
  EXPECT_EQ(ann->name, "Ann");
  EXPECT_TRUE(before->ok);  // an earlier snapshot does not change
  // True limits the list to members whose status is ok, so ann is missing here and present in the
  // next list.
  EXPECT_EQ(team_.GetNicksVector(true), (Nicks{"cid", "dan"}));
  EXPECT_EQ(team_.GetNicksVector(false), (Nicks{"ann", "cid", "dan"}));
  EXPECT_FALSE(team_.FindMemberByNick("5"));
}

TEST_F(TeamInfoTest, DifferenceRemovesMembers) {
  // Each change takes member 7 out altogether: an explicit del, a change with no status at all,
  // and an empty status. A difference thus has to carry a status even when it only changes the
  // nick.
  for (const char* change : {R"({"st":"del"})", R"({"nick":"ann2"})", R"({"st":""})"}) {
    TeamInfo team;
    ASSERT_TRUE(team.SetTeamInfo(Parse(R"({"m":{"7":{"st":"ok","nick":"ann"},"8":{"st":"ok","nick":"cid"}}})")));
    ASSERT_TRUE(team.FindMemberByNick("ann"));
    ASSERT_TRUE(team.SetTeamInfo(Parse(std::string(R"({"diff":true,"m":{"7":)") + change + "}}")));
    EXPECT_FALSE(team.FindMemberByNick("ann")) << change;
    EXPECT_EQ(team.GetNicksVector(false), Nicks{"cid"}) << change;
  }
}

TEST_F(TeamInfoTest, NameAndMembersChangeOnlyAsAsked) {
  // A difference without m leaves the members alone.
  ASSERT_TRUE(team_.SetTeamInfo(Parse(R"({"diff":true,"name":"Lab 2"})")));
  EXPECT_TRUE(team_.FindMemberByNick("ann"));
  Json::Value out;
  ASSERT_TRUE(team_.AsJson(out));
  EXPECT_EQ(out["name"], "Lab 2");

  // Without diff this is a whole team, so the missing m empties the member list; AsJson still
  // writes m as an empty object.
  ASSERT_TRUE(team_.SetTeamInfo(Parse(R"({"name":"Empty"})")));
  EXPECT_FALSE(team_.FindMemberByNick("ann"));
  EXPECT_TRUE(team_.GetNicksVector(false).empty());
  EXPECT_EQ(AsText(team_), R"({"m":{},"name":"Empty"})");

  // Anything but a JSON object is refused, and the output afterwards shows the team unchanged.
  for (const char* refused : {"[1]", "\"team\"", "null", "3"})
    EXPECT_FALSE(team_.SetTeamInfo(Parse(refused))) << refused;
  EXPECT_EQ(AsText(team_), R"({"m":{},"name":"Empty"})");

  team_.Clear();
  EXPECT_EQ(AsText(team_), R"({"m":{}})");
  EXPECT_EQ(AsText(TeamInfo()), R"({"m":{}})");
}

TEST_F(TeamInfoTest, SharedKeysGoToTheLastIdInByteOrder) {
  TeamInfo team;
  // Where members share a key, the last id in byte order wins. The order is 10, 3, 4, 7, so bob
  // leads to 7 and nonick@x to 4. Member 10 can still be found by its own email.
  ASSERT_TRUE(team.SetTeamInfo(Parse(R"({"m":{
      "7":{"st":"ok","nick":"bob","email":"b7@x"},
      "10":{"st":"bad","nick":"bob","email":"b10@x"},
      "3":{"st":"ok","email":"nonick@x"},
      "4":{"st":"ok","nick":"","email":"nonick@x"}}})")));
  auto bob = team.FindMemberByNick("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->id, "7");  // "10" sorts before "7"
  EXPECT_EQ(team.FindMemberByEmail("b10@x")->id, "10");
  EXPECT_EQ(team.FindMemberByEmail("nonick@x")->id, "4");
  // A shared nick is listed once. The empty nick is listed too, although looking up an empty key
  // finds nobody.
  EXPECT_EQ(team.GetNicksVector(false), (Nicks{"", "bob"}));
  EXPECT_FALSE(team.FindMemberByNick(""));
  EXPECT_FALSE(team.FindMemberByEmail(""));
}

TEST_F(TeamInfoTest, ValuesOfTheWrongTypeNeverThrow) {
  // The fourth text adds member z; the fifth is a difference whose m is an array, and it must
  // leave z in place.
  const char* cases[] = {
      R"({"name":["x"],"diff":"yes","m":[1,2]})",
      R"({"diff":1,"m":{"7":{"st":["ok"],"nick":{"a":1},"email":7}}})",
      R"({"m":"text"})",
      R"({"diff":true,"m":{"7":{"st":"ok","nick":"z"}}})",
      R"({"diff":true,"m":[{"st":"ok"}]})",
  };
  TeamInfo team;
  for (const char* text : cases) {
    EXPECT_TRUE(team.SetTeamInfo(Parse(text))) << text;
    // The results are ignored, since these calls only have to return without throwing.
    team.GetNicksVector(false);
    team.FindMemberByNick("z");
    Json::Value out;
    team.AsJson(out);
  }
  // The last whole team was text; the difference after it starts afresh.
  EXPECT_EQ(team.GetNicksVector(true), Nicks{"z"});

  EXPECT_FALSE(MemberInfo::Create("", Parse(R"({"nick":"a"})")));
  EXPECT_FALSE(MemberInfo::Create("1", Parse("[1]")));
}

}  // namespace
}  // namespace corvane::subacc
