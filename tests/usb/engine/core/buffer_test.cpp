/*
 * Checks a reference-counted byte buffer whose vectors return to a process-wide cache when the
 * last buffer sharing them goes away. A released vector first joins a small list owned by the
 * releasing thread; the surplus, and whatever is left when the thread ends, goes to a shared cache
 * that other threads draw from. The tests take buffers, release them by closing a scope, and then
 * compare cache counts and storage addresses to see what was reused. They also cover the buffer's
 * own operations, such as zero fill, dropped headers and moved storage, and the packet header
 * placed in front of a body.
 */
#include "usb/engine/core/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/engine/core/parked_thread.h"
#include "usb/engine/core/packet.h"

namespace {

// The cache is process-wide: each test starts from an empty one.
struct BufferCache : ::testing::Test {
  void SetUp() override { tilo::trim_buffer_cache(0); }

};

}  // namespace

TEST_F(BufferCache, ReleasedVectorsAreReusedWithTheirStorage) {
  unsigned allocations0, reuses0, max0;
  // The counters run on for the whole process, so the test records them first and compares
  // differences.
  tilo::buffer_cache_stat(allocations0, reuses0, max0);
  const char* storage;
  {
    tilo::buffer b = tilo::alloc_buffer_data();
    b.resize(4096);
    storage = b.data();
    tilo::buffer copy = b;  // copies share the vector
    EXPECT_TRUE(copy.shares(b));
    // Still nothing cached with two buffers on one vector: the vector goes back when the last of
    // them is destroyed.
    EXPECT_EQ(tilo::buffer_cache_size(), 0u);
  }
  EXPECT_EQ(tilo::buffer_cache_size(), 1u);
  tilo::buffer again = tilo::alloc_buffer_data();
  EXPECT_EQ(again.size(), 0u) << "comes back empty";
  EXPECT_GE(again.vector().capacity(), 4096u) << "storage kept";
  again.resize(10);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(tilo::buffer_cache_size(), 0u);

  unsigned allocations, reuses, maxCached;
  tilo::buffer_cache_stat(allocations, reuses, maxCached);
  // Both calls count as allocations, including the one served from the cache, which is counted as
  // a reuse as well.
  EXPECT_EQ(allocations - allocations0, 2u);
  EXPECT_EQ(reuses - reuses0, 1u);
}

TEST_F(BufferCache, HoldsAtMost512Vectors) {
  {
    std::vector<tilo::buffer> held;
    // The buffers must be held at the same time; released one by one, the same vector would be
    // reused and the cache would never fill.
    for (unsigned i = 0; i < 513; ++i) held.push_back(tilo::alloc_buffer_data());
  }
  EXPECT_EQ(tilo::buffer_cache_size(), 512u) << "the 513th vector is freed at once";
  unsigned allocations, reuses, maxCached;
  tilo::buffer_cache_stat(allocations, reuses, maxCached);
  EXPECT_EQ(maxCached, 512u);
}

// What is left is the smaller of eight and one less than before, and zero stays zero: 5 gives 4, 9
// gives 8, 100 gives 8.
TEST_F(BufferCache, ShrinkKeepsEightAndAlwaysTakesOne) {
  const struct {
    unsigned cached;
    unsigned left;
  } cases[] = {{0, 0}, {5, 4}, {8, 7}, {9, 8}, {100, 8}};
  for (const auto& c : cases) {
    // Clears what the previous case left behind, which would otherwise be added to this case's
    // count.
    tilo::trim_buffer_cache(0);
    {
      std::vector<tilo::buffer> held;
      for (unsigned i = 0; i < c.cached; ++i) held.push_back(tilo::alloc_buffer_data());
    }
    ASSERT_EQ(tilo::buffer_cache_size(), c.cached);
    tilo::shrink_buffer_cache();
    EXPECT_EQ(tilo::buffer_cache_size(), c.left) << c.cached;
  }
}

