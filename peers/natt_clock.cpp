/*
 * Supplies the time and timed waits behind GetClock, from the system clock unless SetClock has put
 * another in its place.
 */
#include "peers/natt_clock.h"

#include <atomic>

namespace corvane::Net::NATT {

namespace {

class SystemClock : public Clock {
 public:
  time_t Now() override { return ::time(nullptr); }
  // A limited wait is passed on in milliseconds, so 30 seconds becomes 30000.
  bool Wait(Core::Semaphore& wake, long long seconds) override {
    if (seconds < 0) {
      wake.Wait();
      return true;
    }
    return wake.Wait(seconds * 1000);
  }
};

SystemClock system_clock;
std::atomic<Clock*> current{&system_clock};

}  // namespace

Clock::~Clock() = default;

Clock& GetClock() { return *current.load(); }

void SetClock(Clock* clock) { current = clock ? clock : &system_clock; }

}  // namespace corvane::Net::NATT
