#include "net/thread_count.h"

#include <chrono>

namespace corvane::Net {

namespace {

// The count the calling thread itself is in, if any: it cannot wait for itself.
thread_local const ThreadCount* own_count = nullptr;

}  // namespace

void ThreadCount::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void ThreadCount::Adopt() const { own_count = this; }

void ThreadCount::Leave() {
  if (own_count == this) own_count = nullptr;
  // Notified under the lock: a waiter that sees the count drop may destroy
  // this at once, and the leaving thread touches nothing after the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  --count_;
  ended_.notify_all();
}

int ThreadCount::Await(int64_t bound_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int own = own_count == this ? 1 : 0;
  ended_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return count_ <= own; });
  return count_ - own;
}

}  // namespace corvane::Net
