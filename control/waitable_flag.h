#pragma once

#include <condition_variable>
#include <mutex>

namespace corvane::control {

// A boolean that readers can wait on for a bounded time. One mutex guards the
// value and the condition, and every waiter is woken, so no wake-up is lost.
class WaitableFlag {
 public:
  void Set(bool value);
  // True at once when set; else waits up to `ms` (steady clock) for a Set
  // (true). Never clears the flag.
  bool Wait(int ms);
  bool Get() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool value_ = false;
};

}  // namespace corvane::control
