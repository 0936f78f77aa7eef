#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peers/natt_clock.h"
#include "peers/port_mapper.h"

namespace corvane::testing {

// A clock the test moves by hand; timed waits end when it passes their end
// (or the semaphore is signalled).
class ManualClock : public Net::NATT::Clock {
 public:
  explicit ManualClock(time_t start) : now_(start) {}
  time_t Now() override;
  bool Wait(Core::Semaphore& wake, long long seconds) override;
  void Advance(time_t seconds);
  // The end of the wait the worker is in; 0 when none or without limit.
  time_t WaitingUntil();
  // Waits (real time) until the worker sleeps until `end`.
  bool WaitForSleepUntil(time_t end, int seconds = 10);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_t now_;
  time_t waiting_until_ = 0;
};

// The updates one port-mapper client receives.
class MappingRecorder {
 public:
  struct Update {
    std::set<Net::NATT::MappedEndpoint> endpoints;
    std::string text;
  };
  Net::NATT::ClientCallback Callback();
  bool WaitFor(size_t count, int seconds = 15);
  size_t Count();
  Update Last();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Update> updates_;
};

}  // namespace corvane::testing
