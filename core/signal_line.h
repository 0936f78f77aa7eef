#pragma once

#include <cstddef>

namespace corvane::Core {

// For signal handlers, which may run inside malloc or under any lock: no
// allocation, no locking, nothing but write(2).

// Puts "<prefix><number>\n" into `out` and returns its length; the line is
// cut short to fit `capacity`, keeping its newline.
size_t FormatSignalLine(const char* prefix, int number, char* out, size_t capacity);

// Writes all `length` bytes unless the descriptor fails.
void WriteAll(int fd, const char* text, size_t length);

}  // namespace corvane::Core
