#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::Core {

// A named queue of operations served by the loop's own worker threads (or, for
// the static "main" loop, by the thread that calls RunMain). Immediate
// operations run in posting order before any delayed one; delayed operations
// run by due time (steady clock), equal due times in posting order.
class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
 public:
  using Ptr = std::shared_ptr<WorkLoop>;
  using Function = std::function<void()>;

  static Ptr Create(const char* name);
  ~WorkLoop();
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Starts `threads` workers (at least 1) unless the loop is already active;
  // returns once a worker has found nothing due.
  void Launch(int threads);
  bool IsActive() const;
  size_t GetQueueSize() const;
  // True on a thread started by this loop's Launch.
  bool OnThread() const;
  const std::string& GetName() const;

  // False when the loop refuses the operation (inactive); it is dropped unrun.
  bool Perform(Function function);
  // Runs the operation on the loop and waits: true when it ran, false when it
  // was refused or dropped (Cancel, CancelAll, Terminate). A loop going
  // inactive drops it unless a worker has already taken it.
  bool PerformSync(Function function);
  // Returns the operation's id for Cancel, 0 when refused.
  uint64_t PerformAfter(int64_t delay_ms, Function function);
  // Removes the operation if still queued; zeroes the caller's id unless the
  // loop is inactive or the id is already 0.
  void Cancel(uint64_t& id);
  // Drops every queued operation; returns how many.
  size_t CancelAll();
  // Stops the loop: new operations are refused, what was accepted and is due
  // still runs (synchronous ones not yet taken are dropped and their callers
  // released), the workers end at the first moment nothing is due and the
  // rest is dropped. Joins the workers unless called on one of them, or
  // unless `join` is false (for a caller whose own thread the workers may be
  // waiting on).
  void Terminate(bool cancel_first, bool join = true);

  static Ptr GetMain();
  static int RunMain();
  static void StopMain(int code);
  // 0 off a worker; else the served loop's iteration (1..255 once it has run).
  static unsigned char GetCurrentWorkLoopIteration();
  // Tests only: called by a worker each time a pass finds nothing due, before
  // it decides between sleeping and stopping; nullptr removes it.
  static void SetEmptyPassHook(void (*hook)());

 private:
  struct Data;
  explicit WorkLoop(const char* name);
  void Worker();

  std::unique_ptr<Data> data_;
};

}  // namespace corvane::Core
