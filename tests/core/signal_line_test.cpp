/*
 * Checks that FormatSignalLine writes a prefix, a decimal number and a newline into a buffer of
 * the stated capacity, giving up characters before the newline when room runs out.
 */
#include "core/signal_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace corvane::Core {
namespace {

TEST(SignalLine, NumbersAndLinesCutToTheirRoom) {
  struct Case {
    const char* prefix;
    int number;
    size_t capacity;
    std::string line;
  } cases[] = {
      {"Got signal ", 15, 32, "Got signal 15\n"},
      {"Got signal ", 0, 32, "Got signal 0\n"},
      {"", INT_MAX, 32, "2147483647\n"},
      {"Got signal ", 11, 14, "Got signal 11\n"},  // exactly fits
      {"Got signal ", 11, 13, "Got signal 1\n"},  // cut, newline kept
      {"Got signal ", 11, 5, "Got \n"},
      {"x", 7, 1, "\n"},
  };
  for (const auto& c : cases) {
    // The array is larger than every capacity passed, and only the returned length bounds the
    // comparison, so no terminator is assumed.
    char out[64];
    const size_t length = FormatSignalLine(c.prefix, c.number, out, c.capacity);
    EXPECT_EQ(std::string(out, length), c.line) << c.prefix << c.number << " in " << c.capacity;
  }
}

}  // namespace
}  // namespace corvane::Core
