#pragma once

// Checks made while a thread that did some work still lives: thread-local
// state (caches, pool fronts) is only handed back when its thread ends.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::testing {

// Runs `body` on a thread of its own, then `check` here while that thread
// still lives, then lets it end.
template <typename Body, typename Check>
void WhileParked(Body body, Check check) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool checked = false;
  std::thread t([&] {
    body();
    std::unique_lock<std::mutex> lock(m);
    done = true;
    cv.notify_all();
    cv.wait(lock, [&] { return checked; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  check();
  {
    std::lock_guard<std::mutex> lock(m);
    checked = true;
    cv.notify_all();
  }
  t.join();
}

}  // namespace corvane::testing
