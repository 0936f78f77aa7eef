#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::Peers::Relay {

// What a node sends a relay on a plain TCP connection, and what it answers.
constexpr size_t kRequestSize = 32;
constexpr size_t kReplySize = 32;
constexpr size_t kPeerTextSize = 28;
// The non-master's 8 zero bytes through the TLS link once it is up.
constexpr size_t kSyncSize = 8;

// Words 1 and 0, then own node id, peer node id and link id (signed 64-bit,
// little-endian); each id text read like strtoll (leading digits, else 0).
std::array<uint8_t, kRequestSize> EncodeRequest(const std::string& own_node,
                                                const std::string& peer_node,
                                                const std::string& link_id);

struct Reply {
  uint16_t status = 0;  // 0: paired
  bool master = false;
  std::string peer;     // up to the first NUL, at most 28 characters
};
// False unless exactly kReplySize bytes are given.
bool ParseReply(const uint8_t* data, size_t length, Reply& reply);

}  // namespace corvane::Peers::Relay
