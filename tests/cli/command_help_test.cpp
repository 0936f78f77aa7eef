/*
 * Checks which commands the command line knows, how a typed word finds one, and the exact text of
 * the banner, the single help blocks, the ID_DEVICE topic, the full listing and the manual. Most
 * tests call Run, which prints into a shared in-memory output, and then Output, which must be read
 * or copied before the next Run clears it. Long texts are compared with golden files, and the full
 * listing and the manual are also rebuilt from smaller pieces, so a change in one piece must show
 * up in both places.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <type_traits>
#include <vector>

#include "cli/command_line_veltrix.h"
#include "cli/help_markup.h"
#include "tests/cli/golden.h"
#include "tests/cli/memory_output.h"
#include "tests/cli/recording_operations.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::cli {
namespace {

// Splits at newlines and keeps blank lines; a final newline adds no extra entry, so "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The handlers hold pointers to the object that registered them.
static_assert(!std::is_copy_constructible_v<CCommandLineVeltrix> &&
              !std::is_move_constructible_v<CCommandLineVeltrix> &&
              !std::is_copy_assignable_v<CCommandLineVeltrix> &&
              !std::is_move_assignable_v<CCommandLineVeltrix>);

class CommandHelpTest : public ::testing::Test {
 protected:
  // The fake's scenario lives outside the fixture, so it is replaced by an empty object before
  // each test.
  void SetUp() override { testing::fake_cv_api::SetScenario(Json::Value(Json::objectValue)); }

  // Runs "cvcli <arguments>" on a fresh command object.
  int Run(std::deque<std::string> arguments) {
    // Without this, Output would still hold the text of the previous run.
    out_.Clear();
    CCommandLineVeltrix commands(operations_, out_.File());
    return commands.Run(arguments);
  }
  std::string Output() { return out_.Text(); }

  // Declared in the fixture because the command objects, which are made later and destroyed first,
  // work on both of these members.
  testing::RecordingOperations operations_;
  testing::MemoryOutput out_;
};

TEST_F(CommandHelpTest, RegistersTheTableInOrder) {
  CCommandLineVeltrix commands(operations_, out_.File());
  std::vector<std::string> names;
  for (const auto& entry : commands.Entries()) names.push_back(entry.name);
  const std::vector<std::string> expected = {
      "help", "status", "login", "show-local", "show-remote", "show-invite", "set-comp-name",
      "logout", "connect-device", "disconnect-device", "default-connect-parameters",
      "set-device-description", "clear-device-description", "lock-device", "unlock-device",
      "get-proxy-settings", "set-proxy-settings", "change-existing-connection-params",
      "forget-connection", "send-invite", "accept-invite", "delete-invite", "whoami", "version"};
  // Compares names and order together. A new command also has to be added at the same position in
  // AllHelp, and the counts of 24 and 19 in the later tests change with the table.
  EXPECT_EQ(names, expected);
  // Only names with a row can be added.
  EXPECT_FALSE(commands.AddCommand("set-comport-name", [](ArgumentQueue&) { return 0; }));
  EXPECT_FALSE(commands.AddCommand("", [](ArgumentQueue&) { return 0; }));
  // A refused name leaves the list as it was, and neither the refusal nor the failed lookup prints
  // anything.
  EXPECT_EQ(commands.Entries().size(), expected.size());
  EXPECT_EQ(commands.FindCommand("set-comport-name"), nullptr);
  EXPECT_EQ(Output(), "");
}

TEST_F(CommandHelpTest, FindsByExactNameThenAlias) {
  CCommandLineVeltrix commands(operations_, out_.File());
  // Matching is case-sensitive and takes whole words: "sta" is neither the name "status" nor its
  // alias "st". The empty word matters because commands without an alias store an empty one, which
  // must not count as a match.
  struct Case {
    const char* word;
    const char* found;  // null: none
  } cases[] = {
      {"status", "status"}, {"st", "status"},   {"Status", nullptr}, {"ST", nullptr},
      {"sta", nullptr},     {"", nullptr},      {"--help", nullptr}, {"-h", nullptr},
      {"ccp", "change-existing-connection-params"}, {"sendi", "send-invite"},
      {"login", "login"},   {"whoami", "whoami"},
  };
  for (const Case& c : cases) {
    const auto* entry = commands.FindCommand(c.word);
    // Null on either side becomes "(none)", so no null pointer is compared as a string and a
    // failure shows two readable names.
    EXPECT_EQ(entry ? entry->name : "(none)", c.found ? c.found : "(none)") << c.word;
  }
}

TEST_F(CommandHelpTest, BannerWithoutArgumentsAndForHelp) {
  EXPECT_EQ(Run({}), 0);
  const std::string banner = Output();
  testing::ExpectGolden("banner.txt", banner);
  // The bare program and "help" without a topic must print the same banner and both succeed.
  EXPECT_EQ(Run({"help"}), 0);
  EXPECT_EQ(Output(), banner);
  // Every description starts in column 40, two spaces after the longest name.
  const std::vector<std::string> lines = Lines(banner);
  size_t listed = 0;
  for (const std::string& line : lines) {
    // Command rows are indented by four spaces, but so are the usage lines that start with cvcli,
    // which are skipped.
    if (!line.starts_with("    ") || line.starts_with("    cvcli")) continue;
    ++listed;
    // The name starts at index 4, the inner find gives the space after it, and the outer one the
    // start of the description. The longest name has 33 characters, so 4 + 33 + 2 gives index 39,
    // counted from zero.
    EXPECT_EQ(line.find_first_not_of(' ', line.find(' ', 4)), 39u) << line;
  }
  // The loop checks nothing if no row matches, so the number of rows is checked as well.
  EXPECT_EQ(listed, 24u);
  // Help is printed without a single call to the control API.
  EXPECT_TRUE(testing::fake_cv_api::Calls().empty());
}

TEST_F(CommandHelpTest, HelpBlocks) {
  EXPECT_EQ(Run({"help", "status"}), 0);
  const std::string status = Output();
  EXPECT_EQ(status,
            "status (st): Show the computer status.\n"
            "Usage: status\n"
            "    Show whether the current computer is logged in or requires a login,\n"
            "    whether its drivers are okay, or whether there are problems connecting\n"
            "    to the Corvane service.\n");
  // An alias leads to the same block, headed by the full name.
  EXPECT_EQ(Run({"help", "st"}), 0);
  EXPECT_EQ(Output(), status);

  // With no alias, the parentheses after the name are left out too.
  EXPECT_EQ(Run({"help", "login"}), 0);
  EXPECT_EQ(Output(),
            "login: Log in the computer to an account.\n"
            "Usage: login EMAIL\n"
            "    Log in with the specified email (the password will be prompted).\n");

  EXPECT_EQ(Run({"help", "whoami"}), 0);
  // A command with no help text still gets one line that holds only the four-space indent.
  EXPECT_EQ(Output(), "whoami: Show the current account ID.\nUsage: whoami\n    \n");

  EXPECT_EQ(Run({"help", "shl"}), 0);
  EXPECT_EQ(Output(),
            "show-local (shl): Show the local computer.\n"
            "Usage: show-local [--no-devices] [--verbose] [--no-invites]\n"
            "    Get information about the local computer and attached devices.\n"
            "    Options:\n"
            "    --no-devices\n"
            "          disable output for the devices;\n"
            "    --verbose\n"
            "          enable verbose output for devices info;\n"
            "    --no-invites\n"
            "          disable output for the connection invites.\n");

  EXPECT_EQ(Run({"help", "cond"}), 0);
  EXPECT_EQ(Output(),
            "connect-device (cond): Connect a remote device.\n"
            "Usage: connect-device ID_DEVICE [--compression=VALUE] "
            "[--auto-reconnect|--no-auto-reconnect]\n"
            "    Connect to a remote device, either hosted on a remote computer\n"
            "    in the current account, or available to the current account\n"
            "    via an accepted connection invite.\n"
            "    The value of ID_DEVICE can be retrieved by running show-remote or\n"
            "    show-invite.\n"
            "    The --compression option takes the following values:\n"
            "        bestspeed, bestsize, no\n"
            "    If --compression is omitted, the default value is used\n"
            "    (see default-connect-parameters).\n");

  EXPECT_EQ(Run({"help", "deli"}), 0);
  EXPECT_TRUE(Output().starts_with("delete-invite (deli): Delete a connection invite.\n"
                                   "Usage: delete-invite ID_INIVTE\n"));
}

TEST_F(CommandHelpTest, HelpRefusals) {
  // The options of help are matched exactly, so a wrong case or a shortened form is treated as an
  // unknown command. The empty word leaves a trailing space in the message.
  for (const char* word : {"--ALL", "--al", "--Doc", "nosuch", "", "-h", "Status"}) {
    EXPECT_EQ(Run({"help", word}), 1) << word;
    EXPECT_EQ(Output(), std::string("ERROR: Unknown command ") + word + "\n");
  }
  EXPECT_EQ(Run({"help", "help"}), 0);
  const std::string help_block = Output();
  // Too many arguments print the error followed by help's own block, which is why that block is
  // captured first. Repeating the same option counts as a second argument.
  EXPECT_EQ(Run({"help", "status", "login"}), 1);
  EXPECT_EQ(Output(), "ERROR: Expected only one argument or option.\n" + help_block);
  EXPECT_EQ(Run({"help", "--all", "--all"}), 1);
  EXPECT_EQ(Output(), "ERROR: Expected only one argument or option.\n" + help_block);
  EXPECT_TRUE(testing::fake_cv_api::Calls().empty());
}

TEST_F(CommandHelpTest, InternalErrorForAnUnregisteredName) {
  CCommandLineVeltrix commands(operations_, out_.File());
  // Called directly, past the check that turns an unknown word into status 1. Status 2 marks a
  // name the program itself got wrong.
  EXPECT_EQ(commands.PrintCommandHelp("set-comport-name"), 2);
  EXPECT_EQ(Output(), "Internal error: help for command `set-comport-name` not found\n");
  out_.Clear();
  CCommandLineVeltrix other(operations_, out_.File());
  // The direct call accepts an alias as well as a name.
  EXPECT_EQ(other.PrintCommandHelp("ld"), 0);
  EXPECT_TRUE(Output().starts_with("lock-device (ld): Lock a local device.\n"));
}

TEST_F(CommandHelpTest, IdDeviceHelp) {
  EXPECT_EQ(Run({"help", "--id-device"}), 0);
  const std::string plain = Output();
  testing::ExpectGolden("id_device.txt", plain);
  EXPECT_TRUE(plain.starts_with(
      "ID_DEVICE\n---------\n\n"
      "All commands that perform actions on devices require ID_DEVICE - a two-part\n"
      "argument of the form {ID_COMP}-{IDx} that uniquely identifies the device\n"
      "and the computer that hosts it. Here:\n"));
  EXPECT_TRUE(plain.ends_with("by running:\n\n    cvcli unlock-device 41-59\n")) << plain;
  // Each piece includes its indent, padding and line end, so a shifted column fails even where the
  // words are right.
  for (const char* line : {"  41      Local computer: 'my-computer' (3 devices)\n",
                           "          Devices:\n",
                           "  41-59       USB-PS/2 Optical Mouse - LOCKED\n",
                           "  41-66       USB Multimedia Keyboard - LOCKED\n",
                           "  41-ad       USB to Serial\n",
                           "For instance, for show-local you may get:\n"})
    EXPECT_NE(plain.find(line), std::string::npos) << line;

  out_.Clear();
  CCommandLineVeltrix manual(operations_, out_.File());
  // With false, the stored text comes out exactly as it is, and only the example command is added
  // after it.
  manual.PrintIdDeviceHelp(false);
  EXPECT_EQ(Output(), std::string(CCommandLineVeltrix::s_id_device_help) +
                          "cvcli unlock-device 41-59\n");
}

TEST_F(CommandHelpTest, AllHelp) {
  EXPECT_EQ(Run({"help", "--all"}), 0);
  const std::string all = Output();
  testing::ExpectGolden("all.txt", all);

  EXPECT_EQ(Run({}), 0);
  const std::string banner = Output();
  EXPECT_EQ(Run({"help", "--id-device"}), 0);
  const std::string id_device = Output();
  const std::string rule(50, '=');
  // The banner and the ID_DEVICE topic are each followed by a blank line and a rule of 50 equals
  // signs. Every command block then follows in table order with one blank line before it.
  std::string expected = banner + "\n" + rule + "\n\n" + id_device + "\n" + rule + "\n";
  for (const char* name : {"help", "status", "login", "show-local", "show-remote",
                           "show-invite", "set-comp-name", "logout", "connect-device",
                           "disconnect-device", "default-connect-parameters",
                           "set-device-description", "clear-device-description", "lock-device",
                           "unlock-device", "get-proxy-settings", "set-proxy-settings",
                           "change-existing-connection-params", "forget-connection",
                           "send-invite", "accept-invite", "delete-invite", "whoami",
                           "version"}) {
    EXPECT_EQ(Run({"help", name}), 0);
    expected += "\n" + Output();
  }
  // Full equality also proves that nothing is printed after the last block.
  EXPECT_EQ(all, expected);
}

TEST_F(CommandHelpTest, Manual) {
  EXPECT_EQ(Run({"help", "--doc"}), 0);
  const std::string doc = Output();
  testing::ExpectGolden("doc.txt", doc);
  EXPECT_TRUE(doc.starts_with(
      "Frontend for Corvane Veltrix Library\n====================================\n"
      "Usage::\n\n    cvcli [COMMAND] [OPTIONS...]\n\n"
      "Available commands\n------------------\n\n"
      ":ref:`help <cli-help>`\n    Display help information\n\n"));

  // This object is only read for its entries and prints nothing, so it needs no output.
  CCommandLineVeltrix commands(operations_, nullptr);
  size_t index_items = 0, sections = 0, aliases = 0;
  for (const auto& entry : commands.Entries()) {
    SCOPED_TRACE(entry.name);
    const std::string item =
        ":ref:`" + entry.name + " <cli-" + entry.name + ">`\n    " + entry.description + "\n\n";
    // Adds one when the row is found and zero otherwise; the total is checked after the loop.
    index_items += doc.find(item) != std::string::npos;
    // The row of stars is as long as the name, five for "login", because reStructuredText wants a
    // heading's underline to be no shorter than its text. The help text passes through
    // ExpandParagraphMarks first, as its stored form contains marks.
    std::string section = "\n.. _cli-" + entry.name + ":\n\n" + entry.name + "\n" +
                          std::string(entry.name.size(), '*') + "\n" + entry.description +
                          ".\n\nUsage::\n\n    cvcli " + entry.usage + "\n\n" +
                          ExpandParagraphMarks(entry.help) + "\n";
    if (!entry.alias.empty()) section += "\nAlias: ``" + entry.alias + "``\n";
    section += "\n";
    const size_t at = doc.find(section);
    // Stops the test here, since the position is used in the arithmetic below and npos would wrap
    // around.
    ASSERT_NE(at, std::string::npos) << section;
    ++sections;
    // The section ends here: the next one, or the end of the manual.
    const size_t end = at + section.size();
    // The 9 is the length of the marker that opens a section. Without this check, an unwanted
    // alias line would pass: the text before it still matches the expected section.
    EXPECT_TRUE(end == doc.size() || doc.compare(end, 9, "\n.. _cli-") == 0);
    aliases += !entry.alias.empty();
  }
  EXPECT_EQ(index_items, 24u);
  EXPECT_EQ(sections, 24u);
  size_t alias_lines = 0;
  // Counted in the text itself, apart from the table, so an alias line outside the expected
  // sections is noticed. Five of the 24 commands have none.
  for (const std::string& line : Lines(doc)) alias_lines += line.starts_with("Alias: ");
  EXPECT_EQ(aliases, 19u);
  EXPECT_EQ(alias_lines, 19u);
  EXPECT_NE(doc.find("\n\nCommands\n--------\n\n.. _cli-help:\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli
