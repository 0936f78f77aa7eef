#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/work_loop.h"

namespace corvane::chat {

// Where the chat manager runs its posted and delayed operations and reads the
// wall clock: the session's work loop and the system clock, or a test's
// manual clock.
class Clock {
 public:
  using Ptr = std::shared_ptr<Clock>;
  using Function = std::function<void()>;

  virtual ~Clock() = default;
  // False when the operation was refused.
  virtual bool Post(Function function) = 0;
  // The operation's id, 0 when refused.
  virtual uint64_t PostAfter(int64_t delay_ms, Function function) = 0;
  // Removes a pending operation; sets `id` to 0.
  virtual void Cancel(uint64_t& id) = 0;
  // Seconds since the epoch.
  virtual int64_t Now() = 0;
};

// The session's work loop and the system clock; a null loop refuses all.
Clock::Ptr MakeWorkLoopClock(Core::WorkLoop::Ptr loop);

}  // namespace corvane::chat
