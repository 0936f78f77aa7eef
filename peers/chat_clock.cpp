/*
 * Runs posted and delayed chat operations on a work loop and reads wall time from the system,
 * behind the Clock interface.
 */
#include "peers/chat_clock.h"

#include <ctime>

namespace corvane::chat {

namespace {

class WorkLoopClock : public Clock {
 public:
  explicit WorkLoopClock(Core::WorkLoop::Ptr loop) : loop_(std::move(loop)) {}

  bool Post(Function function) override { return loop_ && loop_->Perform(std::move(function)); }
  uint64_t PostAfter(int64_t delay_ms, Function function) override {
    return loop_ ? loop_->PerformAfter(delay_ms, std::move(function)) : 0;
  }
  // The id is zeroed even without a loop, so cancelling the same variable twice does not reach the
  // loop a second time.
  void Cancel(uint64_t& id) override {
    if (loop_ && id != 0) loop_->Cancel(id);
    id = 0;
  }
  int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }

 private:
  const Core::WorkLoop::Ptr loop_;
};

}  // namespace

Clock::Ptr MakeWorkLoopClock(Core::WorkLoop::Ptr loop) {
  return std::make_shared<WorkLoopClock>(std::move(loop));
}

}  // namespace corvane::chat
