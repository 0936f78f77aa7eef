#pragma once

// Waiting on a condition rather than for a fixed time.

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls until `done` holds; false after `timeout`.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvane::testing
