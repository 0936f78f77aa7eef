/*
 * Checks WorkLoop, a queue of operations run by its own worker threads: order, cancelling,
 * synchronous calls, termination and the races between these. Many tests launch one worker, park
 * it with Gate while they arrange the queue, then release it and look at what ran. Work is
 * accepted only after Launch and before the loop goes inactive in Terminate. Log writers stay
 * registered after a test, so they are static, and the empty-pass hook is shared by all loops, so
 * the test that sets it clears it again.
 */
#include "core/work_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/tools.h"
#include "tests/support/capture_writer.h"

using corvane::Core::Semaphore;
using corvane::Core::WorkLoop;

namespace {

// Records the order in which operations ran.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> order;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can read it while a worker still adds.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return order;
  }
};

// Holds a one-worker loop busy until Release, so that what is posted
// meanwhile is queued together.
struct Gate {
  Semaphore entered, release;
  // Returns once the worker is inside the blocking operation. That operation has then left the
  // queue, and GetQueueSize counts only what is posted later. Release must follow, or the worker
  // never gets free and Terminate cannot finish.
  void Block(WorkLoop& loop) {
    loop.Perform([this] {
      entered.Signal();
      release.Wait();
    });
    entered.Wait();
  }
  void Release() { release.Signal(); }
};

// With one worker this returns after the immediate operations posted earlier have run, because the
// empty one queues behind them. Delayed operations may still be waiting.
void Drain(WorkLoop& loop) { loop.PerformSync([] {}); }

}  // namespace

TEST(WorkLoop, ImmediateBeforeDelayedAndPostingOrderWithin) {
  auto loop = WorkLoop::Create("order");
  loop->Launch(1);
  Trace trace;
  Gate gate;
  gate.Block(*loop);
  loop->PerformAfter(0, [&] { trace.Add("delayed-0"); });
  // Delayed operations run by due time, not by posting order: -50 lies before 0, so this one comes
  // ahead of delayed-0.
  loop->PerformAfter(-50, [&] { trace.Add("delayed-past"); });
  for (int i = 0; i < 3; ++i) loop->Perform([&, i] { trace.Add("now-" + std::to_string(i)); });
  gate.Release();
  loop->PerformAfter(120, [&] { trace.Add("late"); });
  // Due before "late", which was posted earlier with 120. The two operations with the same delay
  // keep their posting order.
  loop->PerformAfter(60, [&] { trace.Add("sooner-a"); });
  loop->PerformAfter(60, [&] { trace.Add("sooner-b"); });
  Semaphore done;
  // The longest delay of all, so the single worker signals only after the others have been traced.
  loop->PerformAfter(200, [&] { done.Signal(); });
  done.Wait();
  loop->Terminate(false);
  EXPECT_EQ(trace.Get(),
            (std::vector<std::string>{"now-0", "now-1", "now-2", "delayed-past", "delayed-0",
                                      "sooner-a", "sooner-b", "late"}));
}