TEST_F(BufferCache, ManyThreadsTakeAndGiveBack) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::vector<tilo::buffer> held;
      for (unsigned i = 0; i < 20000; ++i) {
        tilo::buffer b = tilo::alloc_buffer_data();
        // Vectors come back from other rounds with old contents, so an emptied size must be
        // visible on each one handed out.
        ASSERT_TRUE(b.empty());
        b.assign(&i, sizeof i);
        held.push_back(b);
        // Thread 0 releases 17 buffers at a time and thread 7 releases 129, so both small and
        // large returns run against each other.
        if (held.size() > (t + 1) * 16) held.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(tilo::buffer_cache_size(), 512u);
  // Every cached vector comes back exactly once.
  std::vector<tilo::buffer> all;
  // Read once before the loop, because each allocation below lowers the count.
  const unsigned cached = tilo::buffer_cache_size();
  for (unsigned i = 0; i < cached; ++i) all.push_back(tilo::alloc_buffer_data());
  EXPECT_EQ(tilo::buffer_cache_size(), 0u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].resize(1);
    all[i].data()[0] = 1;
  }
}

TEST(Buffer, AssignAndFill) {
  tilo::buffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
  b.assign("abcdef", 6);
  // A null source means zero bytes: the six letters are replaced by ten zeros, not extended by
  // them.
  b.assign(nullptr, 10);
  EXPECT_EQ(std::vector<char>(b.data(), b.data() + b.size()), std::vector<char>(10, 0));
  b.assign("xyz", 3);
  b.append("12", 2);
  EXPECT_EQ(std::string(b.data(), b.size()), "xyz12");
  // The source lies inside the buffer being overwritten. From "xyz12", offset 2 and length 3 must
  // give "z12", so the bytes may not be cleared or freed before they are copied.
  b.assign(b.data() + 2, 3);
  EXPECT_EQ(std::string(b.data(), b.size()), "z12") << "a part of its own bytes";
  b.fillZero();
  EXPECT_EQ(std::string(b.data(), b.size()), std::string(3, '\0'));
}

TEST(EnginePacket, BuildAndRecognise) {
  tilo::buffer body = tilo::alloc_buffer_data();
  body.assign("desc", 4);
  const tilo::buffer packet = tilo::make_network_packet(tilo::kDeviceDescription, body);
  // An 8-byte header, type then body length, each four bytes with the lowest first, followed by
  // the body. The explicit 12 is needed because the literal contains zero bytes.
  EXPECT_EQ(std::string(packet.data(), packet.size()), std::string("\x04\0\0\0\x04\0\0\0desc", 12));
  const auto header = tilo::is_network_packet(packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->packetType(), 4u);
  EXPECT_EQ(header->length, 4u);

  // Fewer than 8 bytes cannot hold a header, and a header that announces more bytes than follow is
  // refused. In the last case, adding 8 to 0xFFFFFFFF in 32 bits would wrap to 7, and a 9-byte
  // packet would seem long enough, so the length check must not overflow.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {std::string(7, '\0'), false},
      {std::string(8, '\0'), true},
      {std::string("\0\0\0\0\x01\0\0\0", 8), false},    // says one byte follows
      {std::string("\0\0\0\0\x01\0\0\0x", 9), true},
      {std::string("\0\0\0\0\xFF\xFF\xFF\xFFx", 9), false},
  };
  for (const auto& c : cases) {
    tilo::buffer b = tilo::alloc_buffer_data();
    b.assign(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(tilo::is_network_packet(b).has_value(), c.valid) << c.bytes.size();
  }
}

TEST(EnginePacket, CompressionKindFromFlags) {
  EXPECT_EQ(tilo::hasCompression(0), tilo::kComprNone);
  EXPECT_EQ(tilo::hasCompression(2), tilo::kComprZlib);
  EXPECT_EQ(tilo::hasCompression(4), tilo::kComprLz4);
  // With both bits set LZ4 wins over zlib. 0xFFF9 below has every other bit of the low sixteen
  // set, which must not count as compression.
  EXPECT_EQ(tilo::hasCompression(6), tilo::kComprLz4);
  EXPECT_EQ(tilo::hasCompression(0xFFF9), tilo::kComprNone);
}

