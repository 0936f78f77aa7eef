#include "net/http_reply.h"

#include <charconv>
#include <cctype>

namespace corvane::Net::HttpReply {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next white-space-separated word of `text` from `at`.
std::string Word(const std::string& text, size_t& at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  const size_t start = at;
  while (at < text.size() && !IsSpace(text[at])) ++at;
  return text.substr(start, at - start);
}

// An unsigned decimal number that starts the word (as a stream reads it);
// false when no digit comes first or it does not fit.
template <typename Number>
bool LeadingNumber(const std::string& word, Number& value) {
  const char* first = word.data();
  const char* last = first + word.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end != first;
}

}  // namespace

bool Parse(const std::string& block, Head& head) {
  head = Head{};
  const size_t line_end = block.find('\n');
  const std::string status_line = block.substr(0, line_end);
  size_t at = 0;
  head.version = Word(status_line, at);
  const std::string status = Word(status_line, at);
  unsigned int code = 0;
  if (head.version.empty() || !LeadingNumber(status, code) || at >= status_line.size())
    return false;
  // The reason phrase: whatever remains of the line, at least its line end.
  if (head.version.compare(0, 5, "HTTP/") != 0) return false;
  head.status = code;

  size_t start = line_end == std::string::npos ? block.size() : line_end + 1;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    start = end + 1;
    if (line == "\r" || line.empty()) break;
    size_t pos = 0;
    const std::string name = Word(line, pos);
    if (name != "Content-Length:") continue;
    uint64_t length = 0;
    head.content_length = LeadingNumber(Word(line, pos), length) ? length : 0;
  }
  return true;
}

}  // namespace corvane::Net::HttpReply
