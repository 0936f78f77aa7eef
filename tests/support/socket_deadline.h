#pragma once

// A bound on blocking reads of an IO::Socket, which has no read time-out of
// its own: past the deadline the socket is closed, which wakes a read that
// still waits, so a test that waits for bytes that never come fails instead
// of holding its run until ctest's time-out.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/io_socket.h"

namespace corvane::testing {

class SocketDeadline {
 public:
  SocketDeadline(IO::Socket& socket, std::chrono::milliseconds bound)
      : watch_([this, &socket, bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (changed_.wait_for(lock, bound, [this] { return done_; })) return;
          passed_ = true;
          lock.unlock();
          socket.Close();
        }) {}
  // Ends the watch; the socket stays open unless the deadline had passed.
  ~SocketDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watch_.join();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // True once the deadline closed the socket.
  bool Passed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool passed_ = false;
  std::thread watch_;  // last: it starts once the rest is made
};

}  // namespace corvane::testing