// The first request could fit in either cached vector and must get the small one, which leaves the
// 1 MiB storage for the 700 KiB request. The third finds the cache empty and gets new storage with
// enough room.
TEST_F(BufferCache, ASizedRequestTakesAVectorOfItsClassOnly) {
  const char* small;
  const char* large;
  {
    tilo::buffer a = tilo::alloc_buffer_data(100);
    a.resize(100);
    small = a.data();
    tilo::buffer b = tilo::alloc_buffer_data(1 << 20);
    b.resize(1 << 20);
    large = b.data();
  }
  ASSERT_EQ(tilo::buffer_cache_size(), 2u);
  tilo::buffer first = tilo::alloc_buffer_data(64);
  first.resize(64);
  EXPECT_EQ(first.data(), small) << "the small vector, not the 1 MiB one";
  tilo::buffer second = tilo::alloc_buffer_data(700 * 1024);
  second.resize(700 * 1024);
  EXPECT_EQ(second.data(), large);
  tilo::buffer third = tilo::alloc_buffer_data(64);
  EXPECT_EQ(tilo::buffer_cache_size(), 0u);
  EXPECT_GE(third.vector().capacity(), 64u);
}

TEST_F(BufferCache, GrowingTakesCachedStorageAndKeepsSharingAndBytes) {
  const char* big;
  {
    tilo::buffer b = tilo::alloc_buffer_data(64 * 1024);
    b.resize(64 * 1024);
    big = b.data();
  }
  tilo::buffer a = tilo::alloc_buffer_data(16);
  a.assign("0123456789", 10);
  const tilo::buffer copy = a;
  // Growth swaps the storage inside the shared vector instead of giving this buffer a new one,
  // which is why the copy sees the new size and address too.
  a.resize(40000);
  EXPECT_EQ(a.data(), big) << "grown into the cached vector of its class";
  EXPECT_TRUE(copy.shares(a));
  EXPECT_EQ(copy.size(), 40000u) << "copies see the same vector";
  EXPECT_EQ(std::string(copy.data(), 10), "0123456789");
  // The ten old bytes are followed by 40000 - 10 = 39990 zeros, although the storage came from the
  // cache.
  EXPECT_EQ(std::vector<char>(a.data() + 10, a.data() + a.size()), std::vector<char>(39990, 0));
  EXPECT_EQ(tilo::buffer_cache_size(), 1u) << "the small storage went back";
}

TEST_F(BufferCache, GrowingKeepsTheRoomOfASmallDroppedHeader) {
  tilo::buffer b = tilo::alloc_buffer_data(256);
  b.resize_for_overwrite(200);
  // Each byte holds its own index, so a shift during the later move would show at once.
  for (int i = 0; i < 200; ++i) b.data()[i] = static_cast<char>(i);
  // Drops 104 of the 200 bytes, which leaves 96 and a headroom of 104. Asking for 105 back must
  // fail and change nothing.
  b.drop_front(104);
  EXPECT_FALSE(b.restore_front(105));
  // The growth needs other storage, and the dropped 104 bytes must keep their place in front of
  // the data. Restoring them later gives 100000 + 104 = 100104 bytes.
  b.resize(100000);
  ASSERT_EQ(b.headroom(), 104u) << "the header's room moved with the bytes";
  for (int i = 0; i < 96; ++i) ASSERT_EQ(b.data()[i], static_cast<char>(104 + i)) << i;
  EXPECT_EQ(b.data()[96], 0) << "grown bytes are zero";
  const char* first = b.data();
  ASSERT_TRUE(b.restore_front(104));
  EXPECT_EQ(b.data(), first - 104);
  EXPECT_EQ(b.size(), 100104u);

  // A large head is given up when the buffer grows: its bytes move to the front.
  tilo::buffer big = tilo::alloc_buffer_data(6000);
  big.assign(nullptr, 6000);
  // Marks the byte that becomes the first one after 5000 are dropped, so the move to the front can
  // be seen.
  big.data()[5000] = 'x';
  big.drop_front(5000);
  big.resize(20000);
  EXPECT_EQ(big.headroom(), 0u);
  EXPECT_EQ(big.data()[0], 'x');
  EXPECT_EQ(big.size(), 20000u);
}

TEST_F(BufferCache, NewBytesAreZeroOnlyWhereTheCallerDoesNotOverwrite) {
  tilo::buffer b = tilo::alloc_buffer_data(64);
  b.assign("abcdef", 6);
  // Shrinking leaves "bcdef" in the storage; growing to 4 must show zeros at positions 1 to 3, not
  // the old letters.
  b.resize(1);
  b.resize(4);
  EXPECT_EQ(std::string(b.data(), b.size()), std::string("a\0\0\0", 4))
      << "storage that held bytes before reads as zero after resize";
  // Bytes added this way have no promised value, so the checks cover just the size and the byte
  // that was kept.
  b.resize_for_overwrite(6);
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b.data()[0], 'a');
}

