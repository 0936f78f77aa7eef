/*
 * Checks that oversized account and team data is cut down to its ceilings while the input stays as
 * it was. Each bounding call takes a caller-owned `trimmed` value and returns a reference either
 * to the input or to `trimmed`. The tests compare addresses to tell which one came back.
 */
#include "service/server_list_limits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace corvane {
namespace {

namespace limits = ServerListLimits;

// Builds an object with `count` members keyed "000000", "000001" and so on. The zero padding makes
// string order equal numeric order for up to 1,000,000 members, which lets the tests predict which
// ones survive a cut.
Json::Value Many(size_t count, const Json::Value& each = Json::Value(Json::objectValue)) {
  Json::Value object(Json::objectValue);
  for (size_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%06zu", i);
    object[id] = each;
  }
  return object;
}

TEST(ServerListLimitsTest, DataWithinEveryCeilingIsPassedThroughUncopied) {
  Json::Value x_accs;
  // Exactly at the ceiling, which must still count as within it.
  x_accs["accs"]["u1"]["nodes"] = Many(limits::kNodesPerAccount);
  x_accs["accs"]["u1"]["invites"] = Many(100);
  Json::Value trimmed;
  EXPECT_EQ(&x_accs, &limits::BoundAccountData(x_accs, trimmed));
  EXPECT_TRUE(trimmed.isNull());
  // Input that isn't an object must come back as it is, not be converted or rejected.
  Json::Value odd = "not an object";
  EXPECT_EQ(&odd, &limits::BoundAccountData(odd, trimmed));
}

// Each row puts one list one past its ceiling (or spreads a message-wide
// ceiling over two accounts) and checks what is left.
TEST(ServerListLimitsTest, ExcessIsDroppedInMemberOrder) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> make;
    std::function<size_t(const Json::Value&)> count;
    size_t expected;
    size_t sent;
  };
  const Case cases[] = {
      {"accounts", [](Json::Value& x) { x["accs"] = Many(limits::kAccounts + 1); },
       [](const Json::Value& x) { return size_t(x["accs"].size()); }, limits::kAccounts,
       limits::kAccounts + 1},
      {"nodes",
       [](Json::Value& x) { x["accs"]["u"]["nodes"] = Many(limits::kNodesPerAccount + 1); },
       [](const Json::Value& x) { return size_t(x["accs"]["u"]["nodes"].size()); },
       limits::kNodesPerAccount, limits::kNodesPerAccount + 1},
      {"devices",
       [](Json::Value& x) {
         x["accs"]["u"]["nodes"]["n"]["devs"] = Many(limits::kDevicesPerNode + 1);
       },
       [](const Json::Value& x) { return size_t(x["accs"]["u"]["nodes"]["n"]["devs"].size()); },
       limits::kDevicesPerNode, limits::kDevicesPerNode + 1},
      {"addresses",
       [](Json::Value& x) {
         x["accs"]["u"]["nodes"]["n"]["addr"] = Many(limits::kAddressesPerNode + 1, true);
       },
       [](const Json::Value& x) { return size_t(x["accs"]["u"]["nodes"]["n"]["addr"].size()); },
       limits::kAddressesPerNode, limits::kAddressesPerNode + 1},
      {"invites over two accounts",
       [](Json::Value& x) {
         // Neither account exceeds the ceiling alone: kInvites - 5 plus 10 gives kInvites + 5, so
         // only a total kept across accounts drops the extra 5.
         x["accs"]["u1"]["invites"] = Many(limits::kInvites - 5);
         x["accs"]["u2"]["invites"] = Many(10);
       },
       [](const Json::Value& x) {
         return size_t(x["accs"]["u1"]["invites"].size() + x["accs"]["u2"]["invites"].size());
       },
       limits::kInvites, limits::kInvites + 5},
      {"connections over two accounts",
       [](Json::Value& x) {
         // Here u2 fills the ceiling by itself, so the 10 from u1 are the excess. The row checks
         // the sum only, not which account loses members.
         x["accs"]["u1"]["conns"] = Many(10);
         x["accs"]["u2"]["conns"] = Many(limits::kConnections);
       },
       [](const Json::Value& x) {
         return size_t(x["accs"]["u1"]["conns"].size() + x["accs"]["u2"]["conns"].size());
       },
       limits::kConnections, limits::kConnections + 10},
      {"team members",
       [](Json::Value& x) { x["accs"]["u"]["team"]["m"] = Many(limits::kTeamMembers + 1); },
       [](const Json::Value& x) { return size_t(x["accs"]["u"]["team"]["m"].size()); },
       limits::kTeamMembers, limits::kTeamMembers + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value x_accs;
    c.make(x_accs);
    Json::Value trimmed;
    const Json::Value& bounded = limits::BoundAccountData(x_accs, trimmed);
    // Stops the test at the first row that wasn't trimmed, as the counts below would then be read
    // from the input itself.
    ASSERT_EQ(&trimmed, &bounded);
    EXPECT_EQ(c.expected, c.count(bounded));
    // The message itself is untouched.
    EXPECT_EQ(c.sent, c.count(x_accs));
  }
}

TEST(ServerListLimitsTest, KeepsTheFirstMembers) {
  Json::Value x_accs;
  x_accs["accs"]["u"]["nodes"]["n"]["devs"] = Many(limits::kDevicesPerNode + 3);
  Json::Value trimmed;
  // `devs` points into the returned value, so `trimmed` has to outlive the checks below.
  const Json::Value& devs =
      limits::BoundAccountData(x_accs, trimmed)["accs"]["u"]["nodes"]["n"]["devs"];
  EXPECT_TRUE(devs.isMember("000000"));
  // The literal keys tie this test to a ceiling of 1024: of the 1027 members sent, "000000" to
  // "001023" stay and "001024" to "001026" go.
  EXPECT_TRUE(devs.isMember("001023"));
  EXPECT_FALSE(devs.isMember("001024"));
}

TEST(ServerListLimitsTest, TeamMembers) {
  Json::Value team;
  team["name"] = "t";
  team["m"] = Many(limits::kTeamMembers + 1);
  Json::Value trimmed;
  const Json::Value& bounded = limits::BoundTeam(team, trimmed);
  EXPECT_EQ(limits::kTeamMembers, bounded["m"].size());
  EXPECT_EQ("t", bounded["name"].asString());
  // `trimmed` still holds the earlier result here, so this also checks that a team within the
  // ceiling returns the input and not that leftover.
  team["m"] = Many(3);
  EXPECT_EQ(&team, &limits::BoundTeam(team, trimmed));
}

}  // namespace
}  // namespace corvane
