#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "net/io_socket.h"
#include "net/io_transport.h"

namespace corvane::testing {

// A plain stream socket as an IO::Socket, for transports without TLS. Close
// shuts the descriptor down (waking blocked calls); the descriptor itself is
// released with the object, so no call ever meets a reused number.
class FdSocket : public IO::Socket {
 public:
  FdSocket(std::string description, int fd) : IO::Socket(std::move(description)), fd_(fd) {}
  ~FdSocket() override {
    Close();
    ::close(fd_);
  }

  int Read(void* buffer, size_t length, int* error) override {
    if (length == 0) return 0;
    if (closed_) return *error = IO::kNotConnected, -1;
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, length, 0);
      if (got > 0) {
        CountReceived(static_cast<uint64_t>(got));
        return static_cast<int>(got);
      }
      if (got == 0) return *error = IO::kStreamEnded, 0;
      if (errno != EINTR) return *error = errno, -1;
    }
  }
  int Write(const void* data, size_t length, int* error) override {
    if (closed_) return *error = IO::kNotConnected, -1;
    for (;;) {
      const ssize_t put = ::send(fd_, data, length, MSG_NOSIGNAL);
      if (put > 0) {
        CountSent(static_cast<uint64_t>(put));
        return static_cast<int>(put);
      }
      if (put < 0 && errno == EINTR) continue;
      // SO_SNDTIMEO passed with nothing taken.
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return *error = ETIMEDOUT, -1;
      *error = put < 0 ? errno : IO::kNotConnected;
      return -1;
    }
  }
  void SetWriteTimeout(int64_t milliseconds) override {
    IO::Socket::SetWriteTimeout(milliseconds);
    timeval bound{};
    if (milliseconds > 0) {
      bound.tv_sec = static_cast<time_t>(milliseconds / 1000);
      bound.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  bool IsOpen() override { return !closed_; }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  int GetType() override { return 0; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::testing
