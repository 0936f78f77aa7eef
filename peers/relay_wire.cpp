/*
 * Packs the 32-byte relay request and unpacks the 32-byte reply byte by byte, so the layout does
 * not depend on the host's byte order.
 */
#include "peers/relay_wire.h"

#include <cstdlib>
#include <cstring>

namespace corvane::Peers::Relay {

namespace {

// The lowest byte goes first: value 1 with size 4 becomes 01 00 00 00.
void PutLE(uint8_t* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

int64_t ReadId(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

std::array<uint8_t, kRequestSize> EncodeRequest(const std::string& own_node,
                                                const std::string& peer_node,
                                                const std::string& link_id) {
  std::array<uint8_t, kRequestSize> request{};
  PutLE(&request[0], 1, 4);
  PutLE(&request[4], 0, 4);
  // The cast keeps the two's complement bits, so id -1 is sent as eight ff bytes.
  PutLE(&request[8], static_cast<uint64_t>(ReadId(own_node)), 8);
  PutLE(&request[16], static_cast<uint64_t>(ReadId(peer_node)), 8);
  PutLE(&request[24], static_cast<uint64_t>(ReadId(link_id)), 8);
  return request;
}

bool ParseReply(const uint8_t* data, size_t length, Reply& reply) {
  if (!data || length != kReplySize) return false;
  reply.status = static_cast<uint16_t>(data[0] | data[1] << 8);
  reply.master = (data[2] | data[3]) != 0;
  const char* text = reinterpret_cast<const char*>(data + 4);
  // A text that fills its whole field has no NUL, hence the bounded length.
  reply.peer.assign(text, ::strnlen(text, kPeerTextSize));
  return true;
}

}  // namespace corvane::Peers::Relay
