#pragma once

#include <memory>

namespace corvane::Core {

// Counting semaphore. Signals given while nobody waits are kept in the count.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal();
  void Wait();
  // Waits at most `milliseconds` (measured on the monotonic clock, so a step
  // of the wall clock neither stretches nor cuts it). A zero or negative
  // time-out checks once without sleeping. True when a unit was taken.
  bool Wait(long long milliseconds);
  int GetCount() const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

}  // namespace corvane::Core
