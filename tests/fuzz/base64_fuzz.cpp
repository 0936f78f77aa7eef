// Base64 texts reach the decoder from peers (cipher keys in connection
// parameters).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> decoded;
  if (corvane::Core::Tools::Base64::Decode(text, decoded) && decoded.size() != text.size())
    __builtin_trap();
  std::string encoded;
  corvane::Core::Tools::Base64::Encode(decoded, encoded);
  return 0;
}
