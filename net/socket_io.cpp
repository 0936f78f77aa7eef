/*
 * Sends and receives on a socket under an absolute deadline, by pairing a poll in WaitFor with one
 * non-blocking call and looping until the work is done. DeadlineIn fixes the deadline once, so
 * several exchanges given the same value share one time budget. MSG_DONTWAIT on each transfer
 * keeps the wait inside poll even when the descriptor is in blocking mode.
 */
#include "net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/tools.h"
#include "net/proxy_wire.h"

namespace corvane::Net::SocketIO {

namespace {

// Waits for `events`; false on the deadline or a poll failure.
bool WaitFor(int socket, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    // A deadline that has passed fails even if the socket is ready.
    if (left <= 0) return false;
    pollfd entry{socket, events, 0};
    // Long waits are cut into slices of at most 60 s, which also keeps the value within poll's
    // int. A slice that ends with 0 just goes round again.
    const int rc = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    // An error or hang-up also counts as ready; the send or recv that follows reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool Retry(ssize_t rc) { return rc < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK); }

}  // namespace

int64_t DeadlineIn(long milliseconds) { return Core::Tools::SteadyTime() + milliseconds; }

bool SendAll(int socket, const void* data, size_t length, int64_t deadline) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    if (!WaitFor(socket, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    const ssize_t rc = ::send(socket, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Retry(rc)) continue;
    if (rc <= 0) return false;
    done += static_cast<size_t>(rc);
  }
  return true;
}

size_t RecvExact(int socket, void* buffer, size_t length, int64_t deadline) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    if (!WaitFor(socket, POLLIN, deadline)) break;
    const ssize_t rc = ::recv(socket, bytes + done, length - done, MSG_DONTWAIT);
    if (Retry(rc)) continue;
    // Zero means the peer ended the stream; the partial count tells the caller how much of the
    // reply came.
    if (rc <= 0) break;
    done += static_cast<size_t>(rc);
  }
  return done;
}

bool RecvHead(int socket, std::string& head, size_t limit, int64_t deadline) {
  head.clear();
  std::string peeked;
  while (head.size() < limit) {
    if (!WaitFor(socket, POLLIN, deadline)) return false;
    // Peek first and take only what belongs to the head: the bytes after the
    // blank line belong to the tunnel.
    peeked.resize(limit - head.size());
    const ssize_t rc = ::recv(socket, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (Retry(rc)) continue;
    if (rc <= 0) return false;
    peeked.resize(static_cast<size_t>(rc));
    // The terminator may straddle what was taken before and what is peeked.
    const size_t back = std::min<size_t>(head.size(), 3);
    const std::string window = head.substr(head.size() - back) + peeked;
    const size_t end = ProxyWire::FindHeadEnd(window);
    // With "\r\n\r" already taken and "\nX" peeked, the window is "\r\n\r\nX", `end` is 4 and
    // `back` 3, so one byte is taken and "X" stays queued.
    const size_t take = end == std::string::npos ? peeked.size() : end - back;
    // These bytes were just seen in the queue, so a shorter read is treated as a failure.
    const ssize_t got = ::recv(socket, peeked.data(), take, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(take)) return false;
    head.append(peeked.data(), take);
    if (end != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::Net::SocketIO
