/*
 * Turns marked-up help texts into terminal or manual form by plain text replacement, and indents
 * the result line by line.
 */
#include "cli/help_markup.h"

namespace corvane::cli {

std::string ReplaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement) {
  // An empty pattern would be found at the same place again and again, and the loop would never
  // end.
  if (pattern.empty()) return text;
  std::string result;
  size_t from = 0;
  for (size_t found; (found = text.find(pattern, from)) != std::string::npos;
       from = found + pattern.size()) {
    result.append(text, from, found - from);
    result += replacement;
  }
  result.append(text, from, std::string::npos);
  return result;
}

std::string StripHelpMarkup(const std::string& text) {
  // For example "``list``::" becomes "list:".
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "``", ""), "::", ":"), "<LF>", "");
}

std::string ExpandParagraphMarks(const std::string& text) { return ReplaceAll(text, "<LF>", "\n"); }

std::string IndentLines(const std::string& text, int n) {
  const std::string indent(n > 0 ? static_cast<size_t>(n) : 0, ' ');
  std::string result;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    // With n = 2, "a\nb" becomes "  a\n  b"; the last piece is added after the loop.
    result += indent;
    result.append(text, from, end + 1 - from);
  }
  result += indent;
  result.append(text, from, std::string::npos);
  return result;
}

}  // namespace corvane::cli
