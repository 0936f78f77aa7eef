// What the transport does with each packet a peer may send, by bytes written
// at the far end of the link.

#include <gtest/gtest.h>

#include "tests/usb/devices/transport_support.h"
#include "usb/devices/link_packet.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;

// Irp of the record written after each row that keeps the link open. No row uses this number
// itself, so it cannot be mistaken for a row's own record.
constexpr std::uint32_t kMarker = 0xABCD;
const std::vector<unsigned char> kKey = {'k', 'e', 'y', '1'};

// One number makes an 8-byte body, so this packet takes 16 bytes on the wire; the reads of 16 and
// 64 bytes below count on that.
std::string Ack(std::uint64_t number) { return Packet(14, 8, Le64(number)); }

// The length covers the number and the whole inner packet with its own header. A bare 8-byte reset
// inside gives length 16 and 24 bytes on the wire.
std::string Numbered(std::uint64_t number, const std::string& inner) {
  return Packet(13, static_cast<std::int32_t>(8 + inner.size()), Le64(number) + inner);
}

// bodySize includes the 96-byte record header, so 96 is a record without data and 95 is too short
// to be one.
std::string Irp(std::uint32_t type, std::uint32_t irp, std::size_t bodySize) {
  return Packet(type, static_cast<std::int32_t>(bodySize), IrpBody(irp, bodySize));
}

// Builds a reply that is compressed first and enciphered second, so the receiver has to undo the
// two in the opposite order. The key does not set the cipher bit: a caller passing a key must also
// pass kCipherBit in extraBits, or the type word would not announce the enciphered body.
std::string Compressed(std::uint32_t extraBits, tilo::ECompr kind, std::uint32_t irp,
                       std::size_t bodySize, const std::vector<unsigned char>& key) {
  std::string body = IrpBody(irp, bodySize);
  // Everything after the record header becomes one repeated character, so the body shrinks well
  // and compression has something to gain.
  for (std::size_t i = 96; i < body.size(); ++i) body[i] = 'z';
  tilo::DataHeader header;
  header.type = 3;
  header.length = static_cast<std::uint32_t>(body.size());
  tilo::buffer packed = tilo::compress(kind, header, body.data());
  std::string bytes(packed.data(), packed.size());
  if (!key.empty()) Link::Cipher(key, bytes.data(), bytes.size());
  const std::uint32_t bits = Link::kCompressedBit | (kind == tilo::kComprLz4 ? Link::kLz4Bit : Link::kZlibBit);
  return Packet(bits | extraBits | 3, static_cast<std::int32_t>(bytes.size()), bytes);
}

struct Row {
  const char* name;
  std::string bytes;
  const char* log;        // a line that must appear; "" for none
  bool disconnect;
  // Numbers expected back as acknowledgements, in order and with repeats. Number 4 sent twice
  // gives {4, 4} here but a single 11 in irps, because a duplicate is acknowledged again without
  // being delivered again.
  std::vector<std::uint64_t> acks;
  std::vector<std::uint32_t> irps;  // records handed to the engine, in order
  // Gives the transport the key before launch. Rows with an enciphered body need it, since a
  // cipher bit on a link without key ends the link.
  bool withKey = false;
};

