/*
 * Provides loopback TCP servers with controlled behaviour: one runs a test's script on its
 * connections, the other leaves connects hanging. The scripted one listens in its constructor and
 * serves from its own thread, which accepts, counts, runs the script and closes, in that order.
 * The count is shared with waiting tests through a mutex and a condition variable. The static
 * helpers work on the socket a script receives and end quietly on a time-out, an error or the end
 * of the stream, so a script sees a short result rather than an exception.
 */
#include "testing/proxies/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::testing {

namespace {

// Bounds a single wait: the read loops start it afresh for each chunk or byte.
constexpr int kWaitMs = 10000;

// Binding to port 0 lets the kernel choose; getsockname then tells which port it was. On failure
// the result is -1 and `port` is unchanged.
int ListenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Also true on a hang-up or socket error, where the recv that follows returns at once and ends the
// caller's loop.
bool Readable(int socket) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, kWaitMs) > 0;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  // Listening comes before the thread starts, so the port is known and clients can connect as soon
  // as the constructor returns. If it fails, accept4 fails on -1 and the thread ends.
  listener_ = ListenLoopback(16, port_);
  thread_ = std::thread([this] {
    for (;;) {
      const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) return;
      {
        // Counting under the mutex keeps a waiter from missing the notification between its check
        // and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      }
      accepted_.notify_all();
      // Runs outside the lock, after the count, so WaitConnections can return while the script is
      // still busy. The script must leave the socket open, as the loop closes it.
      script_(socket);
      ::close(socket);
    }
  });
}

// The shutdown wakes a blocked accept. The listener is closed only after the join, so its
// descriptor number cannot be reused while the thread still accepts on it. A running script is not
// interrupted; the join waits for it.
ScriptedPeer::~ScriptedPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

int ScriptedPeer::WaitConnections(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A time-out is no error here: the caller sees it as a returned count below `count`.
  accepted_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                     [&] { return connections_.load() >= count; });
  return connections_.load();
}

std::string ScriptedPeer::Read(int socket, size_t count) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < count && Readable(socket)) {
    // Never takes more than was asked for: with `count` 5000 the first call asks for 4096 bytes,
    // and if it gets them the next asks for 904.
    const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::string ScriptedPeer::ReadHead(int socket) {
  std::string bytes;
  char c;
  // One byte at a time, so that whatever follows the head stays in the socket for the next read.
  while (bytes.size() < 65536 && Readable(socket) && ::recv(socket, &c, 1, 0) == 1) {
    bytes += c;
    if (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return bytes;
}

void ScriptedPeer::Write(int socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
    // SIGPIPE that would end the test process.
    const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ScriptedPeer::Echo(int socket) {
  char buffer[4096];
  while (Readable(socket)) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    Write(socket, std::string(buffer, static_cast<size_t>(n)));
  }
}

FullListener::FullListener() {
  listener_ = ListenLoopback(1, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  // Fill the accept queue without waiting: later handshakes are dropped.
  for (int& filler : fillers_) {
    // Non-blocking, as the filler that finds the queue full would otherwise hold up the
    // constructor. Linux queues two connections for a backlog of 1, so three fillers are enough.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
}

FullListener::~FullListener() {
  for (int filler : fillers_)
    if (filler >= 0) ::close(filler);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace corvane::testing
