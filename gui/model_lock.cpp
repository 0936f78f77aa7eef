/*
 * Pairs each mutex taken through a lock with one count on the thread that took it.
 */
#include "gui/model_lock.h"

namespace {
thread_local int held = 0;
}  // namespace

ModelLock::ModelLock(std::mutex& mutex) : lock_(mutex) { ++held; }

// The count stays as it is: the emptied source owns nothing, so its destructor returns early.
ModelLock::ModelLock(ModelLock&& other) noexcept : lock_(std::move(other.lock_)) {}

ModelLock::~ModelLock() { Unlock(); }

void ModelLock::Unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  --held;
}

int ModelLock::HeldByThisThread() { return held; }
