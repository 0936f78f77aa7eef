/*
 * Checks with real threads that waiting on a ThreadCount ends at the right moment and leaves out a
 * caller that adopted its own entry. Each entry is made before its thread starts, so a wait cannot
 * miss a thread that has yet to run. Semaphores hold threads back while the counts are read.
 */
#include "net/thread_count.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/semaphore.h"

namespace corvane::Net {
namespace {

TEST(ThreadCount, AwaitReturnsOnlyOnceEveryThreadHasLeft) {
  ThreadCount count;
  Core::Semaphore release;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    count.Enter();
    threads.emplace_back([&] {
      release.Wait();
      // Keeps the threads counted for a while after their release, so an Await() that returned
      // early would find finished below 3.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Comes before Leave(), so a count of 0 implies this increment is done.
      ++finished;
      count.Leave();
    });
  }
  EXPECT_EQ(count.Await(0), 3) << "a bound that runs out gives how many still run";
  for (int i = 0; i < 3; ++i) release.Signal();
  EXPECT_EQ(count.Await(20000), 0);
  EXPECT_EQ(finished.load(), 3);
  for (auto& thread : threads) thread.join();
}

TEST(ThreadCount, ACountedThreadDoesNotWaitForItself) {
  ThreadCount count;
  Core::Semaphore release_other;
  count.Enter();
  count.Enter();
  std::thread other([&] {
    release_other.Wait();
    count.Leave();
  });
  int with_other = -1, alone = -1;
  std::thread self([&] {
    count.Adopt();
    // Two entries less the adopted one give 1: the other thread, held until the Signal() below.
    with_other = count.Await(0);
    release_other.Signal();
    alone = count.Await(20000);  // would wait out the bound for itself
    count.Leave();
  });
  self.join();
  other.join();
  EXPECT_EQ(with_other, 1);
  EXPECT_EQ(alone, 0);
  EXPECT_EQ(count.Await(0), 0);
}

TEST(ThreadCount, AdoptionCoversOneCountAndEndsWithLeave) {
  ThreadCount mine, theirs;
  mine.Enter();
  theirs.Enter();
  std::thread thread([&] {
    mine.Adopt();
    // Adopted by one count only: the other still counts it as running.
    EXPECT_EQ(theirs.Await(0), 1);
    mine.Leave();
    EXPECT_EQ(mine.Await(0), 0) << "the thread has left: nothing of it to discount";
    theirs.Leave();
  });
  thread.join();
  EXPECT_EQ(theirs.Await(0), 0);
}

}  // namespace
}  // namespace corvane::Net
