#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::Net {

// Counts the threads an object starts and lets it wait until they have ended,
// so none of them runs on into a destroyed owner or into the process's exit.
// A thread is counted from Enter (called before it is started) until Leave,
// its last act. Keep the count where a thread can still reach it after its
// owner is gone (shared with the thread), since a bounded wait may give up.
class ThreadCount {
 public:
  // How long an owner that ends waits for its threads before it gives up.
  static constexpr int64_t kOwnerBoundMs = 5000;

  ThreadCount() = default;
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

  void Enter();
  // Marks the calling thread as one of the counted, so that an Await made on
  // it (its callback ending the owner) does not wait for itself.
  void Adopt() const;
  void Leave();
  // Waits up to `bound_ms` until no counted thread but the caller runs;
  // returns how many still do.
  int Await(int64_t bound_ms);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
};

}  // namespace corvane::Net
