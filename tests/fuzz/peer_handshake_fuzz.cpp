// The node handshake comes from whatever connected to the peer listener (or
// answered through a relay): a stream of 8-byte headers and bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/node_handshake.h"

using namespace corvane::Peers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (size - offset >= Handshake::kHeaderSize) {
    uint32_t type = 0, length = 0;
    const auto header = Handshake::ReadHeader(data + offset, type, length);
    offset += Handshake::kHeaderSize;
    if (header == Handshake::Header::kSkip) continue;
    if (header == Handshake::Header::kBad) return 0;
    if (length == 0 || length > Handshake::kMaxBody) __builtin_trap();
    if (size - offset < length) return 0;
    Json::Value body;
    if (Handshake::ReadBody(data + offset, length, body)) {
      if (!body.isObject()) __builtin_trap();
      // What we would send back reads as the same object.
      const std::string again = Handshake::Encode(body);
      uint32_t again_type = 0, again_length = 0;
      if (again.size() < Handshake::kHeaderSize) __builtin_trap();
      const auto* bytes = reinterpret_cast<const uint8_t*>(again.data());
      if (Handshake::ReadHeader(bytes, again_type, again_length) == Handshake::Header::kBody) {
        Json::Value reread;
        if (again_length != again.size() - Handshake::kHeaderSize ||
            !Handshake::ReadBody(bytes + Handshake::kHeaderSize, again_length, reread) ||
            !(reread == body))
          __builtin_trap();
      }
    }
    return 0;
  }
  return 0;
}
