/*
 * Opens TCP sockets on the IPv4 loopback address for tests that play both ends of a connection. A
 * test listens first, passes the reported port to one of the connect functions and then accepts on
 * the listener. The descriptors returned belong to the caller; a socket whose setup fails part way
 * is closed here before -1 is returned.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace corvane::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

int ListenLoopback(int& port, int backlog, bool reuse_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // The option has to be set before bind, which is where the kernel consults it.
  if (reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  // Port 0 asks the kernel for a free port; getsockname then overwrites the address with the one
  // chosen.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // Assigned on success only, so a failed call leaves the caller's value as it was.
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLoopbackFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The local port stays 0, so bind fixes the source address and the kernel picks the port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const sockaddr_in address = Loopback(port);
  if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int AcceptOne(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int AcceptOne(int listener, std::chrono::milliseconds bound) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return -1;
  return AcceptOne(listener);
}

bool BoundReads(int fd, std::chrono::milliseconds bound) {
  timeval wait{};
  // A bound of 1500 ms becomes 1 s and 500000 us. A zero timeout would mean waiting without limit.
  wait.tv_sec = static_cast<time_t>(bound.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(bound.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

}  // namespace corvane::testing