// The rows pair each packet type with its bad lengths and its accepted form. A bad number or size
// in the numbered wrapper ends the link with no acknowledgement, while a fault in the inner packet
// comes after the number was accepted, so those rows expect both an acknowledgement and a
// disconnect.
std::vector<Row> Rows() {
  const std::string inner = Irp(2, 11, 120);
  const std::string reset = Packet(6, 0);
  // Keeps only the 8-byte header, which declares 50 bytes, and puts a 100-byte body behind it. The
  // wrapper's own length is right, so only the inner size check can object.
  std::string wrongTail = Packet(2, 50, IrpBody(12, 100)).substr(0, 8) + IrpBody(12, 100);
  std::string corrupt(100, 'x');
  return {
      {"irp without body", Packet(2, 0), "Irp packet size error", true, {}, {}},
      {"reply with negative length", Packet(3, -5), "Irp packet size error", true, {}, {}},
      {"request", Irp(2, 1, 200), "", false, {}, {1}},
      {"reply", Irp(3, 2, 96), "", false, {}, {2}},
      {"type word 0x102 is type 2", Irp(0x102, 3, 130), "", false, {}, {3}},
      {"bit 31 alone leaves the body", Irp(0x80000002, 4, 140), "", false, {}, {4}},
      {"95-byte body", Irp(2, 5, 95), "shorter than a record: dropped", false, {}, {}},
      {"reset with body", Packet(6, 4, "abcd"), "Reset packet size error", true, {}, {}},
      {"reset", reset, "Got RESET packet", false, {}, {}},
      {"reset with negative length", Packet(6, -1), "Got RESET packet", false, {}, {}},
      {"set-compression with body", Packet(7, 1, "x"), "SetCompress packet size error", true, {}, {}},
      {"numbered without body", Packet(13, 0), "Numbered packet size error", true, {}, {}},
      {"numbered with negative length", Packet(13, -16), "Numbered packet size error", true, {}, {}},
      {"numbered shorter than 16", Packet(13, 8, Le64(1)), "wrong size", true, {}, {}},
      {"numbered 0", Numbered(0, reset), "we don't expect number 0", true, {}, {}},
      {"numbered request", Numbered(1, inner), "", false, {1}, {11}},
      {"numbered twice", Numbered(4, inner) + Numbered(4, inner), "", false, {4, 4}, {11}},
      {"numbered out of order", Numbered(9, inner) + Numbered(3, Irp(3, 12, 96)), "", false,
       {9, 3}, {11, 12}},
      {"numbered reset", Numbered(2, reset), "Got RESET packet", false, {2}, {}},
      {"numbered wrong tail", Numbered(5, wrongTail),
       "numbered packet 5 has wrong tail size (tail packet type 2 expected tail size 50 but "
       "actual 100)",
       true, {5}, {}},
      {"numbered in numbered", Numbered(6, Numbered(7, reset)),
       "we don't allow recursive numbered parcel", true, {6}, {}},
      {"ack in numbered", Numbered(8, Ack(1)), "we don't allow numbered ack", true, {8}, {}},
      {"ack without body", Packet(14, 0), "Numbered ack size error", true, {}, {}},
      {"ack with negative length", Packet(14, -8), "Numbered ack size error", true, {}, {}},
      {"ack of 12 bytes", Packet(14, 12, Le64(1) + "abcd"), "wrong size", true, {}, {}},
      {"ack of 0", Ack(0), "we don't expect number 0", true, {}, {}},
      {"ack of a number never sent", Ack(77), "", false, {}, {}},
      {"wire type 0", Packet(0, 100, std::string(100, 'a')), "Unknown packet type (0x0) received.",
       true, {}, {}},
      {"wire type 5", Packet(5, 0), "Unknown packet type (0x5) received.", true, {}, {}},
      {"wire type 15", Packet(0x4000000F, 0), "Unknown packet type (0x4000000f) received.", true,
       {}, {}},
      {"length above the ceiling", Packet(2, static_cast<std::int32_t>(Link::kMaxBody + 1)),
       "above the limit", true, {}, {}},
      {"numbered above the ceiling",
       Packet(13, static_cast<std::int32_t>(Link::kMaxNumberedBody + 1)), "above the limit", true,
       {}, {}},
      {"bit 30 without key", Packet(0x40000002, 100, IrpBody(6, 100)), "on a link without key",
       true, {}, {}},
      {"corrupt compressed body", Packet(0x80000013, 100, corrupt), "Failed to decompress", true,
       {}, {}},
      {"zlib reply", Compressed(0, tilo::kComprZlib, 13, 3000, {}), "", false, {}, {13}},
      {"lz4 reply enciphered", Compressed(Link::kCipherBit, tilo::kComprLz4, 14, 3000, kKey), "",
       false, {}, {14}, true},
      {"numbered enciphered zlib reply",
       Numbered(10, Compressed(Link::kCipherBit, tilo::kComprZlib, 15, 2000, kKey)), "", false,
       {10}, {15}, true},
  };
}

