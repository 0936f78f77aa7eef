/*
 * Formats a prefix and a number into the caller's buffer, then writes bytes out in a loop that
 * resumes after partial writes.
 */
#include "core/signal_line.h"

#include <unistd.h>

namespace corvane::Core {

size_t FormatSignalLine(const char* prefix, int number, char* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t length = 0;
  for (; prefix[length] != '\0' && length + 1 < capacity; ++length) out[length] = prefix[length];
  char digits[12];
  size_t count = 0;
  unsigned value = static_cast<unsigned>(number);
  // Runs at least once so that 0 prints a digit. Digits arrive lowest first: 15 is stored as 5, 1
  // and copied out backwards.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  while (count > 0 && length + 1 < capacity) out[length++] = digits[--count];
  out[length++] = '\n';
  return length;
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace corvane::Core
