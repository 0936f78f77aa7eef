/*
 * Exercises the two queues of a stream and the registry that finds streams. Data goes in through
 * Prepare and Commit and comes out through LockData and Consume, while waiting requests go through
 * PostponeWunp, LockWunp and PopWunp. A LockData or LockWunp that returns something must be paired
 * with its Consume or PopWunp, which gives the mutex back. Registry state outlives a test, so the
 * registry tests use distinct device ids and take out what they store.
 */
#include "usb/engine/server/stream_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<WUNP_common> record(std::uint32_t irp, bool stream = false) {
  auto r = std::make_shared<WUNP_common>();
  r->Irp = irp;
  r->Stream = stream;
  return r;
}

// bytes must not be longer than size, because the copy is not bounded by the block. A shorter
// string leaves the block partly filled: "ijk" in 8 bytes commits 3.
void produce(StreamContext& s, unsigned size, const std::string& bytes) {
  std::uint8_t* out = s.Prepare(size);
  ASSERT_NE(out, nullptr);
  std::memcpy(out, bytes.data(), bytes.size());
  s.Commit(static_cast<unsigned>(bytes.size()));
}

// Takes up to `want` bytes of the head block.
std::string take(StreamContext& s, unsigned want, unsigned* consumed = nullptr) {
  unsigned length = 0;
  const std::uint8_t* data = s.LockData(length);
  // Null means that no lock is held, so Consume is skipped here.
  if (data == nullptr) return {};
  const unsigned n = std::min(want, length);
  std::string out(reinterpret_cast<const char*>(data), n);
  // Consume returns the running total read from the head block, not this call's count: taking 40
  // and then 60 of 100 bytes gives 40 and then 100.
  const unsigned after = s.Consume(n);
  if (consumed != nullptr) *consumed = after;
  return out;
}

TEST(StreamContextBlocks, PreparedBlocksStayPendingUntilCommitted) {
  StreamContext s;
  std::uint8_t* first = s.Prepare(512);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.InAvail(), 0u);
  unsigned length = 99;
  EXPECT_EQ(s.LockData(length), nullptr);
  EXPECT_EQ(length, 0u);

  s.Commit(100);
  EXPECT_EQ(s.InAvail(), 100u);
  unsigned consumed = 0;
  EXPECT_EQ(take(s, 40, &consumed).size(), 40u);
  EXPECT_EQ(consumed, 40u);
  EXPECT_EQ(s.InAvail(), 60u);
  EXPECT_EQ(take(s, 60, &consumed).size(), 60u);
  EXPECT_EQ(consumed, 100u);
  // The second read reaches the 100 committed bytes, not the 512 prepared ones, and that is enough
  // to drop the block.
  EXPECT_TRUE(s.blocks.empty());
  // The mutex was handed back each time.
  EXPECT_TRUE(s.blocksMutex.try_lock());
  s.blocksMutex.unlock();
}

TEST(StreamContextBlocks, AnEmptyCommitIsReusedByTheNextPrepare) {
  StreamContext s;
  s.Prepare(512);
  s.Commit(0);
  EXPECT_EQ(s.InAvail(), 0u);
  s.Prepare(64);
  // The block with no bytes is resized from 512 to 64 instead of staying in the queue ahead of new
  // data.
  EXPECT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks.front().data.size(), 64u);
  s.Commit(10);
  EXPECT_EQ(s.InAvail(), 10u);
}

TEST(StreamContextBlocks, DataComesOutInOrderAcrossBlocksAndOnlyTheHeadCounts) {
  StreamContext s;
  produce(s, 8, "abcdefgh");
  produce(s, 8, "ijk");
  EXPECT_EQ(s.InAvail(), 8u);
  EXPECT_EQ(s.BufferedBytes(), 11u);
  EXPECT_EQ(take(s, 5), "abcde");
  // A read ends with the head block: 3 bytes are left in it, so asking for 100 does not run on
  // into "ijk".
  EXPECT_EQ(take(s, 100), "fgh");
  EXPECT_EQ(take(s, 100), "ijk");
  EXPECT_EQ(take(s, 100), "");
  EXPECT_EQ(s.BufferedBytes(), 0u);
  // A commit larger than the block is held to the block.
  s.Prepare(4);
  s.Commit(400);
  EXPECT_EQ(s.InAvail(), 4u);
}

TEST(StreamContextRequests, PostponeOnlyWhenNothingIsBufferedOrOthersWait) {
  StreamContext s;
  EXPECT_TRUE(s.PostponeWunp(record(1)));  // nothing buffered
  produce(s, 8, "data");
  // Data is buffered now, but answering record 2 at once would let it overtake record 1.
  EXPECT_TRUE(s.PostponeWunp(record(2)));  // one waits already
  EXPECT_EQ(s.WaitingCount(), 2u);

  StreamContext t;
  produce(t, 8, "data");
  EXPECT_FALSE(t.PostponeWunp(record(3)));
  EXPECT_EQ(t.WaitingCount(), 0u);
}

