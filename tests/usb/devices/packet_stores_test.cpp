/*
 * Checks two packet stores through their text form: one folds received numbers into disjoint
 * inclusive ranges and refuses repeats, the other holds sent buffers by number until they are
 * removed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "usb/devices/rcvd_packets.h"
#include "usb/devices/sent_packets.h"

namespace corvane {
namespace {

TEST(RcvdPackets, KeepsDisjointRangesAndRefusesDuplicates) {
  RcvdPackets received;
  EXPECT_EQ(received.GetStat(), "<empty>");
  for (unsigned long long n : {1, 2, 3, 5}) EXPECT_TRUE(received.RegisterPacket(n)) << n;
  EXPECT_EQ(received.GetStat(), "{[1,3], [5,5]}");
  // 4 touches both [1,3] and [5,5], so this single call must join them into one range.
  EXPECT_TRUE(received.RegisterPacket(4));
  EXPECT_EQ(received.GetStat(), "{[1,5]}");
  EXPECT_FALSE(received.RegisterPacket(3));
  EXPECT_FALSE(received.RegisterPacket(5));
  EXPECT_EQ(received.GetStat(), "{[1,5]}");
}

TEST(RcvdPackets, OutOfOrderNumbersMergeFromEitherSide) {
  // In the second row 11 bridges 10 and 12, while 7 stays apart because 8 is missing. The last row
  // sits at the type's maximum, where n + 1 wraps to 0.
  struct Case {
    std::vector<unsigned long long> numbers;
    const char* stat;
  } cases[] = {
      {{10, 8, 9}, "{[8,10]}"},
      {{10, 12, 7, 11}, "{[7,7], [10,12]}"},
      {{20, 5, 6, 4, 19, 21}, "{[4,6], [19,21]}"},
      {{3, 1, 2}, "{[1,3]}"},
      {{std::numeric_limits<unsigned long long>::max(),
        std::numeric_limits<unsigned long long>::max() - 1},
       "{[18446744073709551614,18446744073709551615]}"},
  };
  for (const auto& c : cases) {
    RcvdPackets received;
    for (auto n : c.numbers) EXPECT_TRUE(received.RegisterPacket(n)) << n;
    EXPECT_EQ(received.GetStat(), c.stat);
  }
}

TEST(SentPackets, StoresByNumberAndListsAscending) {
  SentPackets sent;
  EXPECT_EQ(sent.GetStat(), "<empty>");
  tilo::buffer a;
  a.assign("a", 1);
  tilo::buffer b;
  b.assign("bb", 2);
  // 6 goes in before 5, so an ascending listing cannot come from insertion order.
  sent.AddPacket(6, a);
  sent.AddPacket(5, a);
  sent.AddPacket(6, b);  // replaces
  EXPECT_EQ(sent.GetStat(), "[2]: 5, 6");
  std::vector<std::size_t> sizes;
  for (const auto& p : sent.Snapshot()) sizes.push_back(p.size());
  // Size 1 is packet 5 and size 2 is packet 6 after its replacement; keeping the old buffer would
  // give {1, 1}.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(sent.RemovePacket(7));
  EXPECT_TRUE(sent.RemovePacket(5));
  EXPECT_TRUE(sent.RemovePacket(6));
  EXPECT_EQ(sent.GetStat(), "<empty>");
}

}  // namespace
}  // namespace corvane
