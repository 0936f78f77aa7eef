#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "control/dll_events.h"
#include "core/work_loop.h"

namespace corvane::control {

// The events waiting for the client, and the client's argument-less callback
// that says some wait. A burst of events leads to one callback, run on the
// library's work loop 10 ms after the latest event (at most ten delays before
// it runs), never twice at once. An event equal in name and id to a queued one
// is dropped. The queue is bounded: at the bound the oldest
// "connection_status" goes first, else the oldest event.
class CEventQueue : public std::enable_shared_from_this<CEventQueue> {
 public:
  using Ptr = std::shared_ptr<CEventQueue>;
  using Callback = void (*)();
  static constexpr size_t kDefaultBound = 10000;

  static Ptr Create(size_t bound = kDefaultBound);

  // The loop the notification runs on; empty stops scheduling.
  void SetLoop(Core::WorkLoop::Ptr loop);
  // True when delivery is on (also when the event was a duplicate).
  bool Post(IDllEvent::Ptr event);
  // Turns delivery on exactly when the callback is set, unless Enable was
  // called before.
  void SetCallback(Callback callback);
  void Enable(bool on);
  bool Enabled() const { return enabled_; }
  size_t Size() const;
  IDllEvent::Ptr Pop();
  // Names and ids of what is queued, front first.
  std::deque<IDllEvent::Ptr> Peek() const;

  void OnNotifyTimer();

 private:
  explicit CEventQueue(size_t bound);
  bool ShouldNotify() const;
  void ScheduleNotify();
  void DropOneLocked();
  static std::string Key(const IDllEvent& event);

  const size_t bound_;

  // Held while the client callback runs; every other path only try-locks it.
  std::mutex notifier_;
  int outstanding_ = 0;
  std::atomic<Callback> callback_{nullptr};

  std::mutex posting_;
  Core::WorkLoop::Ptr loop_;
  uint64_t scheduled_ = 0;

  mutable std::mutex queue_mutex_;
  bool pending_ = false;
  std::atomic<bool> enabled_{false};
  bool set_explicitly_ = false;
  std::deque<IDllEvent::Ptr> queue_;
  std::unordered_set<std::string> keys_;
  size_t connection_status_count_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace corvane::control
