#include "core/semaphore.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>

// GCC and clang each say in their own way that ThreadSanitizer is on.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_SEMAPHORE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_SEMAPHORE_TSAN 1
#endif
#endif

#if defined(CORVANE_SEMAPHORE_TSAN)
extern "C" void __tsan_acquire(void* address);
#endif

namespace corvane::Core {

// A POSIX semaphore: a signal is one atomic step and, only when someone
// waits, one futex wake made after it. Nothing is held while the waiter
// wakes (so it does not block again at once on a lock its waker still
// holds), and the signaller does not touch the semaphore after the count
// went up, so a waiter that returns may destroy it at once.
struct Semaphore::Data {
  sem_t sem;
};

Semaphore::Semaphore() : data_(std::make_unique<Data>()) { ::sem_init(&data_->sem, 0, 0); }

Semaphore::~Semaphore() { ::sem_destroy(&data_->sem); }

void Semaphore::Signal() { ::sem_post(&data_->sem); }

void Semaphore::Wait() {
  while (::sem_wait(&data_->sem) != 0 && errno == EINTR) {
  }
}

bool Semaphore::Wait(long long milliseconds) {
  if (milliseconds <= 0) return ::sem_trywait(&data_->sem) == 0;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  // The count is checked again after every wake-up, time-out included, so a
  // signal that arrives together with the time-out is not lost.
  for (;;) {
    if (::sem_clockwait(&data_->sem, CLOCK_MONOTONIC, &deadline) == 0) {
#if defined(CORVANE_SEMAPHORE_TSAN)
      // The thread sanitizer does not intercept sem_clockwait: the unit taken
      // orders this thread after its sem_post as sem_wait would.
      __tsan_acquire(&data_->sem);
#endif
      return true;
    }
    if (errno != EINTR) return ::sem_trywait(&data_->sem) == 0;
  }
}

int Semaphore::GetCount() const {
  int value = 0;
  ::sem_getvalue(&data_->sem, &value);
  return value;
}

}  // namespace corvane::Core
