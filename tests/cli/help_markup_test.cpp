/*
 * Checks the conversions of help markup and the help texts written in it. Small strings first pin
 * down the replacing, indenting, stripping and paragraph functions; then every text from
 * AllHelpTexts goes through both the plain and the manual conversion, and the two results are
 * compared. The last tests hold the texts themselves to the markup conventions. Because the texts
 * come from the command table, a new row is checked without a change here, while the ID_DEVICE
 * text is appended under that name and exempted by it where its layout differs.
 */
#include "cli/help_markup.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "cli/command_line_veltrix.h"

namespace corvane::cli {
namespace {

// Counts without overlap, so "aa" occurs once in "aaa". The pattern must not be empty: the search
// would then never move forward.
size_t Count(const std::string& text, const std::string& pattern) {
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + pattern.size()))
    ++count;
  return count;
}

// A final line end adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and an empty one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  std::erase(lines, std::string());
  return lines;
}

size_t EmptyLineCount(const std::string& text) {
  return Lines(text).size() - NonEmptyLines(text).size();
}

TEST(HelpMarkupTest, ReplaceAllAndIndentLinesEdges) {
  struct Case {
    std::string text, pattern, replacement, expected;
  } replace_cases[] = {
      {"aaa", "aa", "b", "ba"},            // non-overlapping, from the left
      {"abab", "ab", "abab", "abababab"},  // the replacement is not scanned again
      {"::::", "::", ":", "::"},          {"", "x", "y", ""},
      {"text", "", "y", "text"},          {"xax", "x", "", "a"},
  };
  for (const Case& c : replace_cases)
    EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected) << c.text;

  // The indent goes before every line, empty ones included, and a text has one line more than it
  // has line ends: "\n\n" yields three.
  EXPECT_EQ(IndentLines("", 4), "    ");
  EXPECT_EQ(IndentLines("a", 2), "  a");
  EXPECT_EQ(IndentLines("a\nb", 2), "  a\n  b");
  EXPECT_EQ(IndentLines("a\n", 2), "  a\n  ");
  EXPECT_EQ(IndentLines("\n\n", 1), " \n \n ");
  EXPECT_EQ(IndentLines("a\nb", 0), "a\nb");
}

TEST(HelpMarkupTest, PlainAndManualForms) {
  EXPECT_EQ(StripHelpMarkup("Use ``--x``.\n<LF>Run::\n    ``a``, ``b``"),
            "Use --x.\nRun:\n    a, b");
  EXPECT_EQ(ExpandParagraphMarks("One.\n<LF>Two ``x``::"), "One.\n\nTwo ``x``::");
  // The steps run in order over the whole text: ":``:" loses its marks first.
  EXPECT_EQ(StripHelpMarkup(":``:"), ":");
}

struct HelpText {
  std::string command;
  std::string text;
};

std::vector<HelpText> AllHelpTexts() {
  std::vector<HelpText> texts;
  // The table has no stored length; a row with a null name ends it.
  for (const auto* row = CCommandLineVeltrix::s_command_help; row->name != nullptr; ++row)
    texts.push_back({row->name, row->help});
  texts.push_back({"ID_DEVICE", CCommandLineVeltrix::s_id_device_help});
  return texts;
}

TEST(HelpMarkupTest, EveryTextHasAPlainAndAManualForm) {
  for (const HelpText& help : AllHelpTexts()) {
    SCOPED_TRACE(help.command);
    const std::string plain = StripHelpMarkup(help.text);
    EXPECT_EQ(plain.find("<LF>"), std::string::npos);
    EXPECT_EQ(plain.find("``"), std::string::npos);
    EXPECT_EQ(plain.find("::"), std::string::npos);

    const std::string manual = ExpandParagraphMarks(help.text);
    EXPECT_EQ(manual.find("<LF>"), std::string::npos);
    EXPECT_EQ(Count(manual, "``"), Count(help.text, "``"));
    // One more line end, so one empty line, per paragraph mark.
    EXPECT_EQ(Count(manual, "\n"), Count(help.text, "\n") + Count(help.text, "<LF>"));
    // Stripping the manual form gives the plain form plus those empty lines.
    const std::string stripped = StripHelpMarkup(manual);
    EXPECT_EQ(NonEmptyLines(stripped), NonEmptyLines(plain));
    // For "One.\n<LF>Two" the plain form has no empty line and the manual form "One.\n\nTwo" has
    // one, matching the single mark.
    EXPECT_EQ(EmptyLineCount(stripped), EmptyLineCount(plain) + Count(help.text, "<LF>"));
  }
}

