/*
 * Lets threads wait a bounded time until another thread sets a flag.
 */
#include "control/waitable_flag.h"

#include <chrono>

namespace corvane::control {

void WaitableFlag::Set(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = value;
  changed_.notify_all();
}

bool WaitableFlag::Wait(int ms) {
  // Fixed before the lock is taken, so time spent waiting for the mutex counts towards `ms`.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return value_; });
  return value_;
}

bool WaitableFlag::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

}  // namespace corvane::control
