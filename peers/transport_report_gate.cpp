/*
 * Forwards transport reports to a target that can be taken away at any time. Each report calls
 * Enter, which hands out the target and counts the call, runs without the lock, and ends with
 * Leave; Close waits for that count to reach zero.
 */
#include "peers/transport_report_gate.h"

namespace corvane {

TransportReportGate::TransportReportGate(USB::Transport::Delegate* target) : target_(target) {}

void TransportReportGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Clearing the target first keeps new reports out while the wait runs. A forwarded report must
  // not call Close itself: its own count would keep the wait from ending.
  target_ = nullptr;
  idle_.wait(lock, [this] { return busy_ == 0; });
}

bool TransportReportGate::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_ == nullptr;
}

USB::Transport::Delegate* TransportReportGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Check and count share one lock, so Close either sees this report as busy or the report sees
  // null.
  if (target_ != nullptr) ++busy_;
  return target_;
}

void TransportReportGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--busy_ == 0) idle_.notify_all();
}

void TransportReportGate::UTLaunched(unsigned id, int code) {
  if (auto* target = Enter()) {
    target->UTLaunched(id, code);
    Leave();
  }
}

void TransportReportGate::UTUpdated(unsigned id, const Json::Value& params) {
  if (auto* target = Enter()) {
    target->UTUpdated(id, params);
    Leave();
  }
}

void TransportReportGate::UTClosed(unsigned id, int code) {
  if (auto* target = Enter()) {
    target->UTClosed(id, code);
    Leave();
  }
}

void TransportReportGate::UTTerminated(unsigned id, int reason) {
  if (auto* target = Enter()) {
    target->UTTerminated(id, reason);
    Leave();
  }
}

bool TransportReportGate::UTReconnecting(unsigned id) {
  auto* target = Enter();
  // A closed gate answers false; Enter counted nothing, so Leave must not run.
  if (target == nullptr) return false;
  const bool answer = target->UTReconnecting(id);
  Leave();
  return answer;
}

void TransportReportGate::UTDisconnect(unsigned id) {
  if (auto* target = Enter()) {
    target->UTDisconnect(id);
    Leave();
  }
}

}  // namespace corvane
