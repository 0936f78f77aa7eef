#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using corvane::Core::Semaphore;

TEST(Semaphore, SignalsAreCountedAndTakenOneByOne) {
  Semaphore s;
  for (int i = 0; i < 3; ++i) s.Signal();
  for (int expected = 3; expected > 0; --expected) {
    EXPECT_EQ(s.GetCount(), expected);
    s.Wait();
  }
  EXPECT_EQ(s.GetCount(), 0);
}

TEST(Semaphore, TimedWait) {
  Semaphore s;
  EXPECT_FALSE(s.Wait(0));
  EXPECT_FALSE(s.Wait(-5));
  s.Signal();
  EXPECT_TRUE(s.Wait(0));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Wait(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Semaphore, SignalFromAnotherThreadWakesTheWaiter) {
  Semaphore s;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.Signal();
  });
  EXPECT_TRUE(s.Wait(60'000));
  signaller.join();
  EXPECT_EQ(s.GetCount(), 0);
}

// A waiter may destroy the semaphore as soon as its wait returns, while the
// thread that signalled it is still inside Signal (a synchronous call's
// completion on the stack of its caller): Signal must not touch it after
// the count went up.
TEST(Semaphore, AWokenWaiterMayDestroyItAtOnce) {
  for (int round = 0; round < 2000; ++round) {
    auto* s = new Semaphore;
    std::thread waiter([s] {
      s->Wait();
      delete s;
    });
    s->Signal();
    waiter.join();
  }
}
