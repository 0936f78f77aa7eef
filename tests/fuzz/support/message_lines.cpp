/*
 * Splits an input at its newlines and keeps the lines that parse, skipping the others without
 * counting them.
 */
#include "tests/fuzz/support/message_lines.h"

#include <string>

#include "core/json_text.h"

namespace corvane::fuzz {

std::vector<Json::Value> MessageLines(const uint8_t* data, size_t size, size_t most) {
  std::vector<Json::Value> messages;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  // For "1\n2" the line ends are 1 and 3; `at` then becomes 4, past the size, and the loop stops.
  while (at <= text.size() && messages.size() < most) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Json::Value message;
    if (Core::ParseJson(text.substr(at, end - at), message)) messages.push_back(message);
    at = end + 1;
  }
  return messages;
}

}  // namespace corvane::fuzz
