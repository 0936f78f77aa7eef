/*
 * Feeds command-line words to OptionParser and checks the flag from Parse, the options and
 * arguments gathered, and the error line printed. A table of cases runs against three option
 * tables, each case with its own parser and MemoryOutput. The tests after it cover what a single
 * case cannot: a parser used twice, MatchOption called directly, and how the length of a table is
 * found.
 */
#include "cli/option_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "cli/command_line_veltrix.h"
#include "tests/cli/memory_output.h"

namespace corvane::cli {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;
using Positional = std::vector<std::string>;

// A table is a bare pointer without a length; the parser looks for a row whose name is null. This
// one holds --compression, which takes a value, and the switches --auto-reconnect and
// --no-auto-reconnect.
const OptionSpec* const kConnect = CCommandLineVeltrix::s_connect_options;
const OptionSpec* const kChange = CCommandLineVeltrix::s_change_options;
const OptionSpec* const kProxy = CCommandLineVeltrix::s_proxy_options;

struct Case {
  const char* table_name;
  const OptionSpec* table;
  std::deque<std::string> queue;
  bool ok;
  Options options;       // on success
  Positional arguments;  // on success
  std::string output;    // the error line on failure
};

TEST(OptionParserTest, Cases) {
  // The first "=" past position 2 splits key from value, so --compression=a=b gives "a=b". A key
  // matches the names it is a prefix of: "--c" fits one connect row, "--" fits all three, and
  // "--compression-level" fits none because it is longer than the name. A waiting option takes
  // "-5" as its value but not --auto-reconnect. The first error ends the parse: of --x=1 and --y
  // only --x=1 is reported.
  const Case cases[] = {
      // Value attached, in the next word, by a unique prefix.
      {"connect", kConnect, {"--compression=bestsize"}, true, {{"--compression", "bestsize"}},
       {}, ""},
      {"connect", kConnect, {"--compression", "bestsize"}, true, {{"--compression", "bestsize"}},
       {}, ""},
      {"connect", kConnect, {"--comp=bestsize"}, true, {{"--compression", "bestsize"}}, {}, ""},
      {"connect", kConnect, {"--c", "bestsize"}, true, {{"--compression", "bestsize"}}, {}, ""},
      {"connect", kConnect, {"--compression="}, true, {{"--compression", ""}}, {}, ""},
      {"connect", kConnect, {"--compression=a=b"}, true, {{"--compression", "a=b"}}, {}, ""},
      {"connect", kConnect, {"--compression", "-5"}, true, {{"--compression", "-5"}}, {}, ""},
      // Only names that begin with the key match.
      {"connect", kConnect, {"--auto"}, true, {{"--auto-reconnect", ""}}, {}, ""},
      {"connect", kConnect, {"-x", "x", "-"}, true, {}, {"-x", "x", "-"}, ""},
      // The last occurrence wins and moves to the end.
      {"connect", kConnect, {"--auto-reconnect", "--no-auto-reconnect", "--auto-reconnect"}, true,
       {{"--no-auto-reconnect", ""}, {"--auto-reconnect", ""}}, {}, ""},
      {"connect", kConnect, {"A", "--c", "no", "B"}, true, {{"--compression", "no"}},
       {"A", "B"}, ""},
      {"connect", kConnect, {}, true, {}, {}, ""},
      // Errors.
      {"connect", kConnect, {"--"}, false, {}, {},
       "ERROR: multiple matches to option -- (--compression, --auto-reconnect, "
       "--no-auto-reconnect)\n"},
      {"connect", kConnect, {"--=x"}, false, {}, {}, "ERROR: wrong option: --=x\n"},
      // "=" past position 2 ends the key "--a", which names one option.
      {"connect", kConnect, {"--a=x"}, false, {}, {},
       "ERROR: option --auto-reconnect should not have value, but got: --a=x\n"},
      {"connect", kConnect, {"--auto-reconnect=1"}, false, {}, {},
       "ERROR: option --auto-reconnect should not have value, but got: --auto-reconnect=1\n"},
      {"connect", kConnect, {"--compression"}, false, {}, {},
       "ERROR: last option --compression expected value but command line is suddenly "
       "terminated.\n"},
      {"connect", kConnect, {"--compression", "--auto-reconnect"}, false, {}, {},
       "ERROR: option --compression is expecting value\n"},
      {"connect", kConnect, {"--x"}, false, {}, {}, "ERROR: unknown option: --x\n"},
      {"connect", kConnect, {"--x=1", "--y"}, false, {}, {}, "ERROR: unknown option: --x=1\n"},
      {"connect", kConnect, {"--compression-level=1"}, false, {}, {},
       "ERROR: unknown option: --compression-level=1\n"},
      // The one-row table: "--" alone matches its row and waits for a value.
      {"change", kChange, {"--", "bestsize"}, true, {{"--compression", "bestsize"}}, {}, ""},
      {"change", kChange, {"--"}, false, {}, {},
       "ERROR: last option --compression expected value but command line is suddenly "
       "terminated.\n"},
      {"change", kChange, {"--auto"}, false, {}, {}, "ERROR: unknown option: --auto\n"},
      // The proxy table: --p is ambiguous, the two-letter keys are not.
      {"proxy", kProxy, {"--p=1"}, false, {}, {},
       "ERROR: multiple matches to option --p=1 (--port, --passwd)\n"},
      {"proxy", kProxy,
       {"--po=1", "--pa=2", "--h=3", "--t=4", "--u=5", "--e", "--d", "--a", "--n"}, true,
       {{"--port", "1"}, {"--passwd", "2"}, {"--host", "3"}, {"--type", "4"}, {"--user", "5"},
        {"--enable", ""}, {"--disable", ""}, {"--auth", ""}, {"--no-auth", ""}},
       {}, ""},
      {"proxy", kProxy, {"--enable=yes"}, false, {}, {},
       "ERROR: option --enable should not have value, but got: --enable=yes\n"},
  };
  for (const Case& c : cases) {
    std::string trace = std::string(c.table_name) + ":";
    for (const std::string& argument : c.queue) trace += " [" + argument + "]";
    // Names the table and the words in a failure, as in: connect: [--comp=bestsize].
    SCOPED_TRACE(trace);
    testing::MemoryOutput out;
    OptionParser parser(c.table, out.File());
    const bool ok = parser.Parse(c.queue);
    // Fatal, unlike the checks below: with the wrong outcome the gathered options say nothing. The
    // rows after this one are then not run.
    ASSERT_EQ(ok, c.ok) << out.Text();
    EXPECT_EQ(out.Text(), c.output);
    if (ok) {
      EXPECT_EQ(parser.options, c.options);
      EXPECT_EQ(parser.arguments, c.arguments);
    }
  }
}

// Parse must drop what the previous call gathered: after A, --auto and --compression=no, the
// second call leaves only B.
TEST(OptionParserTest, ASecondParseStartsEmpty) {
  testing::MemoryOutput out;
  OptionParser parser(kConnect, out.File());
  ASSERT_TRUE(parser.Parse({"A", "--auto", "--compression=no"}));
  ASSERT_TRUE(parser.Parse({"B"}));
  EXPECT_EQ(parser.options, Options{});
  EXPECT_EQ(parser.arguments, Positional{"B"});
  // A failed parse leaves no pending option behind for the next one.
  EXPECT_FALSE(parser.Parse({"--compression"}));
  // Were --compression still waiting for its value, --auto would be refused here.
  EXPECT_TRUE(parser.Parse({"--auto"}));
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(parser.options, (Options{{"--auto-reconnect", ""}}));
}

TEST(OptionParserTest, MatchOptionRefusesAnOptionWhileOneWaits) {
  testing::MemoryOutput out;
  OptionParser parser(kConnect, out.File());
  // True means that the option was found, not that it is complete: its value is still owed. Parse
  // reports the same two words with a message of its own ("is expecting value"), so the check
  // inside MatchOption is reached by calling it directly.
  ASSERT_TRUE(parser.MatchOption("--compression"));
  EXPECT_FALSE(parser.MatchOption("--auto"));
  EXPECT_EQ(out.Text(),
            "ERROR: internal error: option --compression expected value, but next option is "
            "parsed.\n");
}

TEST(OptionParserTest, TableLengthIsFoundAmongTheFirstHundredRows) {
  std::vector<OptionSpec> rows(100, OptionSpec{"--x", false});
  // Index 98 ends the table, so rows 0 to 97 count: 98 in all.
  rows[98] = OptionSpec{nullptr, false};
  EXPECT_EQ(OptionParser(rows.data()).RowCount(), 98u);
  rows[98] = OptionSpec{"--x", false};
  rows.push_back(OptionSpec{nullptr, false});  // row 100: too late
  testing::MemoryOutput out;
  // data() is taken again because push_back may have moved the rows.
  OptionParser parser(rows.data(), out.File());
  // Without an end row among the first hundred the table counts as empty, so Parse below does not
  // know --x although rows 0 to 99 all carry that name.
  EXPECT_EQ(parser.RowCount(), 0u);
  EXPECT_FALSE(parser.Parse({"--x"}));
  EXPECT_EQ(out.Text(), "ERROR: unknown option: --x\n");
  EXPECT_EQ(OptionParser(kProxy).RowCount(), 9u);
}

}  // namespace
}  // namespace corvane::cli
