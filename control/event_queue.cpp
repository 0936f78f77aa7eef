/*
 * Keeps a bounded queue of events without duplicates and tells the client through a callback,
 * shortly after a post, that there is something to fetch. Posting stores the event under the queue
 * lock and then arms a timer on the work loop; the timer runs the callback, and popping takes
 * events oldest first. A set of keys mirrors the queue, so both must change together.
 */
#include "control/event_queue.h"

#include "control/pipe_timings.h"
#include "core/logging.h"

namespace corvane::control {

namespace {
constexpr const char* kConnectionStatus = "connection_status";
}

CEventQueue::Ptr CEventQueue::Create(size_t bound) { return Ptr(new CEventQueue(bound)); }

// At least 1, since a bound of 0 would make the first post drop from an empty queue.
CEventQueue::CEventQueue(size_t bound) : bound_(bound > 0 ? bound : 1) {}

std::string CEventQueue::Key(const IDllEvent& event) {
  std::string key = event.GetName();
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  key.push_back('\0');
  key += event.GetId();
  return key;
}

void CEventQueue::SetLoop(Core::WorkLoop::Ptr loop) {
  std::lock_guard<std::mutex> lock(posting_);
  // The timer id belongs to the old loop, so it is cancelled there before the switch.
  if (loop_ && scheduled_) loop_->Cancel(scheduled_);
  scheduled_ = 0;
  loop_ = std::move(loop);
}

void CEventQueue::DropOneLocked() {
  auto victim = queue_.begin();
  // The oldest connection status goes first: with a bound of 3, posting C to A, status, B leaves
  // A, B, C.
  if (connection_status_count_ > 0)
    while (victim != queue_.end() && (*victim)->GetName() != kConnectionStatus) ++victim;
  if (victim == queue_.end()) victim = queue_.begin();
  if ((*victim)->GetName() == kConnectionStatus) --connection_status_count_;
  keys_.erase(Key(**victim));
  queue_.erase(victim);
  if (dropped_++ == 0)
    CV_LOGGER(0).Warning("Event queue is full (%zu events): the oldest are dropped until the "
                         "client fetches them",
                         bound_);
}

// True means the queue is enabled, even if an equal event was already waiting and this one was
// discarded.
bool CEventQueue::Post(IDllEvent::Ptr event) {
  if (!event) return false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (enabled_) {
      delivered = true;
      std::string key = Key(*event);
      if (keys_.insert(std::move(key)).second) {
        if (queue_.size() >= bound_) DropOneLocked();
        if (event->GetName() == kConnectionStatus) ++connection_status_count_;
        queue_.push_back(std::move(event));
      }
    }
    // Set even while disabled, so the callback still runs although nothing was stored.
    pending_ = true;
  }
  ScheduleNotify();
  return delivered;
}

void CEventQueue::ScheduleNotify() {
  {
    std::unique_lock<std::mutex> notifier(notifier_, std::try_to_lock);
    // A running callback is followed by a check of its own.
    if (!notifier.owns_lock()) return;
    // Each post pushes the timer back, but after ten the armed one is left to fire, so a steady
    // stream cannot delay the callback forever.
    if (outstanding_ >= 10) return;
    ++outstanding_;
  }
  std::lock_guard<std::mutex> lock(posting_);
  if (!loop_) return;
  if (scheduled_) loop_->Cancel(scheduled_);
  // A pending timer does not keep the queue alive.
  std::weak_ptr<CEventQueue> weak = weak_from_this();
  scheduled_ = loop_->PerformAfter(GetPipeTimings().notify_delay_ms, [weak] {
    if (const auto self = weak.lock()) self->OnNotifyTimer();
  });
}

void CEventQueue::OnNotifyTimer() {
  bool reschedule = false;
  {
    std::unique_lock<std::mutex> notifier(notifier_, std::try_to_lock);
    if (!notifier.owns_lock()) return;
    outstanding_ = 0;
    const Callback callback = callback_;
    if (callback) {
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Cleared before the callback, so that a post made during it is noticed by the check
        // afterwards.
        pending_ = false;
      }
      callback();
    }
    // Without a callback nobody is told; the next SetCallback looks again.
    reschedule = callback_ != nullptr && ShouldNotify();
  }
  // Done after notifier_ is released, because ScheduleNotify gives up when it is held.
  if (reschedule) ScheduleNotify();
}

bool CEventQueue::ShouldNotify() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return pending_ && (!enabled_ || !queue_.empty());
}

void CEventQueue::SetCallback(Callback callback) {
  callback_ = callback;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The callback's presence decides only until Enable is first called.
    if (!set_explicitly_) enabled_ = callback != nullptr;
  }
  if (ShouldNotify()) ScheduleNotify();
}

void CEventQueue::Enable(bool on) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  set_explicitly_ = true;
  enabled_ = on;
}

size_t CEventQueue::Size() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

IDllEvent::Ptr CEventQueue::Pop() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return nullptr;
  IDllEvent::Ptr event = std::move(queue_.front());
  queue_.pop_front();
  // From here an event with the same name and id can be queued again.
  keys_.erase(Key(*event));
  if (event->GetName() == kConnectionStatus) --connection_status_count_;
  if (dropped_ > 0) {
    CV_LOGGER(0).Info("Event queue drained after an overflow: %llu events were dropped",
                      static_cast<unsigned long long>(dropped_));
    dropped_ = 0;
  }
  return event;
}

std::deque<IDllEvent::Ptr> CEventQueue::Peek() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_;
}

}  // namespace corvane::control
