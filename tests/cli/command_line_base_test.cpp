/*
 * Tests the base command list through a small subclass with two commands of its own, independent
 * of the real table. Each handler records its name and arguments in seen and returns the argument
 * count, so the tests can tell from the status and the record which handler ran and what reached
 * it.
 */
#include "cli/command_line_base.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cli/memory_output.h"

namespace corvane::cli {
namespace {

// A command list of its own: what the handlers were given, and the base
// class's plain usage.
class TwoCommands : public CCommandLineBase {
 public:
  // The base constructor can't reach this override, so the subclass fills the list itself.
  explicit TwoCommands(std::FILE* out) : CCommandLineBase(out) { TwoCommands::InitCommands(); }
  void InitCommands() override {
    for (const char* name : {"first-command", "x"}) {
      Append(Entry{name, name == std::string("x") ? "f" : "", std::string("Run ") + name, name, "",
                   [this, name](ArgumentQueue& arguments) {
                     seen.push_back({name, arguments});
                     return static_cast<int>(arguments.size());
                   }});
    }
  }
  std::vector<std::pair<std::string, ArgumentQueue>> seen;
};

TEST(CommandLineBaseTest, RunHandsTheRestOfTheQueueToTheHandler) {
  testing::MemoryOutput out;
  TwoCommands commands(out.File());
  ArgumentQueue queue = {"first-command", "--verbose", "", "-x", "first-command"};
  // The command word is removed and four words remain, the empty one included; the repeated name
  // is an ordinary argument.
  EXPECT_EQ(commands.Run(queue), 4);
  ASSERT_EQ(commands.seen.size(), 1u);
  EXPECT_EQ(commands.seen[0].first, "first-command");
  EXPECT_EQ(commands.seen[0].second, (ArgumentQueue{"--verbose", "", "-x", "first-command"}));

  ArgumentQueue by_alias = {"f", "a"};
  EXPECT_EQ(commands.Run(by_alias), 1);
  EXPECT_EQ(commands.seen.back().first, "x");

  // A word that names nothing stays in the queue; no handler runs.
  ArgumentQueue unknown = {"First-command", "a"};
  EXPECT_EQ(commands.Run(unknown), 1);
  EXPECT_EQ(unknown.size(), 2u);
  EXPECT_EQ(commands.seen.size(), 2u);
  EXPECT_EQ(out.Text(), "ERROR: Unknown command First-command\n");
}

TEST(CommandLineBaseTest, PlainUsageListsTheCommands) {
  testing::MemoryOutput out;
  TwoCommands commands(out.File());
  ArgumentQueue empty;
  EXPECT_EQ(commands.Run(empty), 0);
  // Descriptions line up two spaces after the longest name: 13 + 2 characters, so "x" is followed
  // by 14 spaces.
  EXPECT_EQ(out.Text(),
            "Available commands:\n"
            "    first-command  Run first-command\n"
            "    x              Run x\n"
            "\n");
  EXPECT_TRUE(commands.seen.empty());
}

}  // namespace
}  // namespace corvane::cli