TEST(LinkReceive, EveryPacketKindGetsItsCheckAndReaction) {
  ShortTimings timings;
  TranslatorDoubles doubles;
  TestDelegate delegate;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Rows share one log. Without clearing it, WaitLog could be satisfied by a line that an
    // earlier row produced.
    Log().Clear();
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    ASSERT_TRUE(pair.transport && pair.peer);
    auto transport = std::static_pointer_cast<USB::TiloUSBTransport>(
        USB::Transport::Create(21, 0, false, pair.transport, delegate.Shared(), delegate.loop()));
    if (row.withKey) transport->SetRC4Key(kKey);
    ASSERT_TRUE(transport->LaunchUSBClient(0));
    auto translator = doubles.For(transport.get());
    ASSERT_TRUE(translator);
    // The delegate also serves every row, so its counts keep growing and each row compares against
    // the value taken before its bytes are written.
    const int terminatedBefore = delegate.Count("terminated");

    ASSERT_TRUE(WriteAll(*pair.peer, row.bytes));
    if (row.disconnect) {
      EXPECT_TRUE(delegate.WaitFor("terminated", kWait, terminatedBefore + 1));
      EXPECT_TRUE(WaitLog("error during handling incoming packet - force disconnect"));
    } else {
      // Reading goes on: a record written next arrives.
      ASSERT_TRUE(WriteAll(*pair.peer, Irp(3, kMarker, 100)));
      // One more than the row's own records, for the marker. Waiting for it also shows that the
      // row's bytes have been dealt with, which makes the next check for no disconnect meaningful.
      EXPECT_TRUE(translator->WaitArrivals(row.irps.size() + 1));
      EXPECT_EQ(delegate.Count("terminated"), terminatedBefore);
    }
    if (*row.log) {
      EXPECT_TRUE(WaitLog(row.log)) << row.log;
    }

    std::vector<std::uint32_t> irps;
    for (const auto& arrival : translator->Arrivals()) irps.push_back(arrival.record->Irp);
    // The marker was written last and records arrive in order, so it is the last entry. Rows that
    // disconnect never wrote one.
    if (!row.disconnect) irps.pop_back();  // the marker
    EXPECT_EQ(irps, row.irps);
    for (const auto& arrival : translator->Arrivals())
      EXPECT_NE(arrival.thread, std::this_thread::get_id());

    // Everything the transport wrote back: the acknowledgements. They are
    // sent asynchronously, so one queued just before a packet that ends
    // the link may go with the link (the peer then replays that packet).
    std::string expected;
    for (auto n : row.acks) expected += Ack(n);
    if (row.disconnect) {
      // Asks for one byte beyond the expected acknowledgements, so that a surplus byte would make
      // the comparison fail.
      const std::string got = ReadExactly(*pair.peer, expected.size() + 1);
      EXPECT_TRUE(got == expected || got.empty()) << got.size();
      EXPECT_TRUE(EndAndRelease(transport, delegate));
    } else {
      // Acknowledgements are read while the link is still up. The one-byte read after the link has
      // ended then shows that nothing else was sent.
      EXPECT_EQ(ReadExactly(*pair.peer, expected.size()), expected);
      EXPECT_TRUE(EndAndRelease(transport, delegate));
      EXPECT_EQ(ReadExactly(*pair.peer, 1), "");
    }
    pair.peer->Close();
  }
}

TEST(LinkReceive, RecordsKeepTheirFieldsWithDataCutToTheBody) {
  ShortTimings timings;
  TranslatorDoubles doubles;
  TestDelegate delegate;
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  auto transport = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(25, 0, false, pair.transport, delegate.Shared(), delegate.loop()));
  ASSERT_TRUE(transport->LaunchUSBServer(std::make_shared<FakeDevice>("id", "1-9"), 0));
  std::string body = IrpBody(77, 150);
  tilo::le::put32(body.data(), 0, 0x11111111);
  tilo::le::put32(body.data(), 4, 0x22222222);
  tilo::le::put32(body.data(), 12, 1);  // only the high word of the pair
  // 0x1F sets bits 0 to 4, yet NoReply and Stream must still come out false below.
  body[16] = 0x1F;                       // both kept bits, and bits 2 and 4 that are not
  tilo::le::put32(body.data(), 24, 0xC0000001);
  // The two words join into one 64-bit value, low word first: 5 and 6 give 0x600000005.
  tilo::le::put32(body.data(), 32, 5);
  tilo::le::put32(body.data(), 36, 6);
  tilo::le::put32(body.data(), 40, 1);
  body[48] = 27;
  body[49] = 9;
  // Eight words fill offsets 56 to 87, right up to the data length at 88. The last one, at 84,
  // holds 107 and is checked as Parameters[7].
  for (int i = 0; i < 8; ++i) tilo::le::put32(body.data(), 56 + 4 * i, 100 + i);
  // The body has 150 - 96 = 54 bytes after the record header. The declared 500 must be cut to
  // that, or Data would reach past what was received.
  tilo::le::put32(body.data(), 88, 500);  // more than the 54 bytes present
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(2, 150, body)));
  auto translator = doubles.For(transport.get());
  ASSERT_TRUE(translator->WaitArrivals(1));
  const WUNP_in& r = *translator->Arrivals()[0].record;
  EXPECT_EQ(r.TotalLength, 0x11111111u);
  EXPECT_EQ(r.TotalLength2, 0x22222222u);
  EXPECT_TRUE(r.Opaque);
  EXPECT_TRUE(r.X64);
  EXPECT_TRUE(r.Bit1);
  EXPECT_FALSE(r.NoReply);
  EXPECT_FALSE(r.Stream);
  EXPECT_EQ(r.Irp, 77u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.Status), 0xC0000001u);
  EXPECT_EQ(r.information(), 0x600000005ull);
  EXPECT_EQ(r.Cancel, 1u);
  EXPECT_EQ(r.MajorFunction, 27);
  EXPECT_EQ(r.MinorFunction, 9);
  EXPECT_EQ(r.Parameters[7], 107u);
  ASSERT_EQ(r.Data.size(), 54u);
  EXPECT_EQ(std::string(r.Data.data(), 54), body.substr(96));
  EXPECT_TRUE(EndAndRelease(transport, delegate));
}

