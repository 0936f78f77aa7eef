#pragma once

// Printable text that hardly compresses, so a frame carrying it is as large
// as the text.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::testing {

inline std::string NoiseText(size_t size, uint32_t seed) {
  std::string text(size, 'a');
  uint32_t state = seed;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('!' + (state >> 16) % 90);
  }
  return text;
}

}  // namespace corvane::testing
