#include "core/semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::Core {

struct Semaphore::Data {
  int count = 0;
  mutable std::mutex mutex;
  std::condition_variable condition;
};

Semaphore::Semaphore() : data_(std::make_unique<Data>()) {}
Semaphore::~Semaphore() = default;

void Semaphore::Signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore
  // at once, so Signal must be done with it before the waiter can wake.
  std::lock_guard<std::mutex> lock(data_->mutex);
  ++data_->count;
  data_->condition.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(data_->mutex);
  data_->condition.wait(lock, [this] { return data_->count > 0; });
  --data_->count;
}

bool Semaphore::Wait(long long milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  std::unique_lock<std::mutex> lock(data_->mutex);
  // The predicate is checked after every wake-up, time-out included, so a
  // signal that arrives together with the time-out is not lost.
  if (!data_->condition.wait_until(lock, deadline, [this] { return data_->count > 0; }))
    return false;
  --data_->count;
  return true;
}

int Semaphore::GetCount() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return data_->count;
}

}  // namespace corvane::Core