TEST(LinkReceive, SetCompressionSwitchesOwnSendingWithoutAnswer) {
  ShortTimings timings;
  TranslatorDoubles doubles;
  TestDelegate delegate;
  // A kind bit counts only together with bit 31: 0x80000017 selects zlib, while 0x00000017 selects
  // none. Bit 31 without a kind bit also means none.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x80000027, "lz4"}, {0x80000017, "zlib"}, {0x80000007, "no"}, {0x00000017, "no"},
      {7, "no"},
  };
  for (const auto& [word, name] : cases) {
    SCOPED_TRACE(name);
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    auto transport = std::static_pointer_cast<USB::TiloUSBTransport>(
        USB::Transport::Create(22, 5, false, pair.transport, delegate.Shared(), delegate.loop()));
    ASSERT_TRUE(transport->LaunchUSBClient(0));
    const int updates = delegate.Count("updated");
    // The plain word 7 goes out with length -3, which is accepted like 0; only a positive length
    // is a size error for this type.
    ASSERT_TRUE(WriteAll(*pair.peer, Packet(word, word == 7 ? -3 : 0)));
    const auto report = delegate.WaitFor("updated", kWait, updates + 1);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->parameters["zip"].asString(), name);
    // The report must come on the delegate's loop thread, not on the thread that read the packet.
    EXPECT_EQ(report->thread, delegate.loopThread());
    EXPECT_EQ(std::string(Link::CompressionName(transport->Compression())), name);
    EXPECT_TRUE(EndAndRelease(transport, delegate));
    EXPECT_EQ(ReadExactly(*pair.peer, 1), "");  // nothing was answered
  }
}

TEST(LinkReceive, AcknowledgementsEmptyTheStoreUpToANumberZero) {
  ShortTimings timings;
  TranslatorDoubles doubles;
  TestDelegate delegate;
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  auto transport = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(23, 0, true, pair.transport, delegate.Shared(), delegate.loop()));
  ASSERT_TRUE(transport->LaunchUSBClient(0));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(transport->sendReset(), 0);
    // Each reset arrives as 24 bytes: an 8-byte header, the 8-byte number and the 8-byte reset.
    // Reading it also confirms that the packet was written before the next is sent.
    ASSERT_EQ(ReadExactly(*pair.peer, 24).size(), 24u);
  }
  EXPECT_EQ(transport->Sent().GetStat(), "[6]: 1, 2, 3, 4, 5, 6");
  // One acknowledgement packet may carry several numbers; four of them make a body of 32 bytes.
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(14, 32, Le64(1) + Le64(2) + Le64(3) + Le64(4))));
  const auto end = std::chrono::steady_clock::now() + kWait;
  // The packet is handled on another thread and the delegate reports nothing for it, so the store
  // is polled until it changes or kWait runs out. The check after the loop decides the result.
  while (transport->Sent().GetStat() != "[2]: 5, 6" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(transport->Sent().GetStat(), "[2]: 5, 6");

  // Numbers are applied in order: 5 leaves the store, 0 then ends the link, and 6 is never reached
  // and stays stored.
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(14, 24, Le64(5) + Le64(0) + Le64(6))));
  EXPECT_TRUE(delegate.WaitFor("terminated"));
  EXPECT_TRUE(WaitLog("we don't expect number 0"));
  EXPECT_EQ(transport->Sent().GetStat(), "[1]: 6");
  EXPECT_TRUE(EndAndRelease(transport, delegate));
}

TEST(LinkReceive, RegistersNumbersAsRanges) {
  ShortTimings timings;
  TranslatorDoubles doubles;
  TestDelegate delegate;
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  auto transport = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(24, 0, false, pair.transport, delegate.Shared(), delegate.loop()));
  ASSERT_TRUE(transport->LaunchUSBClient(0));
  const std::string reset = Packet(6, 0);
  ASSERT_TRUE(WriteAll(*pair.peer, Numbered(1, reset) + Numbered(2, reset) + Numbered(3, reset) +
                                       Numbered(5, reset)));
  // Four acknowledgements of 16 bytes. Reading them first makes the test wait until all four
  // numbers have been handled before it looks at the ranges.
  ASSERT_EQ(ReadExactly(*pair.peer, 64).size(), 64u);
  EXPECT_EQ(transport->Received().GetStat(), "{[1,3], [5,5]}");
  // Number 4 fills the gap and touches both neighbours, so [1,3] and [5,5] must merge into the
  // single range [1,5].
  ASSERT_TRUE(WriteAll(*pair.peer, Numbered(4, reset)));
  ASSERT_EQ(ReadExactly(*pair.peer, 16), Ack(4));
  EXPECT_EQ(transport->Received().GetStat(), "{[1,5]}");
  EXPECT_TRUE(EndAndRelease(transport, delegate));
}

}  // namespace
}  // namespace corvane::testing::link