TEST(WorkLoop, CancelZeroesTheIdAndRemovesTheOperation) {
  auto loop = WorkLoop::Create("cancel");
  uint64_t never = 5;
  loop->Cancel(never);  // inactive loop: untouched
  EXPECT_EQ(never, 5u);
  // Before Launch nothing is accepted; an id of 0 and a false result are the two forms of refusal.
  EXPECT_EQ(loop->PerformAfter(10, [] {}), 0u);
  EXPECT_FALSE(loop->Perform([] {}));

  loop->Launch(1);
  std::atomic<bool> ran{false};
  uint64_t id = loop->PerformAfter(50, [&] { ran = true; });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(loop->GetQueueSize(), 1u);
  loop->Cancel(id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(loop->GetQueueSize(), 0u);

  uint64_t zero = 0;
  loop->Cancel(zero);
  EXPECT_EQ(zero, 0u);

  uint64_t done_id = loop->PerformAfter(0, [] {});
  Drain(*loop);
  loop->Cancel(done_id);  // already ran: nothing removed, id still zeroed
  EXPECT_EQ(done_id, 0u);

  // Waits past the 50 ms at which the cancelled operation was due, so it would have run by now had
  // it stayed queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  Drain(*loop);
  EXPECT_FALSE(ran);
  loop->Terminate(false);
}

TEST(WorkLoop, DroppedFunctionMayPostToItsLoop) {
  auto loop = WorkLoop::Create("drop");
  loop->Launch(1);
  // Posts to the loop from its destructor, which runs wherever the last reference goes away. If
  // the loop destroyed a cancelled operation while holding its own lock, this Perform would wait
  // for that same lock.
  struct PostsOnDestroy {
    WorkLoop* loop;
    std::shared_ptr<std::atomic<int>> posted;
    ~PostsOnDestroy() {
      if (loop && loop->Perform([] {})) ++*posted;
    }
  };
  auto posted = std::make_shared<std::atomic<int>>(0);
  auto guard = std::make_shared<PostsOnDestroy>();
  // A raw pointer, since a shared one would make the loop own an operation that in turn owns the
  // loop.
  guard->loop = loop.get();
  guard->posted = posted;
  uint64_t id = loop->PerformAfter(10'000, [guard] {});
  // From here the queued lambda holds the only reference, so it is Cancel that triggers the
  // destructor.
  guard.reset();
  loop->Cancel(id);  // destroying the operation posts without deadlocking
  EXPECT_EQ(*posted, 1);
  loop->Terminate(false);
}

// One thing that can happen to a queued PerformSync. The act is carried out while the worker is
// held, and expected stands both for the call's result and for whether its function ran.
struct SyncCase {
  const char* name;
  bool expected;
  void (*act)(WorkLoop&);
  bool (*acted)(WorkLoop&);  // the act has taken effect; the worker may go on
  friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
};

class PerformSyncOutcome : public ::testing::TestWithParam<SyncCase> {};

TEST_P(PerformSyncOutcome, TrueWhenRunFalseWhenDropped) {
  auto loop = WorkLoop::Create("sync");
  loop->Launch(1);
  Gate gate;
  gate.Block(*loop);
  std::atomic<bool> ran{false};
  // PerformSync blocks until its function has run or been dropped, so it needs a thread of its
  // own. The loop below waits until the call is queued, so that act finds it there.
  auto result = std::async(std::launch::async, [&] {
    return loop->PerformSync([&] { ran = true; });
  });
  while (loop->GetQueueSize() == 0) std::this_thread::yield();
  // Terminate waits for the worker, which is still held at the gate. Called on this thread, it
  // would keep Release from ever being reached.
  std::thread actor([&] { GetParam().act(*loop); });
  while (!GetParam().acted(*loop)) std::this_thread::yield();
  gate.Release();
  EXPECT_EQ(result.get(), GetParam().expected);
  EXPECT_EQ(ran.load(), GetParam().expected);
  actor.join();
  loop->Terminate(true);
}

// Terminate(false) treats the two kinds of call differently: a queued PerformSync is dropped and
// returns false, while operations queued by Perform still run, as
// TerminateDrainsWhatIsDueAndLogsTheRest shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerformSyncOutcome,
    ::testing::Values(
        SyncCase{"Run", true, [](WorkLoop&) {}, [](WorkLoop&) { return true; }},
        SyncCase{"CancelAll", false, [](WorkLoop& l) { l.CancelAll(); },
                 [](WorkLoop& l) { return l.GetQueueSize() == 0; }},
        SyncCase{"TerminateCancelling", false, [](WorkLoop& l) { l.Terminate(true); },
                 [](WorkLoop& l) { return !l.IsActive(); }},
        // Not yet taken by a worker when the loop goes inactive: released.
        SyncCase{"TerminateDraining", false, [](WorkLoop& l) { l.Terminate(false); },
                 [](WorkLoop& l) { return !l.IsActive(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkLoop, PerformSyncOnInactiveLoopAndOnItsOwnWorker) {
  auto loop = WorkLoop::Create("self");
  EXPECT_FALSE(loop->PerformSync([] {}));
  loop->Launch(1);
  // A plain bool is enough, because the outer PerformSync returns only after the function that
  // writes it has finished.
  bool inner = false;
  EXPECT_TRUE(loop->PerformSync([&] {
    EXPECT_TRUE(loop->OnThread());
    inner = loop->PerformSync([] {});  // runs inline instead of waiting for itself
  }));
  EXPECT_TRUE(inner);
  EXPECT_FALSE(loop->OnThread());
  loop->Terminate(false);
}

TEST(WorkLoop, TerminateDrainsWhatIsDueAndLogsTheRest) {
  static corvane::testing::CaptureWriter capture;  // writers are never unregistered
  corvane::Core::Logging::AddWriter(&capture, 0);
  corvane::Core::Logging::SetLevel(4, 0);

  auto loop = WorkLoop::Create("drain");
  loop->Launch(1);
  Gate gate;
  gate.Block(*loop);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) loop->Perform([&] { ++ran; });
  // Not due for 10 seconds, so it is still queued when the loop ends. Running it by mistake would
  // show as 103 instead of 3.
  loop->PerformAfter(10'000, [&] { ran += 100; });
  // Terminate makes the loop inactive before it waits for the worker. That lets the test see a new
  // Perform refused while the three accepted ones are still queued behind the gate.
  std::thread stopper([&] { loop->Terminate(false); });
  while (loop->IsActive()) std::this_thread::yield();
  EXPECT_FALSE(loop->Perform([] {}));
  gate.Release();
  stopper.join();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(loop->GetQueueSize(), 0u);
  EXPECT_TRUE(capture.Contains("4|Core::WorkLoop::Worker|There are 1 delayed operations were canceled."));
  EXPECT_TRUE(capture.Contains("4|Core::WorkLoop::Worker|We're terminated. There are"));
}

TEST(WorkLoop, TerminateCancellingRunsNothingQueued) {
  static corvane::testing::CaptureWriter capture;  // writers are never unregistered
  corvane::Core::Logging::AddWriter(&capture, 0);
  corvane::Core::Logging::SetLevel(4, 0);

  auto loop = WorkLoop::Create("cancelall");
  loop->Launch(1);
  Gate gate;
  gate.Block(*loop);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) loop->Perform([&] { ++ran; });
  // Terminate(true) empties the queue and then waits for the worker. Opening the gate only when
  // the queue is empty keeps the worker from taking one of the four first.
  std::thread releaser([&] {
    while (loop->GetQueueSize() != 0) std::this_thread::yield();
    gate.Release();
  });
  loop->Terminate(true);
  releaser.join();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(capture.Contains(
      "4|Core::WorkLoop::Terminate|There are 4 operations were canceled just before terminating."));
}

TEST(WorkLoop, IterationCounterWrapsSkippingZero) {
  // A thread that is not a worker reads 0. The workers' count skips that value when it wraps: the
  // 255th operation reads 255, the 256th reads 1.
  EXPECT_EQ(WorkLoop::GetCurrentWorkLoopIteration(), 0);
  auto loop = WorkLoop::Create("iter");
  loop->Launch(1);
  // Needs no lock: the single worker appends, and Terminate has ended it before the values are
  // read.
  std::vector<int> seen;
  for (int i = 0; i < 257; ++i)
    loop->Perform([&] { seen.push_back(WorkLoop::GetCurrentWorkLoopIteration()); });
  Drain(*loop);
  loop->Terminate(false);
  ASSERT_EQ(seen.size(), 257u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[254], 255);
  EXPECT_EQ(seen[255], 1);
  EXPECT_EQ(seen[256], 2);
}

TEST(WorkLoop, WorkersTakeTheLoopNameAndRunConcurrently) {
  auto loop = WorkLoop::Create("probe:five");
  loop->Launch(5);
  Semaphore arrived, go;
  std::atomic<int> named{0};
  for (int i = 0; i < 5; ++i)
    loop->Perform([&] {
      if (std::string(corvane::Core::Tools::GetThreadName()) == "probe:five") ++named;
      arrived.Signal();
      go.Wait();  // all five must be inside at once to get past here
    });
  // With fewer than five workers the fifth arrival would never come and the test would hang here,
  // as each operation holds its worker until go is signalled.
  for (int i = 0; i < 5; ++i) arrived.Wait();
  for (int i = 0; i < 5; ++i) go.Signal();
  loop->Terminate(false);
  EXPECT_EQ(named, 5);
}

TEST(WorkLoop, LoopOutlivesItsLastOutsideReference) {
  Semaphore done;
  {
    auto loop = WorkLoop::Create("self-ending");
    loop->Launch(2);
    // Capturing the shared pointer would let the queued operation keep the loop alive and hide
    // what is being tested.
    WorkLoop* raw = loop.get();
    loop->PerformAfter(20, [raw, &done] {
      raw->Terminate(false);  // from a worker: returns at once
      done.Signal();
    });
  }  // our reference is gone; the workers keep the loop alive
  done.Wait();
}

TEST(WorkLoop, OperationIdsAreUniqueAcrossLoops) {
  auto a = WorkLoop::Create("a");
  auto b = WorkLoop::Create("b");
  a->Launch(1);
  b->Launch(1);
  std::set<uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.insert(a->PerformAfter(1000, [] {}));
    ids.insert(b->PerformAfter(1000, [] {}));
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.count(0), 0u);
  // Counts only the hundred operations of a; those of b stay queued until its own Terminate.
  EXPECT_EQ(a->CancelAll(), 100u);
  a->Terminate(true);
  b->Terminate(true);
}

namespace {

// Holds the worker right after a pass found nothing due, the moment at which
// it decides between sleeping and stopping.
struct EmptyPassHold {
  static inline std::atomic<bool> armed{false};
  static inline Semaphore* reached = nullptr;
  static inline Semaphore* go = nullptr;
  static void Hook() {
    // The exchange disarms the hook as it tests it, so one arming holds one pass and later empty
    // passes go straight through.
    if (!armed.exchange(false)) return;
    reached->Signal();
    go->Wait();
  }
};

}  // namespace

TEST(WorkLoop, WhatTheLoopAcceptedRunsOrIsReportedCancelledWhenTerminateRacesTheWorker) {
  Semaphore reached, go;
  // Both pointers are set before the hook is installed, because an armed hook uses them without
  // checking.
  EmptyPassHold::reached = &reached;
  EmptyPassHold::go = &go;
  WorkLoop::SetEmptyPassHook(&EmptyPassHold::Hook);
  int lost = 0, sync_mismatch = 0;
  for (int round = 0; round < 1000; ++round) {
    auto loop = WorkLoop::Create("race");
    loop->Launch(1);
    // Arming from inside an operation makes the next empty pass of this worker the one that is
    // held.
    loop->Perform([] { EmptyPassHold::armed = true; });
    reached.Wait();  // the worker has looked at an empty queue
    std::atomic<bool> ran{false}, ran_sync{false};
    ASSERT_TRUE(loop->Perform([&] { ran = true; }));
    auto sync = std::async(std::launch::async,
                           [&] { return loop->PerformSync([&] { ran_sync = true; }); });
    while (loop->GetQueueSize() < 2) std::this_thread::yield();
    std::thread stopper([&] { loop->Terminate(false); });
    while (loop->IsActive()) std::this_thread::yield();
    // The worker's last look found an empty queue, but by now two operations have been accepted
    // and the loop is inactive. Stopping on that old look would lose them both.
    go.Signal();
    stopper.join();
    const bool outcome = sync.get();
    // The plain operation must have run. The synchronous one may run or be dropped, as long as its
    // result says which.
    if (!ran) ++lost;
    if (outcome != ran_sync.load()) ++sync_mismatch;
  }
  // Cleared before the semaphores go out of scope, since loops in later tests would call the hook
  // too.
  WorkLoop::SetEmptyPassHook(nullptr);
  EXPECT_EQ(lost, 0) << "accepted operations dropped unrun";
  EXPECT_EQ(sync_mismatch, 0) << "synchronous outcomes that disagree with what ran";
}

TEST(WorkLoop, WorkerTerminatingItsLoopReleasesAThreadWaitingInPerformSync) {
  auto loop = WorkLoop::Create("self-join");
  loop->Launch(1);
  Semaphore entered;
  std::promise<bool> outcome;
  std::thread waiter;
  std::promise<bool> joined;
  // The operation joins a thread whose PerformSync is queued behind that very operation, so the
  // only worker can never reach it. Terminate has to release the call with false, or the join
  // never returns.
  loop->Perform([&] {
    waiter = std::thread([&] {
      entered.Signal();
      outcome.set_value(loop->PerformSync([] {}));
    });
    entered.Wait();
    while (loop->GetQueueSize() == 0) std::this_thread::yield();
    loop->Terminate(false);  // from the worker: must not leave `waiter` stuck
    waiter.join();
    joined.set_value(true);
  });
  auto done = joined.get_future();
  // The time limit lets a deadlock show up as a failed assertion with a message instead of a wait
  // without end.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the worker's join waits on a PerformSync that its own loop can never serve";
  EXPECT_FALSE(outcome.get_future().get());
  loop->Terminate(false);
}
