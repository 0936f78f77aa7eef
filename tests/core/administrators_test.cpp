/*
 * Checks who counts as an administrator: root under any setting, and otherwise a user who belongs
 * to the group that admin_group names in main.conf. Each test sets up a temporary root and its own
 * accounts, writes the configuration there and then asks. One test walks a table of users and
 * group names, the other covers membership through a user's primary group.
 */
#include "core/administrators.h"

#include <grp.h>

#include <gtest/gtest.h>

#include "core/settings_global.h"
#include "tests/support/scoped_group.h"
#include "tests/support/scoped_user.h"
#include "tests/support/temp_root.h"

namespace corvane::Core {
namespace {

TEST(Administrators, RootAndMembersOfTheConfiguredGroupOnly) {
  testing::TempRoot root;
  testing::ScopedUser member({}, "m");
  testing::ScopedUser other({}, "o");
  ASSERT_TRUE(member.Made() && other.Made());
  testing::ScopedGroup admins({member.Name()});
  ASSERT_TRUE(admins.Made());

  struct Case {
    const char* name;
    const char* admin_group;  // null: the key is absent
    std::string user;
    bool expected;
  } cases[] = {
      {"root", nullptr, "root", true},
      {"root, whatever the group", "no-such-group", "root", true},
      {"member of the default group's stand-in", admins.Name().c_str(), member.Name(), true},
      {"member, another group named", "no-such-group", member.Name(), false},
      {"member, empty group name", "", member.Name(), false},
      {"member, default group", nullptr, member.Name(), false},
      {"other user", admins.Name().c_str(), other.Name(), false},
      {"no such user", admins.Name().c_str(), "no-such-user-x", false},
      {"empty name", admins.Name().c_str(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each row within one process, so the answer has to follow its
    // current content. The same member is expected to pass in the third row and fail in the
    // fourth, with nothing but this write between them.
    root.WriteFile("/etc/Quenmark/corvane/main.conf",
                   c.admin_group ? std::string(R"({"admin_group":")") + c.admin_group + "\"}"
                                 : "{}");
    EXPECT_EQ(IsAdministrator(c.user), c.expected);
    EXPECT_EQ(CheckAdministrator(c.user, "test"), c.expected);
  }
}

TEST(Administrators, APrimaryGroupCounts) {
  testing::TempRoot root;
  testing::ScopedUser user({}, "p");
  ASSERT_TRUE(user.Made());
  // getgrgid returns a pointer to static storage that a later group lookup may overwrite, so the
  // name is copied into the configuration before IsAdministrator is asked.
  const group* primary = ::getgrgid(user.Gid());
  ASSERT_NE(primary, nullptr);
  root.WriteFile("/etc/Quenmark/corvane/main.conf",
                 std::string(R"({"admin_group":")") + primary->gr_name + "\"}");
  EXPECT_TRUE(IsAdministrator(user.Name()));
}

}  // namespace
}  // namespace corvane::Core