// What must be an inline literal: option names, four command names, the
// compression words and six parameter names. ID_DEVICE in the help command's
// own text and "help", "login", "no" in running sentences stay plain.
TEST(HelpMarkupTest, LiteralsAreMarkedWithTheTwoExceptions) {
  // The outer groups demand a neighbour that cannot belong to a word, or an end of the text, so
  // NAME is not found inside a longer word such as HOSTNAME.
  const std::regex must_be_marked(
      R"((^|[^A-Za-z0-9_-])(--[a-z][a-z-]*|show-local|show-remote|show-invite|)"
      R"(default-connect-parameters|bestspeed|bestsize|ID_COMP|ID_DEVICE|ID_INVITE|NAME|)"
      R"(DESCRIPTION|EMAIL)($|[^A-Za-z0-9_-]))");
  const std::regex literal("``[^`]*``");
  for (const HelpText& help : AllHelpTexts()) {
    SCOPED_TRACE(help.command);
    // The "#" is no word character, so it still separates its neighbours; an empty replacement
    // could join them into a new word.
    std::string outside = std::regex_replace(help.text, literal, "#");
    if (help.command == "help") {
      EXPECT_NE(outside.find("ID_DEVICE"), std::string::npos);
      outside = ReplaceAll(outside, "ID_DEVICE", "#");
    }
    // Exempts only the heading with its underline; a bare ID_DEVICE elsewhere in that text is
    // still reported.
    if (help.command == "ID_DEVICE") outside = ReplaceAll(outside, "ID_DEVICE\n-", "#");
    std::smatch match;
    EXPECT_FALSE(std::regex_search(outside, match, must_be_marked)) << match.str();
    for (const char* word : {"``help``", "``login``"})
      EXPECT_EQ(help.text.find(word), std::string::npos) << word;

    for (const std::string& line : Lines(help.text)) {
      // Exactly four spaces mark a value list; six or more mark a definition, which must then
      // start at column 6.
      const bool value_list = line.starts_with("    ") && !line.starts_with("     ");
      if (value_list && help.command != "ID_DEVICE") {
        EXPECT_EQ(line, "    ``bestspeed``, ``bestsize``, ``no``");
      } else {
        EXPECT_EQ(line.find("``no``"), std::string::npos) << line;
      }
      // A definition follows a term line holding one marked option name.
      if (line.starts_with("      ") && help.command != "ID_DEVICE") {
        EXPECT_EQ(line.find_first_not_of(' '), 6u) << line;
      }
    }
  }
}

TEST(HelpMarkupTest, DefinitionListsPairATermWithItsDefinition) {
  const std::regex term("``--[a-z-]+``");
  for (const HelpText& help : AllHelpTexts()) {
    if (help.command == "ID_DEVICE") continue;
    // The mark is removed without adding a line, because a term must fill its whole line to match.
    // A definition must directly follow its term, so it cannot run over two lines.
    const std::vector<std::string> lines = Lines(ReplaceAll(help.text, "<LF>", ""));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("      ")) continue;
      // The assertion ends the test before i - 1 could wrap around at index 0.
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(std::regex_match(lines[i - 1], term)) << help.command << ": " << lines[i - 1];
    }
  }
}

}  // namespace
}  // namespace corvane::cli
