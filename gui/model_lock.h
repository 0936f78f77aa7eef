#pragma once

#include <mutex>

// Holds one of the model's mutexes and counts, per thread, how many of them
// the thread holds. The model calls its delegate only with the count at 0 (a
// delegate may call back into the model); tests check that.
class ModelLock {
 public:
  explicit ModelLock(std::mutex& mutex);
  ~ModelLock();
  ModelLock(ModelLock&& other) noexcept;
  ModelLock& operator=(ModelLock&&) = delete;
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

  // Releases the mutex before the end of the scope.
  void Unlock();

  // How many model mutexes the calling thread holds.
  static int HeldByThisThread();

 private:
  std::unique_lock<std::mutex> lock_;
};
