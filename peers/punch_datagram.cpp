/*
 * Compares the source of a received datagram with the expected peer, after checking that both
 * buffers are long enough to read as IPv4 socket addresses.
 */
#include "peers/punch_datagram.h"

#include <netinet/in.h>

#include <cstring>

namespace corvane::Net::NATT {

bool IsPeerDatagram(const void* from, size_t from_size, const sockaddr* peer, size_t peer_size,
                    long received) {
  if (received < 1 || from == nullptr || peer == nullptr) return false;
  if (from_size < sizeof(sockaddr_in) || peer_size < sizeof(sockaddr_in)) return false;
  // Copying into locals puts no alignment demand on the callers' buffers.
  sockaddr_in a, b;
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, peer, sizeof b);
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace corvane::Net::NATT
