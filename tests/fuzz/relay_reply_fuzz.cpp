// The relay's reply comes from whatever answers on the relay's address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/relay_wire.h"

using namespace corvane::Peers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Relay::Reply reply;
  const bool parsed = Relay::ParseReply(data, size, reply);
  if (parsed != (size == Relay::kReplySize)) __builtin_trap();
  if (parsed && reply.peer.size() > Relay::kPeerTextSize) __builtin_trap();
  if (parsed && reply.peer.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
