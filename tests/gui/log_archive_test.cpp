/*
 * Checks how log files are listed, how the archive's name is completed and how the archive is
 * written, using real files in temporary directories. The fixture tests point HOME at a private
 * directory, write logs where Settings::Paths says they belong, pack them with WriteLogArchive and
 * read the result back with ReadZipEntries. WriteLogArchive reports through a list of error texts,
 * so an empty list means success. HOME has to be changed before the user's log path is asked for.
 */
#include "gui/log_archive.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform.h"
#include "core/settings_paths.h"
#include "tests/gui/log_archive_reader.h"
#include "tests/support/process.h"
#include "tests/support/scoped_user.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

// The stream is a temporary that closes at the end of its statement, so the content can be read as
// soon as Write returns. An existing file is overwritten.
void Write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// The numbers are tried in order and the search ends at the first one missing: with gui.1.log and
// gui.3.log present, gui.2.log is the gap and gui.3.log is not listed.
TEST(LogArchiveTest, RotatedCopiesFollowTheBaseUntilTheFirstGap) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> listed;
  } cases[] = {
      {{"gui.log", "gui.1.log", "gui.3.log"}, {"gui.log", "gui.1.log"}},
      {{"gui.log", "gui.1.log", "gui.2.log"}, {"gui.log", "gui.1.log", "gui.2.log"}},
      // The base is listed whether or not it exists.
      {{}, {"gui.log"}},
      {{"gui.1.log"}, {"gui.log", "gui.1.log"}},
      {{"gui.2.log", "dll.1.log"}, {"gui.log"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& name : c.present) Write(dir.Path() / name, name);
    // An entry already in the list shows that collect_log_files appends and keeps what was there.
    std::vector<std::string> list{"first"};
    collect_log_files(list, (dir.Path() / "gui.log").string());
    std::vector<std::string> expected{"first"};
    for (const std::string& name : c.listed) expected.push_back((dir.Path() / name).string());
    EXPECT_EQ(list, expected) << ::testing::PrintToString(c.present);
  }
}

TEST(LogArchiveTest, NameEndsWithZipOnce) {
  // The ending is compared without regard to case and the chosen spelling is kept. It has to be
  // the last part of the name and include the dot, so "logszip" still gets ".zip".
  const std::pair<QString, QString> cases[] = {
      {"logs", "logs.zip"},
      {"logs.zip", "logs.zip"},
      {"logs.ZIP", "logs.ZIP"},
      {"logs.Zip", "logs.Zip"},
      {"/tmp/a.zip.txt", "/tmp/a.zip.txt.zip"},
      {"/tmp/Журнал/ünï", "/tmp/Журнал/ünï.zip"},
      {"logszip", "logszip.zip"},
  };
  for (const auto& [chosen, expected] : cases)
    EXPECT_EQ(LogArchiveName(chosen), expected) << chosen.toStdString();
}

// A private system root and the test program's private HOME, with the logs
// of the three writers.
class LogArchiveFilesTest : public ::testing::Test {
 protected:
  // Copied into a string before the body changes HOME, because setenv may invalidate the pointer
  // that getenv gave.
  LogArchiveFilesTest() : previous_home_(::getenv("HOME")) {
    ::setenv("HOME", home_.Path().c_str(), 1);
  }
  ~LogArchiveFilesTest() override { ::setenv("HOME", previous_home_.c_str(), 1); }

  fs::path UserLogs() const { return Settings::Paths::GetLogs(false); }
  fs::path SystemLogs() const { return Settings::Paths::GetLogs(true); }
  // Where this process's GUI and library write.
  fs::path OwnLogs() const { return Platform::IsLaunchedAsRoot() ? SystemLogs() : UserLogs(); }

  std::string previous_home_;
  TempRoot root_;
  TempDir home_;
  TempDir target_;
};

