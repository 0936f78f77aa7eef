/*
 * Opens a netlink socket under a port id picked by the kernel and exchanges datagrams with the
 * kernel up to a caller's deadline. A constructor that fails leaves the descriptor at -1, and Send
 * and Receive then fail at once.
 */
#include "core/netlink_socket.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/tools.h"

namespace corvane::Core::Netlink {

Socket::Socket(int protocol) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t local_size = sizeof local;
  // The zero port id in `local` asks the kernel to assign one; getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    // close may overwrite errno, which tells the caller why opening failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return;
  }
  fd_ = fd;
  port_id_ = local.nl_pid;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::Send(const uint8_t* request, size_t size) const {
  if (fd_ < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

ssize_t Socket::Receive(uint8_t* buffer, size_t size, int64_t deadline_ms) const {
  if (fd_ < 0) return -1;
  for (;;) {
    // Reading before looking at the clock returns a datagram already queued even when the deadline
    // has passed.
    const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EINTR) return -1;
    const int64_t left = deadline_ms - Tools::SteadyTime();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd entry{fd_, POLLIN, 0};
    // The cap keeps the value within int; with 150000 ms left the loop simply polls again.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return -1;
  }
}

}  // namespace corvane::Core::Netlink