TEST_F(BufferCache, KeepsAtMost128MiBOfStorage) {
  // Reserved, never touched: no page is actually used.
  {
    std::vector<tilo::buffer> held;
    // Two of these make 120 MiB and fit; a third would bring 180 MiB, past the ceiling, although
    // the slot count is far from its limit.
    for (int i = 0; i < 3; ++i) held.push_back(tilo::alloc_buffer_data(60u << 20));
  }
  EXPECT_EQ(tilo::buffer_cache_size(), 2u);
  unsigned allocations, reuses, maxCached;
  tilo::buffer_cache_stat(allocations, reuses, maxCached);
  // A lower bound, since this is a high-water mark for the process and an earlier test may have
  // raised it.
  EXPECT_GE(maxCached, 2u);
}

TEST_F(BufferCache, TakingStorageMovesTheBytesAndLeavesTheSizeBehind) {
  tilo::buffer b = tilo::alloc_buffer_data(4096 + 300);
  b.resize_for_overwrite(4096 + 300);
  b.drop_front(300);
  std::memset(b.data(), 'd', 4096);
  // Shares the vector before the take, to show that the storage leaves while the sharing stays.
  const tilo::buffer copy = b;
  const char* at = b.data();

  // The taken buffer has the old storage to itself, including the 300 dropped bytes. The source
  // keeps its size of 4096 on other storage with no headroom; what those bytes hold is not
  // checked, so a caller has to write them.
  tilo::buffer taken = b.take_storage();
  EXPECT_EQ(taken.data(), at) << "the storage itself moved, not its bytes";
  EXPECT_EQ(taken.use_count(), 1);
  EXPECT_EQ(taken.headroom(), 300u);
  EXPECT_EQ(std::string(taken.data(), taken.size()), std::string(4096, 'd'));
  ASSERT_TRUE(taken.restore_front(300));

  EXPECT_TRUE(copy.shares(b)) << "copies keep sharing the buffer";
  EXPECT_EQ(copy.size(), 4096u);
  EXPECT_EQ(copy.headroom(), 0u);
  EXPECT_NE(copy.data(), at);
  EXPECT_EQ(b.use_count(), 2);

  // Taking from a buffer without a vector and from one with an empty vector must both give an
  // empty buffer.
  tilo::buffer none;
  EXPECT_TRUE(none.take_storage().empty());
  tilo::buffer empty = tilo::alloc_buffer_data();
  EXPECT_TRUE(empty.take_storage().empty());
  EXPECT_TRUE(empty.empty());
}

namespace {

// Runs `body` on a thread of its own and waits for the thread to end.
template <typename F>
void onThread(F body) {
  std::thread t(body);
  t.join();
}


// Reads the address from the underlying vector because the buffers may be empty, with reserved
// room alone. The pointers serve for comparison and are not followed, as they outlive the buffers.
std::vector<const char*> storageOf(std::vector<tilo::buffer>& buffers) {
  std::vector<const char*> out;
  for (auto& b : buffers) out.push_back(b.vector().data());
  return out;
}

}  // namespace

TEST_F(BufferCache, AThreadsOwnVectorsGoBackWhenItEnds) {
  std::vector<const char*> storage;
  onThread([&] {
    std::vector<tilo::buffer> held;
    for (int i = 0; i < 5; ++i) held.push_back(tilo::alloc_buffer_data(200));
    // Must be recorded before the scope ends and the buffers are released.
    storage = storageOf(held);
    // Released here: they stay with this thread until it ends.
  });
  EXPECT_EQ(tilo::buffer_cache_size(), 5u) << "the ended thread's vectors are in the shared cache";
  std::vector<tilo::buffer> again;
  for (int i = 0; i < 5; ++i) again.push_back(tilo::alloc_buffer_data(200));
  std::vector<const char*> back = storageOf(again);
  // Sorted on both sides because the order in which the cache returns vectors is not part of the
  // promise.
  std::sort(storage.begin(), storage.end());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, storage);
}

