#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace corvane::Net::NATT {

// Whether a datagram the puncher received is the peer's: at least one byte,
// from exactly the peer's IPv4 address and port. `from` holds the
// `from_size` bytes of source address the kernel filled in; nothing past
// them is read.
bool IsPeerDatagram(const void* from, size_t from_size, const sockaddr* peer, size_t peer_size,
                    long received);

}  // namespace corvane::Net::NATT
