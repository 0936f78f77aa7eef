#pragma once

#include <ctime>

#include "core/semaphore.h"

namespace corvane::Net::NATT {

// The port mapper's time: the wall clock for leases and the worker's timed
// wait. Tests put a clock of their own here to see renewals without waiting.
class Clock {
 public:
  virtual ~Clock();
  // Seconds since 1970.
  virtual time_t Now() = 0;
  // Waits on `wake` at most `seconds` (negative: without limit); true when it
  // took a signal.
  virtual bool Wait(Core::Semaphore& wake, long long seconds) = 0;
};

Clock& GetClock();
// nullptr restores the system clock. Not for use while a worker runs.
void SetClock(Clock* clock);

}  // namespace corvane::Net::NATT
