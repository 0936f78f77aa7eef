#pragma once

// Numbers in the test port's command lines: decimal, or hex after "0x".

#include <charconv>
#include <string>
#include <system_error>

namespace corvane::testing {

// `text` read as a whole number within [low, high] into `out`; false (and
// `out` untouched) when it is not one.
template <typename Integer>
bool PortNumber(const std::string &text, Integer low, Integer high,
                Integer &out) {
  int base = 10;
  const char *begin = text.data();
  const char *end = begin + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  Integer value = 0;
  const auto result = std::from_chars(begin, end, value, base);
  if (begin == end || result.ec != std::errc() || result.ptr != end ||
      value < low || value > high)
    return false;
  out = value;
  return true;
}

} // namespace corvane::testing
