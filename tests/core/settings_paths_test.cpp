#include "core/settings_paths.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace corvane::Settings {
namespace {

// Sets HOME for one test and restores it.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& value) {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    ::setenv("HOME", value.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_)
      ::setenv("HOME", previous_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> previous_;
};

TEST(PathsTest, PerUserDirectoriesLieUnderHomeAndAreCreated) {
  testing::TempDir home;
  ScopedHome scoped(home.Path().string() + "/");
  EXPECT_EQ(Paths::GetHome(), home.Path().string() + "/");
  EXPECT_EQ(Paths::GetData(false), home.Path().string() + "/.corvane/");
  EXPECT_EQ(Paths::GetLogs(false), home.Path().string() + "/.corvane/logs");
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() / ".corvane/logs"));
}

TEST(PathsTest, MissingOrEmptyHomeFallsBackToTmp) {
  testing::TempDir home;
  for (const std::string& value : {(home.Path() / "missing").string(), std::string()}) {
    ScopedHome scoped(value);
    EXPECT_EQ(Paths::GetHome(), "/tmp") << value;
  }
}

TEST(PathsTest, SystemDirectoriesAreFixedAndCreated) {
  testing::TempRoot root;
  EXPECT_EQ(Paths::GetData(true), (root / "/etc/Quenmark/corvane/").string());
  EXPECT_EQ(Paths::GetLogs(true), (root / "/var/log/corvane/").string());
  EXPECT_TRUE(std::filesystem::is_directory(root / "/etc/Quenmark/corvane"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "/var/log/corvane"));
  // A path taken by a file is returned unchanged.
  testing::TempRoot other;
  other.WriteFile("/var/log/corvane", "");
  EXPECT_EQ(Paths::GetLogs(true), (other / "/var/log/corvane/").string());
}

}  // namespace
}  // namespace corvane::Settings
