/*
 * Checks how scratch directories are named and which of them a sweep removes. The fixture points
 * TMPDIR at a private directory, so the sweep sees only what the test put there. The test plants
 * directories that carry the pid of an ended process beside near misses, sweeps, and compares the
 * names that remain.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Under a private TMPDIR while it lives.
class ScratchDirTest : public ::testing::Test {
 protected:
  // base_ is built before this body runs, so it is itself created under the earlier TMPDIR.
  ScratchDirTest() {
    if (const char* old = ::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", base_.Path().c_str(), 1);
  }
  // The variable is restored before base_ is destroyed, as members go after the destructor's body.
  // An earlier TMPDIR that was set but empty ends up unset.
  ~ScratchDirTest() override {
    if (previous_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", previous_.c_str(), 1);
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_.Path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir base_;
  std::string previous_;
};

// A process that has ended: its pid names no process for now.
pid_t EndedPid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process. The wait below reaps the child; as a zombie its pid would still name a process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(ScratchDirTest, ASweepRemovesOnlyWhatEndedMakersLeft) {
  const fs::path own = MakeScratchDir("corvane-test-");
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.parent_path(), base_.Path());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(own.filename().string().rfind("corvane-test-" + pid + "-", 0), 0u) << own;

  const std::string ended = std::to_string(EndedPid());
  const std::set<std::string> left = {"corvane-test-" + ended + "-aB3dE9",
                                      "corvane-test-root-" + ended + "-aB3dE9",
                                      "corvane-root-" + ended + "-aB3dE9"};
  // Not a scratch directory of an ended maker: another form, a file, a live maker.
  const std::set<std::string> kept = {"corvane-test-aB3dE9", "corvane-test-" + ended,
                                      "corvane-other-" + ended + "-aB3dE9",
                                      own.filename().string()};
  // The inner directory makes the removal prove itself on a directory that is not empty.
  for (const std::string& name : left) fs::create_directories(base_.Path() / name / "home");
  for (const std::string& name : kept) fs::create_directories(base_.Path() / name);
  // The name fits the swept form in full; only its being a file keeps it.
  const std::string file = "corvane-test-" + ended + "-xY7zW1";
  std::ofstream(base_.Path() / file) << "not a directory";

  SweepScratchOfEndedProcesses();
  std::set<std::string> expected = kept;
  expected.insert(file);
  EXPECT_EQ(Names(), expected);
}

}  // namespace
}  // namespace corvane::testing
