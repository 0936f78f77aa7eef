/*
 * Checks a fixed-size block allocator that keeps a front list of free blocks for a thread and a
 * shared list behind it. Each test instantiates the pool with its own tag, which gives it separate
 * counts. Blocks move from the shared list to a thread's front in batches, and return when the
 * front is too full or the thread ends. The tests follow that path by comparing frontCount, read
 * on the thread concerned, with sharedCount, read after it has been joined or while it is parked.
 */
#include "usb/engine/core/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/usb/engine/core/parked_thread.h"

namespace {

// Each test names its own pool, so counts start from nothing.
template <int N>
struct Tag {};

template <typename F>
void onThread(F body) {
  std::thread t(body);
  t.join();
}

}  // namespace

TEST(BlockPool, BlocksAreDistinctAlignedAndWholeUnderManyThreads) {
  using Pool = tilo::BlockPool<Tag<1>, 40>;
  static_assert(Pool::kBlockSize >= 40 && Pool::kBlockSize % alignof(std::max_align_t) == 0);
  std::mutex m;
  std::set<void*> live;
  bool clash = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < 20000; ++i) {
        void* p = Pool::allocate();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        // Fills the whole requested size with the thread's number, so that a block shared with
        // another thread would show foreign bytes in the later count.
        std::memset(p, t, 40);
        mine.push_back(p);
        // The limit differs by thread, 11 blocks for thread 0 and 161 for thread 5, so give-backs
        // of different sizes interleave.
        if (mine.size() > static_cast<std::size_t>(10 + 30 * t)) {
          {
            std::lock_guard<std::mutex> lock(m);
            for (void* q : mine) {
              const auto* bytes = static_cast<const unsigned char*>(q);
              if (std::count(bytes, bytes + 40, static_cast<unsigned char>(t)) != 40) clash = true;
              if (!live.insert(q).second) clash = true;
            }
            // The addresses must leave the set before the blocks are freed: once freed, another
            // thread may rightly get the same address and insert it.
            for (void* q : mine) live.erase(q);
          }
          for (void* q : mine) Pool::deallocate(q);
          mine.clear();
        }
      }
      for (void* q : mine) Pool::deallocate(q);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash) << "a block was handed out twice at once";
}

TEST(BlockPool, AThreadsFreeBlocksGoBackWhenItEnds) {
  using Pool = tilo::BlockPool<Tag<2>, 24>;
  std::vector<void*> blocks;
  onThread([&] {
    for (int i = 0; i < 10; ++i) blocks.push_back(Pool::allocate());
    for (void* p : blocks) Pool::deallocate(p);
    // Ten allocations drew a batch of 32, so the 22 unused blocks and the ten freed ones are
    // counted together.
    EXPECT_EQ(Pool::frontCount(), 32u) << "its own: the ten and the rest of the batch it took";
  });
  EXPECT_EQ(Pool::sharedCount(), 32u) << "the first chunk whole again";
  // The main thread gets the same blocks back.
  std::vector<void*> again;
  // Taking 32 drains the shared list, so the ten recorded addresses must be among them, in
  // whatever order they come.
  for (int i = 0; i < 32; ++i) again.push_back(Pool::allocate());
  for (void* p : blocks) EXPECT_NE(std::find(again.begin(), again.end(), p), again.end());
  for (void* p : again) Pool::deallocate(p);
}

TEST(BlockPool, BlocksFreedOnAnotherThreadJoinItsFrontWithinTheBound) {
  using Pool = tilo::BlockPool<Tag<3>, 64>;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(Pool::allocate());
  // Read after the 200 allocations, so it counts what their batches left over and the later sums
  // can be exact.
  const std::size_t sharedBefore = Pool::sharedCount();
  corvane::testing::WhileParked(
      [&] {
        for (void* p : blocks) Pool::deallocate(p);
        EXPECT_LE(Pool::frontCount(), Pool::kFrontBlocks);
        EXPECT_GE(Pool::frontCount(), Pool::kFrontBlocks / 2);
      },
      [&] {
        // At most kFrontBlocks of the 200 may still sit with the parked thread, hence the lower
        // bound.
        EXPECT_GE(Pool::sharedCount(), sharedBefore + 200 - Pool::kFrontBlocks)
            << "the surplus went to the shared list while the thread runs";
      });
  EXPECT_EQ(Pool::sharedCount(), sharedBefore + 200) << "and the rest when it ended";
}
