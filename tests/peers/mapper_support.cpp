/*
 * Gives a test control over the time a port-mapper worker sees, and records the updates it
 * delivers. The worker's Wait publishes when its sleep will end; the test waits for that with
 * WaitForSleepUntil, then calls Advance.
 */
#include "tests/peers/mapper_support.h"

namespace corvane::testing {

time_t ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

bool ManualClock::Wait(Core::Semaphore& wake, long long seconds) {
  time_t end = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At time 1000 a wait of 30 ends at 1030; a negative one has no end and returns only on a
    // signal.
    end = seconds < 0 ? 0 : now_ + seconds;
    waiting_until_ = end;
    changed_.notify_all();
  }
  for (;;) {
    // Advance signals nothing, so the loop looks at `now_` between bounded waits, without holding
    // the mutex meanwhile.
    if (wake.Wait(10LL)) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (end != 0 && now_ >= end) {
      waiting_until_ = 0;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_until_ = 0;
  return true;
}

void ManualClock::Advance(time_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += seconds;
}

time_t ManualClock::WaitingUntil() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_until_;
}

bool ManualClock::WaitForSleepUntil(time_t end, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return waiting_until_ == end; });
}

Net::NATT::ClientCallback MappingRecorder::Callback() {
  // Captures `this`, so the recorder must outlive the client.
  return [this](const std::set<Net::NATT::MappedEndpoint>& endpoints, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    updates_.push_back(Update{endpoints, text});
    changed_.notify_all();
  };
}

bool MappingRecorder::WaitFor(size_t count, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return updates_.size() >= count; });
}

size_t MappingRecorder::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_.size();
}

MappingRecorder::Update MappingRecorder::Last() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs at least one update; call WaitFor first.
  return updates_.back();
}

}  // namespace corvane::testing