TEST_F(BufferCache, BuffersFreedOnAnotherThreadAreReusedThere) {
  std::vector<tilo::buffer> taken;
  for (int i = 0; i < 40; ++i) {
    taken.push_back(tilo::alloc_buffer_data(64));
    taken.back().assign("x", 1);
  }
  std::vector<const char*> storage = storageOf(taken);
  std::vector<const char*> reused;
  onThread([&] {
    // Must come before the new allocations: the cache started empty, so the 40 vectors can be
    // found there once they are freed. That is more than a thread keeps for itself, so the
    // requests have to be met from the thread's own list and the shared cache together.
    taken.clear();  // freed here, taken on the main thread
    std::vector<tilo::buffer> mine;
    for (int i = 0; i < 40; ++i) mine.push_back(tilo::alloc_buffer_data(64));
    reused = storageOf(mine);
  });
  std::sort(storage.begin(), storage.end());
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(reused, storage) << "every vector freed on the thread came back to it, none twice";
  EXPECT_EQ(tilo::buffer_cache_size(), 40u);
}

// For 100 small vectors the shared cache must show 84 to 99 while the thread is parked: at most 16
// stay behind, but at least one does. For twelve of 64 KiB, half a mebibyte holds 8, so the range
// is 4 to 11. The three large ones must all be visible, which the two bounds narrow to exactly 3.
TEST_F(BufferCache, AThreadKeepsAtMostSixteenVectorsAndHalfAMebibyteOfItsOwn) {
  const struct {
    std::size_t bytes;
    unsigned count;
    unsigned ownAtMost;
  } cases[] = {
      {100, 100, 16},         // by count
      {60 * 1024, 12, 8},     // 64 KiB vectors: by bytes
      {200 * 1024, 3, 0},     // too large for a thread's own lists
  };
  for (const auto& c : cases) {
    tilo::trim_buffer_cache(0);
    corvane::testing::WhileParked(
        [&] {
          std::vector<tilo::buffer> held;
          for (unsigned i = 0; i < c.count; ++i) held.push_back(tilo::alloc_buffer_data(c.bytes));
        },
        [&] {
          // Seen from here: the shared cache only.
          EXPECT_GE(tilo::buffer_cache_size(), c.count - c.ownAtMost) << c.bytes;
          // Strictly below the count proves that the thread kept something; the added 1 lifts this
          // for vectors too large to be kept.
          EXPECT_LT(tilo::buffer_cache_size(), c.count + (c.ownAtMost == 0 ? 1 : 0)) << c.bytes;
        });
    EXPECT_EQ(tilo::buffer_cache_size(), c.count) << c.bytes << ": nothing lost when it ended";
  }

  // Taking from the shared cache brings several vectors along, within the bound.
  tilo::trim_buffer_cache(0);
  // The thread ends at once, so its 40 vectors are all in the shared cache before the next thread
  // starts.
  onThread([] {
    std::vector<tilo::buffer> held;
    for (int i = 0; i < 40; ++i) held.push_back(tilo::alloc_buffer_data(512));
  });
  // Lives outside the thread's body so that the vector it holds is not released while the count is
  // read.
  tilo::buffer taken;
  corvane::testing::WhileParked(
      [&] {
        {
          std::vector<tilo::buffer> small;
          for (int i = 0; i < 16; ++i) small.push_back(tilo::alloc_buffer_data(100));
        }
        // The thread's own list is already filled by 16 small vectors when this request pulls
        // several larger ones in. Of the 56 vectors one is held here and at most 16 may stay with
        // the thread, so at least 39 must be in the shared cache.
        taken = tilo::alloc_buffer_data(512);
      },
      [] { EXPECT_GE(tilo::buffer_cache_size(), 40u + 16u - 1u - 16u); });
}

TEST_F(BufferCache, NoRequestGetsAVectorTooSmallForIt) {
  // Vectors of odd sizes inside the classes, cached on this thread.
  const std::size_t capacities[] = {70, 90, 100, 127, 128, 250, 1000, 5000, 40000, 70000};
  {
    std::vector<tilo::buffer> held;
    for (const std::size_t c : capacities) {
      tilo::buffer b;
      // Reserves on the vector directly, so the cached capacities need not be the round sizes a
      // sized request would produce. A vector of 70 must then not be handed to a request for 100,
      // even if both fall in one class.
      b.vector().reserve(c);
      held.push_back(b);
    }
  }
  const std::size_t requests[] = {100, 127, 128, 129, 200, 1000, 1001, 4096, 40000, 70000, 1, 0};
  // Each buffer goes back to the cache at the end of its round, so later requests choose from the
  // same vectors again.
  for (const std::size_t r : requests) {
    tilo::buffer b = tilo::alloc_buffer_data(r);
    EXPECT_GE(b.vector().capacity(), r) << r;
    const char* before = b.vector().data();
    b.resize_for_overwrite(r);
    // An unchanged address shows that the room was there from the start and the resize did not
    // have to allocate.
    EXPECT_EQ(b.vector().data(), before) << r << ": no regrowth";
  }
}

