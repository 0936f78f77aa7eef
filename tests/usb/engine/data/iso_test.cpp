/*
 * Feeds hand-built isochronous URBs to the layout check and steps the OUT rate rule through its
 * thresholds. In the layout tests, IsochUrb makes the bytes, Record wraps them as a driver's
 * record, and checkName reduces the verdict to a string, so a test sees which rule refused a URB
 * and not merely that one did. The rate tests share one atomic counter between accepted and
 * completed transfers, and a nonzero return is an announcement. The last test pins the bytes of
 * the record that carries such a value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/usb/engine/data/iso_urb_builder.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/server/iso_layout.h"
#include "usb/engine/server/iso_rate.h"

namespace {

using corvane::testing::EvenPackets;
using corvane::testing::IsochUrb;
using corvane::testing::IsoPacket;

struct Record {
  WUNP_common record;
  Record(const std::vector<std::uint8_t>& bytes, bool x64) {
    record.X64 = x64;
    record.Data = tilo::alloc_buffer_data();
    record.Data.assign(bytes.data(), bytes.size());
  }
  tilo::Urb urb() { return tilo::getURB(record, "test"); }
  std::size_t size() const { return record.Data.size(); }
};

// Gives "ok", the name of the failed check, or "no urb" when getURB finds nothing valid. The
// default maximum of 1023 is the full-speed one, so a case with larger packets must pass its own.
const char* checkName(const std::vector<std::uint8_t>& bytes, bool x64, bool outgoing,
                      std::uint32_t maxPacket = 1023) {
  Record r(bytes, x64);
  const tilo::Urb urb = r.urb();
  if (!urb.valid()) return "no urb";
  // The size passed is that of the whole record, OUT data included, while the length in the URB's
  // header leaves that data out. The check needs both to tell how many bytes follow the URB.
  const tilo::IsochCheck check = tilo::checkIsochUrb(urb, r.size(), outgoing, maxPacket);
  return check.ok ? "ok" : check.name;
}

TEST(IsochLayoutCheck, SizesOfTheUrbAndTheRecord) {
  for (const bool x64 : {true, false}) {
    SCOPED_TRACE(x64 ? "x64" : "x86");
    // Eight packets need 152 + 7 x 12 bytes of URB (96 + 7 x 12 in x86).
    auto eight = IsochUrb(x64, 8 * 100, EvenPackets(8, 100), false);
    EXPECT_STREQ(checkName(eight, x64, false), "ok");
    // The builder's 140 bytes before the packets plus 8 x 12 give 236, and 84 plus 96 give 180 in
    // x86.
    EXPECT_EQ(eight.size(), x64 ? 236u : 180u);
    auto shortUrb = eight;
    // Header length and record size shrink together and still agree, so the only thing wrong is a
    // count of 8 packets with room for 7.
    tilo::le::put16(shortUrb.data(), 0, static_cast<std::uint16_t>(eight.size() - 12));
    shortUrb.resize(eight.size() - 12);
    EXPECT_STREQ(checkName(shortUrb, x64, false), "ISOCH: bad TransferBuffer offset - ");

    // Below the one-packet size.
    std::vector<std::uint8_t> tiny(x64 ? 151 : 95, 0);
    // One byte under the smallest URB, 152 or 96 bytes, so the refusal comes before any packet is
    // looked at and has a different name.
    tilo::le::put16(tiny.data(), 0, static_cast<std::uint16_t>(tiny.size()));
    tilo::le::put16(tiny.data(), 2, 10);
    EXPECT_STREQ(checkName(tiny, x64, false), "urb_isoch_transfer");

    // IN carries no data after the URB; OUT carries exactly its length.
    auto inWithData = IsochUrb(x64, 300, EvenPackets(3, 100), true);
    EXPECT_STREQ(checkName(inWithData, x64, false), "ISOCH: bad buffer size - ");
    EXPECT_STREQ(checkName(inWithData, x64, true), "ok");
    auto outShort = inWithData;
    outShort.pop_back();
    EXPECT_STREQ(checkName(outShort, x64, true), "ISOCH: bad buffer size - ");
    auto outLong = inWithData;
    outLong.push_back(0);
    EXPECT_STREQ(checkName(outLong, x64, true), "ISOCH: bad buffer size - ");
  }
}

TEST(IsochLayoutCheck, MalformedPacketLayoutsAreRefused) {
  const char* const bad = "ISOCH: bad packet layout - ";
  const char* const count = "ISOCH: bad TransferBuffer offset - ";
  struct Case {
    const char* what;
    std::uint32_t transfer;
    std::vector<IsoPacket> packets;
    const char* expected;
  };
  // The transfer length closes the last packet's gap: with 300 bytes, an offset of 200 and a
  // length of 101 end at 301 and are refused. Two packets at 0 and 1024 in 2048 bytes have gaps of
  // 1024, one above the maximum of 1023.
  const Case cases[] = {
      {"three even packets", 576, EvenPackets(3, 192), "ok"},
      {"declared lengths within their gaps", 576, {{0, 100}, {192, 0}, {384, 50}}, "ok"},
      {"no packets", 0, {}, count},
      {"offsets going back", 300, {{0, 0}, {200, 0}, {100, 0}}, bad},
      {"offset past the buffer", 300, {{0, 0}, {400, 0}}, bad},
      {"length past its gap", 300, {{0, 150}, {100, 0}, {200, 0}}, bad},
      {"last length past the end", 300, {{0, 0}, {200, 101}}, bad},
      {"packet above the speed's maximum", 2048, {{0, 0}, {1024, 0}}, bad},
      {"declared length above the maximum", 3000, {{0, 1500}, {1500, 0}}, bad},
      {"buffer beyond packets x maximum", 5000, {{0, 10}, {10, 10}}, bad},
      {"length wrapping in 32 bits", 300, {{0, 0xFFFFFFF0u}, {100, 0}}, bad},
  };
  for (const auto& c : cases) {
    for (const bool x64 : {true, false}) {
      // With no packets the builder still leaves room for one, so that case passes the minimum
      // size and is refused for its count of 0.
      EXPECT_STREQ(checkName(IsochUrb(x64, c.transfer, c.packets, true), x64, true), c.expected)
          << c.what << (x64 ? " x64" : " x86");
    }
  }
}

TEST(IsochLayoutCheck, PacketCountsBeyondTheCeilingOrTheUrb) {
  // A count that would wrap 32-bit arithmetic, and one past the ceiling.
  for (const std::uint32_t n : {0x15555556u, 0xFFFFFFFFu, tilo::kMaxIsoPackets + 1}) {
    // 0x15555556 x 12 is 2^32 + 8, so in 32 bits the packet array would seem to need 8 bytes and
    // fit this one-packet URB.
    auto urb = IsochUrb(true, 100, {{0, 0}}, false);
    tilo::le::put32(urb.data(), 132, n);
    EXPECT_STREQ(checkName(urb, true, false), "ISOCH: bad TransferBuffer offset - ") << n;
  }
  // The full 1024 packets are taken.
  auto most = IsochUrb(true, 1024 * 8, EvenPackets(1024, 8), false);
  EXPECT_STREQ(checkName(most, true, false), "ok");
}

TEST(IsochLayoutCheck, PacketLengthsFromDeclaredLengthsOrOffsets) {
  Record r(IsochUrb(true, 600, {{0, 100}, {192, 0}, {400, 0}}, false), true);
  std::vector<std::uint32_t> lengths(3);
  tilo::isochPacketLengths(r.urb(), lengths);
  // A declared length wins, giving 100. A length of 0 is replaced by the distance to the next
  // offset, 400 - 192 = 208, or to the end of the buffer for the last packet, 600 - 400 = 200.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{100, 208, 200}));
}

TEST(IsochLayoutCheck, SpeedMaxima) {
  EXPECT_EQ(tilo::maxIsoPacketSize(USB_SPEED_FULL), 1023u);
  EXPECT_EQ(tilo::maxIsoPacketSize(USB_SPEED_HIGH), 3072u);
  EXPECT_EQ(tilo::maxIsoPacketSize(USB_SPEED_SUPER), 49152u);
}

// Drives the rate rule and lists what it announces.
struct Rate {
  // Transfers accepted but not yet completed; both rate functions step this one counter.
  std::atomic<int> pending{0};
  std::vector<long> sent;
  void accept(int n) {
    for (int i = 0; i < n; ++i)
      if (long v = tilo::isochOutAccepted(pending)) sent.push_back(v);
  }
  void complete(int n) {
    for (int i = 0; i < n; ++i)
      if (long v = tilo::isochOutCompleted(pending)) sent.push_back(v);
  }
};

TEST(IsochRate, AnnouncementsOnThresholdCrossings) {
  Rate rise;
  rise.accept(10);
  EXPECT_EQ(rise.sent, (std::vector<long>{10}));
  rise.accept(10);
  EXPECT_EQ(rise.sent, (std::vector<long>{10, 15}));
  // The fall passes 15 and 10 silently, because those values are announced only on the way up.
  rise.complete(16);  // 20 -> 4 passes 5 -> 4 once
  EXPECT_EQ(rise.sent, (std::vector<long>{10, 15, 4}));
  rise.accept(6);  // 4 -> 10 again
  EXPECT_EQ(rise.sent, (std::vector<long>{10, 15, 4, 10}));

  Rate small;
  small.accept(5);
  small.complete(1);
  // Falling from 5 to 4 announces even though the count never reached 10.
  EXPECT_EQ(small.sent, (std::vector<long>{4}));

  Rate quiet;
  quiet.accept(4);
  quiet.complete(4);
  // Starting from 4, the first completion goes to 3, so the step from 5 to 4 never happens.
  EXPECT_TRUE(quiet.sent.empty());
}

TEST(IsochRate, ConcurrentStepsAnnounceEachCrossingOnce) {
  std::atomic<int> pending{0};
  std::atomic<int> tens{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads of five steps make 20, so the count passes 10 once. If the step and the
      // comparison used separate reads of the counter, two threads could both see 10, or none
      // could.
      for (int i = 0; i < 5; ++i)
        if (tilo::isochOutAccepted(pending) == 10) ++tens;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pending.load(), 20);
  EXPECT_EQ(tens.load(), 1);
}

TEST(IsochRate, TimerRecordLayout) {
  for (const long value : {4L, 15L, -1L}) {
    const auto record = tilo::makeIsochTimerRecord(value);
    EXPECT_EQ(record->MajorFunction, 255);
    EXPECT_EQ(record->Irp, 0u);
    EXPECT_FALSE(record->X64);
    EXPECT_EQ(record->Status, 0);
    // Widening through a signed 64-bit type extends the sign, so -1 becomes all ones even where
    // long has 32 bits.
    EXPECT_EQ(record->information(), static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    ASSERT_EQ(record->Data.size(), 48u);
    EXPECT_EQ(tilo::le::get32(record->Data.data(), 0), 18u);
    for (std::size_t i = 4; i < 48; ++i) EXPECT_EQ(record->Data.data()[i], 0) << i;
  }
}

}  // namespace
