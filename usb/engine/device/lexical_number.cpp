/*
 * Turns decimal text into bounded integers: a shared parser collects sign and magnitude under a
 * limit, then each public function applies the sign its own way and writes its output only on
 * success.
 */
#include "usb/engine/device/lexical_number.h"

#include <cstdint>

namespace quenmark {

namespace {

// Sign and magnitude; false for anything but [+-]digits or a magnitude
// beyond `limit`.
bool parse(const std::string& text, std::uint64_t limit, bool& negative,
           std::uint64_t& magnitude) {
  std::size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    // Checking after every digit keeps the next multiplication far from 64-bit overflow, however
    // long the text is.
    if (magnitude > limit) return false;
  }
  return true;
}

}  // namespace

bool lexicalUShort(const std::string& text, unsigned short& value) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parse(text, 0xFFFF, negative, magnitude)) return false;
  // "-1" gives 0x10000 - 1 = 65535; the mask turns the 0x10000 of "-0" into 0.
  value = static_cast<unsigned short>(negative ? (0x10000 - magnitude) & 0xFFFF : magnitude);
  return true;
}

bool lexicalInt(const std::string& text, int& value) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  // The limit is 2147483648 so that "-2147483648" passes; the next line refuses that magnitude
  // without a minus.
  if (!parse(text, 0x80000000ull, negative, magnitude)) return false;
  if (!negative && magnitude > 0x7FFFFFFFull) return false;
  value = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<int>(magnitude);
  return true;
}

}  // namespace quenmark
