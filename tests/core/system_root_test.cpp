/*
 * Checks that SystemPath puts the directory named by CORVANE_ROOT in front of absolute paths and
 * leaves relative paths, or any path without a root, as given.
 */
#include "core/system_root.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

using corvane::Core::SystemPath;

TEST(SystemRoot, PathsStandAsGivenWithoutRoot) {
  ::unsetenv("CORVANE_ROOT");
  EXPECT_EQ(SystemPath("/etc/Quenmark/corvane/"), "/etc/Quenmark/corvane/");
  EXPECT_EQ(SystemPath("/var/run/corvaned.pid"), "/var/run/corvaned.pid");
}

TEST(SystemRoot, RootPrefixesAbsolutePathsOnly) {
  corvane::testing::TempRoot root;
  const std::string r = root.Path().string();
  EXPECT_EQ(SystemPath("/var/log/corvane/"), r + "/var/log/corvane/");
  EXPECT_EQ(SystemPath("relative/file"), "relative/file");
  ::setenv("CORVANE_ROOT", (r + "//").c_str(), 1);
  // The two slashes that end the root must not show up in the result.
  EXPECT_EQ(SystemPath("/etc/x"), r + "/etc/x");
}
