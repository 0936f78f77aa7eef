#include "core/settings_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/scoped_user.h"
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

std::string DatabaseHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(PathsTest, HomeIsOursOrTheDatabasesNeverAFixedPath) {
  testing::TempDir scratch;
  const std::string file = (scratch.Path() / "file").string();
  std::ofstream(file) << "x";
  testing::ScopedUser other;  // its database home does not exist
  const std::string foreign = (scratch.Path() / "foreign").string();
  std::filesystem::create_directory(foreign);
  if (other.Made()) {
    ASSERT_EQ(::chown(foreign.c_str(), other.Uid(), other.Gid()), 0);
  }

  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  std::vector<Case> cases = {
      {"unset", std::nullopt},
      {"empty", std::string()},
      {"relative", std::string("relative/home")},
      {"a file", file},
      {"missing", (scratch.Path() / "missing").string()},
  };
  if (other.Made()) cases.push_back({"another user's directory", foreign});
  const std::string database = DatabaseHome();
  for (const Case& c : cases) {
    std::optional<std::string> previous;
    if (const char* old = std::getenv("HOME")) previous = old;
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    const std::string home = Paths::GetHome();
    if (previous)
      ::setenv("HOME", previous->c_str(), 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(home, database) << c.name;
    EXPECT_NE(home, "/tmp") << c.name;
  }
}

TEST(PathsTest, WithoutAnyHomeOfOurOwnPerUserPathsAreOff) {
  testing::ScopedUser other;  // its database home does not exist
  if (!other.Made()) GTEST_SKIP() << "needs root to make a second user";
  // As the second user, whose database home does not exist and whose HOME
  // points at a directory it does not own.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    ::setenv("HOME", "/tmp", 1);
    if (::setgid(other.Gid()) != 0 || ::setuid(other.Uid()) != 0) ::_exit(2);
    const std::string result = "[" + Paths::GetHome() + "][" + Paths::GetData(false) + "][" +
                               Paths::GetLogs(false) + "]";
    [[maybe_unused]] const ssize_t put = ::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Its few bytes fit the pipe: it ends without a reader.
  const int status = testing::EndChild(child, "paths read as the second user",
                                       std::chrono::seconds(30));
  std::string result;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, got);
  ::close(out[0]);
  ASSERT_EQ(testing::ExitStatus(status), 0) << status;
  EXPECT_EQ(result, "[][][]");
}

TEST(PathsTest, DirectoriesAreMadeWithTheirModeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testing::TempDir home;
    testing::TempRoot root;
    ScopedHome scoped(home.Path().string());
    const mode_t previous = ::umask(mask);
    const std::string data = Paths::GetData(false);
    const std::string logs = Paths::GetLogs(false);
    const std::string system_logs = Paths::GetLogs(true);
    ::umask(previous);
    const auto mode = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000;
    };
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(logs), 0750u);
    EXPECT_EQ(mode(system_logs), 0750u);
  }
}

TEST(PathsTest, UserDirectoryOwnedBySomeoneElseIsRefused) {
  testing::ScopedUser other;  // its database home does not exist
  if (!other.Made()) GTEST_SKIP() << "needs root to make a second user";
  testing::TempDir home;
  ScopedHome scoped(home.Path().string());
  const std::string planted = (home.Path() / ".corvane").string();
  std::filesystem::create_directory(planted);
  ASSERT_EQ(::chown(planted.c_str(), other.Uid(), other.Gid()), 0);
  EXPECT_EQ(Paths::GetData(false), "");
  EXPECT_EQ(Paths::GetLogs(false), "");
  EXPECT_FALSE(std::filesystem::exists(home.Path() / ".corvane/logs"));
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