TEST_F(BufferCache, ReusedStorageReadsAsZeroWhereZeroIsPromised) {
  for (int round = 0; round < 3; ++round) {
    {
      std::vector<tilo::buffer> dirty;
      // Twenty exceeds the sixteen a thread keeps, so dirty vectors lie both in its own list and
      // in the shared cache.
      for (int i = 0; i < 20; ++i) {
        tilo::buffer b = tilo::alloc_buffer_data(512);
        b.resize_for_overwrite(512);
        std::memset(b.data(), 0xAA, 512);
        dirty.push_back(b);
      }
    }
    tilo::buffer grown = tilo::alloc_buffer_data(512);
    EXPECT_TRUE(grown.empty()) << "a cached vector comes back empty";
    grown.resize(300);
    tilo::buffer assigned = tilo::alloc_buffer_data();
    assigned.assign(nullptr, 500);
    tilo::buffer appended = tilo::alloc_buffer_data(512);
    appended.append("ab", 2);
    // Bytes 2 to 399, 398 in number, must be zero even though the storage held 0xAA.
    appended.resize(400);
    for (const tilo::buffer* b : {&grown, &assigned}) {
      EXPECT_EQ(std::vector<char>(b->data(), b->data() + b->size()), std::vector<char>(b->size(), 0))
          << round;
    }
    EXPECT_EQ(std::vector<char>(appended.data() + 2, appended.data() + 400), std::vector<char>(398, 0));
  }
}

TEST_F(BufferCache, AFullCacheKeepsALargeVectorInPlaceOfASmallOne) {
  const char* large;
  {
    std::vector<tilo::buffer> small;
    // Eight more than the slots, so the cache is full with certainty once they are released.
    for (unsigned i = 0; i < tilo::kBufferCacheSlots + 8; ++i)
      small.push_back(tilo::alloc_buffer_data(64));
    tilo::buffer b = tilo::alloc_buffer_data(1 << 20);
    b.resize_for_overwrite(1 << 20);
    large = b.data();
    // The small vectors must go first: the large one is then released into a full cache at the end
    // of the scope and has to displace one of them.
    small.clear();
    ASSERT_EQ(tilo::buffer_cache_size(), tilo::kBufferCacheSlots) << "full of small vectors";
  }
  EXPECT_EQ(tilo::buffer_cache_size(), tilo::kBufferCacheSlots) << "the bound holds";
  tilo::buffer again = tilo::alloc_buffer_data(1 << 20);
  again.resize_for_overwrite(1 << 20);
  EXPECT_EQ(again.data(), large) << "the released 1 MiB storage was kept and comes back";

  // Large vectors keep taking small ones' slots only within the byte
  // ceiling: no more than 128 MiB of them come back.
  again = tilo::buffer();
  {
    std::vector<tilo::buffer> big;
    // Releases 140 MiB in total, so at least 12 of these vectors must be freed instead of cached.
    // The count stays at the slot limit because small vectors keep the other slots.
    for (int i = 0; i < 140; ++i) big.push_back(tilo::alloc_buffer_data(1 << 20));
  }
  EXPECT_EQ(tilo::buffer_cache_size(), tilo::kBufferCacheSlots);
  unsigned allocations0, reuses0, max0;
  // Taken between the two rounds so that the difference covers the second round alone: its reuses
  // tell how many large vectors survived the first.
  tilo::buffer_cache_stat(allocations0, reuses0, max0);
  {
    std::vector<tilo::buffer> big;
    for (int i = 0; i < 140; ++i) big.push_back(tilo::alloc_buffer_data(1 << 20));
  }
  unsigned allocations, reuses, maxCached;
  tilo::buffer_cache_stat(allocations, reuses, maxCached);
  EXPECT_LE(reuses - reuses0, 128u);
  EXPECT_GE(reuses - reuses0, 100u) << "most found their storage kept";
  EXPECT_LE(maxCached, tilo::kBufferCacheSlots);
}
