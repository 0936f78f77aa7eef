// CBOR payloads reach the decoder from every message peer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value value;
  const char* error = nullptr;
  if (!cbor::decode(data, static_cast<unsigned int>(size), value, &error)) {
    if (!error) __builtin_trap();
    return 0;
  }
  // What was read must survive a write and a second read unchanged.
  const std::vector<unsigned char> once = cbor::encode(value);
  Json::Value again;
  if (!cbor::decode(once, again, nullptr)) __builtin_trap();
  if (cbor::encode(again) != once) __builtin_trap();
  return 0;
}
