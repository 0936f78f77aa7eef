/*
 * Drives the rotating log writer with small size limits and checks the names, sizes and contents
 * of the files it leaves. Where lines are logged, a writer is created in a temporary directory,
 * the level of a channel is set, the writer is added to that channel, and lines then go through
 * Logger. The tests that log use different channels (50, 51, 52), so a writer left from one test
 * gets no lines of the next.
 */
#include "core/rotating_file_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tests/support/temp_root.h"

namespace Logging = corvane::Core::Logging;
namespace fs = std::filesystem;

namespace {

// A set, because directory iteration has no fixed order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Logs about `bytes` bytes on `channel`, in lines of about 200 bytes.
void Feed(int channel, size_t bytes) {
  const std::string chunk(120, 'x');
  for (size_t written = 0; written < bytes; written += 200)
    Logging::Logger("feeder", channel).Info("%s", chunk.c_str());
}

}  // namespace

TEST(RotatingFileWriter, KeepsExactlyTheNamedOlderCopies) {
  corvane::testing::TempDir dir;
  constexpr int kMax = 4096;
  auto* writer = Logging::CreateRotatingFileWriter(dir.Path() / "daemon.log", kMax, 3);
  Logging::SetLevel(3, 50);
  Logging::AddWriter(writer, 50);

  // About 144 lines of some 200 bytes, against files that fill after about 21: roughly six
  // rotations, so more copies are made than the three that may stay.
  Feed(50, 7 * kMax);
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"daemon.log", "daemon.1.log",
                                                       "daemon.2.log", "daemon.3.log"}));
  for (int i = 1; i <= 3; ++i) {
    const auto size = fs::file_size(writer->GetOlderPath(i));
    EXPECT_GT(size, static_cast<uintmax_t>(kMax)) << i;  // rotated just past the maximum
    // A file overshoots by at most the line that filled it, about 200 bytes; 400 leaves room for a
    // longer line prefix.
    EXPECT_LT(size, static_cast<uintmax_t>(kMax + 400)) << i;
  }
  EXPECT_LE(fs::file_size(writer->GetFullPath()), static_cast<uintmax_t>(kMax));
  // The writer's own count must agree with the disk, since the count decides when to rotate.
  EXPECT_EQ(static_cast<uintmax_t>(writer->GetSize()), fs::file_size(writer->GetFullPath()));
}

TEST(RotatingFileWriter, NewestCopyHoldsTheLinesJustBeforeTheLiveFile) {
  corvane::testing::TempDir dir;
  auto* writer = Logging::CreateRotatingFileWriter(dir.Path(), "gui", ".log", 1000, 2);
  Logging::SetLevel(3, 51);
  Logging::AddWriter(writer, 51);
  for (int i = 0; i < 40; ++i) Logging::Logger("seq", 51).Info("line %03d", i);
  const std::string live = corvane::testing::ReadFile(writer->GetFullPath());
  const std::string newest = corvane::testing::ReadFile(writer->GetOlderPath(1));
  const std::string older = corvane::testing::ReadFile(writer->GetOlderPath(2));
  // Concatenated oldest to newest, the line numbers run without a gap.
  const std::string all = older + newest + live;
  // Stays -1 until the first number is found: the oldest lines may have been rotated away, so the
  // sequence can start anywhere.
  int expected = -1;
  size_t pos = 0;
  while ((pos = all.find("line ", pos)) != std::string::npos) {
    const int n = std::stoi(all.substr(pos + 5, 3));
    if (expected >= 0) {
      EXPECT_EQ(n, expected);
    }
    expected = n + 1;
    // Steps over "line " and its three digits, eight characters, to search on behind them.
    pos += 8;
  }
  // The last line is 039, so 40 proves that the live file ends the sequence; with no line found it
  // would still be -1.
  EXPECT_EQ(expected, 40);
}

TEST(RotatingFileWriter, FileAlreadyAtItsMaximumRotatesBeforeTheFirstLine) {
  corvane::testing::TempDir dir;
  {
    std::FILE* f = std::fopen((dir.Path() / "cli.log").c_str(), "wb");
    // Exactly the maximum of 500 given below: a file that has reached the limit counts as full.
    const std::string full(500, 'o');
    std::fwrite(full.data(), 1, full.size(), f);
    std::fclose(f);
  }
  // This writer is never passed to AddWriter, so the test owns it and frees it. Creating it is
  // enough to rotate; no line is logged.
  std::unique_ptr<Logging::RotatingFileWriter> writer(
      Logging::CreateRotatingFileWriter(dir.Path() / "cli.log", 500, 3));
  EXPECT_EQ(writer->GetSize(), 0);
  EXPECT_EQ(fs::file_size(dir.Path() / "cli.1.log"), 500u);
  EXPECT_EQ(fs::file_size(dir.Path() / "cli.log"), 0u);
}

TEST(RotatingFileWriter, CountZeroTruncatesTheLiveFile) {
  corvane::testing::TempDir dir;
  auto* writer = Logging::CreateRotatingFileWriter(dir.Path() / "x.log", 300, 0);
  Logging::SetLevel(3, 52);
  Logging::AddWriter(writer, 52);
  // Over 2000 bytes in all against a limit of 300, so the limit is reached several times and no
  // numbered copy may appear.
  for (int i = 0; i < 20; ++i) Logging::Logger("t", 52).Info("%s", std::string(100, 'a').c_str());
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"x.log"});
  EXPECT_LE(fs::file_size(dir.Path() / "x.log"), 300u);
}