TEST_F(LogArchiveFilesTest, ArchiveHoldsTheLogsUnderTheirBaseNames) {
  Write(OwnLogs() / "dll.log", "dll");
  Write(OwnLogs() / "gui.log", "gui");
  Write(OwnLogs() / "gui.1.log", "gui 1");
  Write(OwnLogs() / "gui.3.log", "gui 3");
  // The other directory's GUI log belongs to another run of the GUI.
  const fs::path other = Platform::IsLaunchedAsRoot() ? UserLogs() : SystemLogs();
  // Where both paths are the same directory, this write would overwrite the GUI log made above, so
  // it is skipped.
  if (other != OwnLogs()) Write(other / "gui.log", "not ours");
  Write(SystemLogs() / "daemon.log", "daemon");
  Write(SystemLogs() / "daemon.1.log", "daemon 1");

  // A folder and a name that are not ASCII.
  const fs::path folder = target_.Path() / "Журнал ünï";
  fs::create_directories(folder);
  const std::string name = (folder / "logs.zip").string();
  EXPECT_EQ(WriteLogArchive(name, InternalLogFiles()), std::vector<std::string>{});
  EXPECT_EQ(ReadZipEntries(name), (Entries{{"dll.log", "dll"},
                                           {"gui.log", "gui"},
                                           {"gui.1.log", "gui 1"},
                                           {"daemon.log", "daemon"},
                                           {"daemon.1.log", "daemon 1"}}));

  // Saved again under the same name, the archive is replaced whole.
  fs::remove(OwnLogs() / "gui.1.log");
  // The base goes but daemon.1.log stays. The base is still listed, then passed over as missing
  // without an error, and its rotated copy is packed all the same.
  fs::remove(SystemLogs() / "daemon.log");
  EXPECT_EQ(WriteLogArchive(name, InternalLogFiles()), std::vector<std::string>{});
  EXPECT_EQ(ReadZipEntries(name),
            (Entries{{"dll.log", "dll"}, {"gui.log", "gui"}, {"daemon.1.log", "daemon 1"}}));
}

TEST_F(LogArchiveFilesTest, WithoutLogsNothingIsAddedAndNothingFails) {
  const std::string name = (target_.Path() / "logs.zip").string();
  // The base names are listed although no file exists, so this also shows that a missing log is
  // not an error.
  EXPECT_EQ(WriteLogArchive(name, InternalLogFiles()), std::vector<std::string>{});
  EXPECT_TRUE(ReadZipEntries(name).empty());
}

TEST_F(LogArchiveFilesTest, AnUnwritableTargetGivesOneError) {
  Write(OwnLogs() / "gui.log", "gui");
  fs::create_directories(target_.Path() / "a folder.zip");
  const std::string cases[] = {
      // Refused at once.
      (target_.Path() / "a folder.zip").string(),
      // Found out only when the entries are written.
      (target_.Path() / "missing" / "logs.zip").string(),
  };
  for (const std::string& name : cases) {
    const std::vector<std::string> errors = WriteLogArchive(name, InternalLogFiles());
    // Stops here on an empty list, since the next line reads the first element.
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_FALSE(errors[0].empty()) << name;
  }
}

// Runs `body` in a child process as `user` (its groups only, HOME its own)
// and gives the child's exit status.
template <class Body>
int RunAs(const ScopedUser& user, const fs::path& home, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", home.c_str(), 1);
    // Groups and group id have to change before the user id: once setuid has given up root, the
    // process may no longer change them. Status 100 marks a failed switch, apart from the body's
    // own result.
    const gid_t gid = user.Gid();
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(user.Uid()) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  if (child < 0) return -1;
  return ExitStatus(
      EndChild(child, "archive written as another user", std::chrono::seconds(60)));
}

TEST_F(LogArchiveFilesTest, AServiceLogTheUserMayNotReadIsLeftOut) {
  const fs::path home = target_.Path() / "home";
  ScopedUser user(home.string());
  if (!user.Made()) GTEST_SKIP() << "needs root to make a second user";
  // The user can see the service's log but not read it.
  fs::permissions(root_.Path(), fs::perms(0755));
  Write(SystemLogs() / "daemon.log", "daemon");
  ::chmod(SystemLogs().c_str(), 0755);
  ::chmod((SystemLogs() / "daemon.log").c_str(), 0600);
  // The second user's home lies inside target_, so that user must be able to pass through it.
  fs::permissions(target_.Path(), fs::perms(0755));

  const std::string name = (home / "logs.zip").string();
  // The body runs in the child, where HOME is already the user's, so GetLogs gives that user's
  // directory. It returns 101 without one, otherwise the number of errors; 0 therefore shows that
  // the unreadable daemon.log was left out silently.
  const int status = RunAs(user, home, [&] {
    const fs::path logs = Settings::Paths::GetLogs(false);
    if (logs.empty()) return 101;
    std::ofstream(logs / "gui.log") << "gui";
    return static_cast<int>(WriteLogArchive(name, InternalLogFiles()).size());
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadZipEntries(name), (Entries{{"gui.log", "gui"}}));
}

}  // namespace
}  // namespace corvane::testing