TEST(StreamContextRequests, WaitingRecordsLeaveInOrderButStreamRecordsStay) {
  StreamContext s;
  s.PostponeWunp(record(1));
  s.PostponeWunp(record(2));
  auto r = s.LockWunp();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Irp, 1u);
  s.PopWunp();
  r = s.LockWunp();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Irp, 2u);
  s.PopWunp();
  EXPECT_FALSE(s.LockWunp());
  EXPECT_TRUE(s.waitingMutex.try_lock());
  s.waitingMutex.unlock();

  // A Stream record is answered again and again while data keeps coming.
  StreamContext t;
  t.PostponeWunp(record(7, true));
  int answers = 0;
  for (const char* chunk : {"one", "two", "three"}) {
    produce(t, 8, chunk);
    while (t.InAvail() != 0) {
      auto head = t.LockWunp();
      if (!head) break;
      EXPECT_EQ(head->Irp, 7u);
      // The data is taken while the record is still locked, so waitingMutex comes before
      // blocksMutex here. A chunk fits in one block and one pass drains it: three chunks, three
      // answers.
      take(t, 100);
      ++answers;
      t.PopWunp();
    }
  }
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(t.WaitingCount(), 1u);
}

std::shared_ptr<StreamContext> context(std::uint32_t device, std::uint8_t iface, std::uint8_t pipe,
                                       void* owner = nullptr) {
  auto c = std::make_shared<StreamContext>();
  c->deviceId = device;
  c->interfaceNumber = iface;
  c->pipeIndex = pipe;
  c->owner = owner;
  return c;
}

TEST(StreamRegistry, LookupsByAddressAndPipeUntilErased) {
  auto a = context(101, 1, 2);
  auto b = context(102, 1, 2);  // another device, same pipe key
  storeStreamContext(a);
  storeStreamContext(b);
  EXPECT_EQ(getStreamContext(a.get()), a);
  EXPECT_EQ(getStreamContext(101, 1, 2), a);
  EXPECT_EQ(getStreamContext(102, 1, 2), b);
  EXPECT_FALSE(getStreamContext(101, 1, 3));
  // Interface 1 with pipe 2 gives 258, interface 2 with pipe 1 gives 513, so swapped numbers do
  // not collide.
  EXPECT_FALSE(getStreamContext(101, 2, 1));  // the key is interface x 256 + pipe

  eraseStreamContext(a.get());
  EXPECT_FALSE(getStreamContext(a.get()));
  EXPECT_FALSE(getStreamContext(101, 1, 2));
  EXPECT_EQ(getStreamContext(102, 1, 2), b);

  // A newer stream on the pipe replaces the older one.
  auto c = context(102, 1, 2);
  storeStreamContext(c);
  EXPECT_EQ(getStreamContext(102, 1, 2), c);
  // The older stream loses its pipe entry but is still found by address, so both streams need
  // erasing.
  EXPECT_EQ(getStreamContext(b.get()), b);
  eraseStreamContext(b.get());
  eraseStreamContext(c.get());
}

TEST(StreamRegistry, CollectTakesTheOwnersStreamsAndTheOrphans) {
  int ownerA = 0, ownerB = 0;
  auto a1 = context(201, 0, 1, &ownerA);
  auto a2 = context(201, 0, 2, &ownerA);
  auto b1 = context(202, 0, 1, &ownerB);
  auto orphan = context(203, 0, 1, nullptr);
  for (const auto& c : {a1, a2, b1, orphan}) storeStreamContext(c);

  // out starts with an unrelated entry. Three results instead of four show that the contents are
  // replaced, not appended to.
  std::vector<std::shared_ptr<StreamContext>> out{context(0, 0, 0)};
  collectStreamContexts(out, &ownerA);
  EXPECT_EQ(out.size(), 3u);
  for (const auto& c : {a1, a2, orphan}) {
    EXPECT_NE(std::find(out.begin(), out.end(), c), out.end());
    EXPECT_FALSE(getStreamContext(c.get()));
  }
  EXPECT_EQ(getStreamContext(202, 0, 1), b1);
  eraseStreamContext(b1.get());
}

TEST(StreamRegistry, ALeftStreamIsNotKeptAliveByItsPipeEntry) {
  std::weak_ptr<StreamContext> weak;
  {
    auto c = context(301, 0, 1);
    weak = c;
    storeStreamContext(c);
    eraseStreamContext(c.get());
  }
  // c went away with its scope, so a strong reference left in either lookup would keep weak from
  // expiring.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(getStreamContext(301, 0, 1));
}

TEST(StreamContextThreads, AProducerAndAConsumerMeetOnlyInTheQueues) {
  StreamContext s;
  constexpr int kBlocks = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      std::uint8_t* out = s.Prepare(4);
      std::memcpy(out, &i, 4);
      s.Commit(4);
    }
  });
  std::vector<int> seen;
  while (static_cast<int>(seen.size()) < kBlocks) {
    unsigned length = 0;
    const std::uint8_t* data = s.LockData(length);
    if (data == nullptr) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(length, 4u);
    int value = 0;
    // The value is copied out before Consume, which releases the lock and lets the block go.
    std::memcpy(&value, data, 4);
    seen.push_back(value);
    s.Consume(4);
  }
  producer.join();
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
