#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane::Core::Netlink {

// A datagram socket to the kernel of one netlink protocol (NETLINK_ROUTE,
// NETLINK_SOCK_DIAG, ...), bound so the port id that answers carry is known.
// Closed on destruction.
class Socket {
 public:
  explicit Socket(int protocol);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // False when it could not be made or bound (errno tells why).
  bool Open() const { return fd_ >= 0; }
  uint32_t PortId() const { return port_id_; }
  // Sends one request to the kernel; false unless all of it went.
  bool Send(const uint8_t* request, size_t size) const;
  // One datagram into `buffer`, waiting until the steady time `deadline_ms`
  // (Tools::SteadyTime); its size, or -1 on an error or when none came.
  ssize_t Receive(uint8_t* buffer, size_t size, int64_t deadline_ms) const;

 private:
  int fd_ = -1;
  uint32_t port_id_ = 0;
};

}  // namespace corvane::Core::Netlink
