#pragma once

#include <string>

namespace corvane::cli {

// Help texts keep a light reStructuredText markup: "<LF>" starts every
// paragraph after the first, ``...`` marks literals, "::" ends a line before
// a literal block.

// Replaces each non-overlapping occurrence from the left; the replacement is
// never scanned again. An empty pattern leaves the text as it is.
std::string ReplaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement);

// The terminal form: literal marks removed, "::" to ":", "<LF>" removed.
std::string StripHelpMarkup(const std::string& text);

// The manual form: each "<LF>" becomes a line end, so paragraphs are parted
// by an empty line.
std::string ExpandParagraphMarks(const std::string& text);

// n spaces in front of every line, the (possibly empty) rest after the last
// line end included: an empty text gives n spaces.
std::string IndentLines(const std::string& text, int n);

}  // namespace corvane::cli
