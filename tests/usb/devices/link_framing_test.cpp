// Engine packets framed for the link in their own storage give the bytes the
// copying encoder gives, and a received body becomes a record's data where
// it lies.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/usb/devices/transport_support.h"
#include "usb/devices/link_packet.h"
#include "usb/devices/link_receiver.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;

const std::vector<unsigned char> kKey = {'s', 'e', 'c', 'r', 'e', 't'};

// The wire bytes as the link has always written them: header, then the body
// compressed when it shrinks by a third, then enciphered; a numbered packet
// wraps that whole.
std::string Reference(std::uint32_t engineType, const std::string& body, int kind,
                      const std::vector<unsigned char>& key, std::uint64_t number) {
  std::uint32_t type = engineType == tilo::kIrpRequest ? Link::kIrpRequest : Link::kIrpReply;
  const char* payload = body.data();
  std::size_t length = body.size();
  tilo::buffer packed;
  if ((kind == tilo::kComprZlib || kind == tilo::kComprLz4) &&
      body.size() >= tilo::kCompressionThreshold) {
    tilo::DataHeader header;
    header.type = type;
    header.length = static_cast<std::uint32_t>(body.size());
    packed = tilo::compress(static_cast<tilo::ECompr>(kind), header, body.data());
    if (!packed.empty()) {
      payload = packed.data();
      length = packed.size();
      type |= Link::kCompressedBit | (kind == tilo::kComprLz4 ? Link::kLz4Bit : Link::kZlibBit);
    }
  }
  if (!key.empty()) type |= Link::kCipherBit;
  const std::size_t front = number != 0 ? 16 : 0;
  std::string wire(front + 8, '\0');
  wire.reserve(front + 8 + length);
  if (number != 0) {
    tilo::le::put32(wire.data(), 0, Link::kNumbered);
    tilo::le::put32(wire.data(), 4, static_cast<std::uint32_t>(16 + length));
    tilo::le::put64(wire.data(), 8, number);
  }
  tilo::le::put32(wire.data(), front, type);
  tilo::le::put32(wire.data(), front + 4, static_cast<std::uint32_t>(length));
  wire.append(payload, length);
  if (!key.empty()) Link::Cipher(key, wire.data() + front + 8, length);
  return wire;
}

// An engine packet as the engine lays it out: `room` bytes dropped in front.
tilo::buffer EnginePacket(std::uint32_t type, const std::string& body, std::size_t room) {
  tilo::buffer packet = tilo::alloc_buffer_data(room + 8 + body.size());
  packet.resize_for_overwrite(room + 8 + body.size());
  std::memset(packet.data(), 0x77, room);  // stale bytes the framing must not leak
  packet.drop_front(room);
  tilo::le::put32(packet.data(), 0, type);
  tilo::le::put32(packet.data(), 4, static_cast<std::uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(packet.data() + 8, body.data(), body.size());
  return packet;
}

std::string Body(std::size_t size, bool compressible) {
  std::string body(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (std::size_t i = 0; i < size; ++i)
    body[i] = compressible ? "usb-bulk"[(i / 64) % 8] : static_cast<char>(random());
  return body;
}

// The wire packet in `framed`, whose first `room` bytes are the room for a
// number: numbered in place, or dropped.
std::string Finish(tilo::buffer framed, std::size_t room, std::uint64_t number) {
  if (number != 0) {
    Link::NumberInPlace(framed, number);
  } else {
    framed.drop_front(room);
  }
  return std::string(framed.data(), framed.size());
}

TEST(LinkFraming, InPlaceAndCopiedFramingWriteTheSameBytes) {
  const std::size_t sizes[] = {0, 1, 96, 159, 160, 4096, 65536, 1024 * 1024};
  for (const std::size_t size : sizes) {
    for (const bool compressible : {true, false}) {
      // Random data fails to compress alike at every size.
      if (size > 65536 && !compressible) continue;
      const std::string body = Body(size, compressible);
      for (const int kind : {tilo::kComprNone, tilo::kComprZlib, tilo::kComprLz4}) {
        for (const bool keyed : {false, true}) {
          for (const std::uint64_t number : {0ull, 0x1122334455667788ull}) {
            const std::uint32_t type = keyed ? tilo::kIrpReply : tilo::kIrpRequest;
            SCOPED_TRACE(::testing::Message()
                         << "size " << size << (compressible ? " compressible" : " random")
                         << " type " << type << " kind " << kind << (keyed ? " key" : "")
                         << " number " << number);
            const std::vector<unsigned char> key = keyed ? kKey : std::vector<unsigned char>{};
            const std::string expected = Reference(type, body, kind, key, number);
            const std::size_t room = number != 0 ? Link::kNumberedOverhead : 0;

            const tilo::buffer kept = EnginePacket(type, body, 0);
            const auto copied = Link::FromEnginePacket(kept, kind, key, room);
            ASSERT_TRUE(copied);
            EXPECT_TRUE(Finish(*copied, room, number) == expected);
            EXPECT_TRUE(std::string(kept.data() + 8, kept.size() - 8) == body);

            tilo::buffer handed = EnginePacket(type, body, tilo::kPacketFrontRoom);
            const char* bodyAt = handed.data() + 8;
            auto taken = Link::TakeEnginePacket(std::move(handed), kind, key, room);
            ASSERT_TRUE(taken);
            const bool compressed = tilo::le::get32(taken->data(), room) & Link::kCompressedBit;
            // Only compression moves the body.
            if (!compressed) {
              EXPECT_EQ(taken->data() + room + 8, bodyAt);
            }
            EXPECT_TRUE(Finish(*taken, room, number) == expected);
          }
        }
      }
    }
  }
}

TEST(LinkFraming, PacketWithoutRoomIsCopiedAndOthersAreRefused) {
  const std::string body = Body(300, false);
  // No room in front for a number: framed in a copy, bytes unchanged.
  tilo::buffer bare = EnginePacket(tilo::kIrpReply, body, 0);
  const char* bodyAt = bare.data() + 8;
  auto framed = Link::TakeEnginePacket(bare, tilo::kComprNone, kKey, Link::kNumberedOverhead);
  ASSERT_TRUE(framed);
  EXPECT_NE(framed->data() + Link::kNumberedOverhead + 8, bodyAt);
  EXPECT_EQ(Finish(*framed, Link::kNumberedOverhead, 5),
            Reference(tilo::kIrpReply, body, tilo::kComprNone, kKey, 5));

  for (const std::uint32_t type : {2u, 4u, 15u}) {
    EXPECT_FALSE(Link::TakeEnginePacket(EnginePacket(type, body, 24), 0, {}, 0)) << type;
  }
  tilo::buffer shortPacket = tilo::alloc_buffer_data();
  shortPacket.assign("\0\0\0", 3);
  EXPECT_FALSE(Link::TakeEnginePacket(shortPacket, 0, {}, 0));
}

class RecordSink final : public USB::LinkReceiver::Sink {
 public:
  void DeliverIrp(std::shared_ptr<WUNP_in> record) override { records.push_back(std::move(record)); }
  void HandleReset() override {}
  void HandleSetCompression(tilo::ECompr) override {}
  void WriteAck(unsigned long long) override {}
  void Acknowledged(unsigned long long) override {}

  std::vector<std::shared_ptr<WUNP_in>> records;
};

// A received IRP body: the record header (data length at 88) and its data.
std::string IrpBody(const std::string& data) {
  std::string body(96, '\0');
  tilo::le::put32(body.data(), 88, static_cast<std::uint32_t>(data.size()));
  return body + data;
}

TEST(LinkFraming, ReceivedRecordsKeepTheirDataWhereItWasRead) {
  const std::string data = Body(20000, true);
  struct Case {
    const char* name;
    int kind;
    bool keyed;
    std::uint64_t number;
    bool inPlace;  // a decompressed body is new storage
  };
  const Case cases[] = {
      {"plain", tilo::kComprNone, false, 0, true},
      {"enciphered", tilo::kComprNone, true, 0, true},
      {"numbered and enciphered", tilo::kComprNone, true, 9, true},
      {"lz4", tilo::kComprLz4, false, 0, false},
      {"numbered zlib enciphered", tilo::kComprZlib, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> key = c.keyed ? kKey : std::vector<unsigned char>{};
    const std::string wire = Reference(tilo::kIrpReply, IrpBody(data), c.kind, key, c.number);
    RecordSink sink;
    USB::LinkReceiver receiver("conn_id:1", sink);
    if (c.keyed) receiver.SetKey(kKey);
    // As the transport reads it: the header apart, the body into its own buffer.
    tilo::buffer body = tilo::alloc_buffer_data(wire.size());
    body.assign(wire.data() + 8, wire.size() - 8);
    const char* bodyAt = body.data();
    const std::size_t offset = c.number != 0 ? Link::kNumberedOverhead : 0;
    ASSERT_TRUE(receiver.Handle(tilo::le::get32(wire.data(), 0),
                                static_cast<std::int32_t>(wire.size() - 8), std::move(body)));
    ASSERT_EQ(sink.records.size(), 1u);
    const tilo::buffer& got = sink.records[0]->Data;
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(std::string(got.data(), got.size()) == data);
    if (c.inPlace) {
      EXPECT_EQ(got.data(), bodyAt + offset + 96);
    }
  }

  // A small decompressed record keeps room in front of its data for its
  // answer's packet headers and a number.
  RecordSink sink;
  USB::LinkReceiver receiver("conn_id:1", sink);
  const std::string wire = Reference(tilo::kIrpRequest, IrpBody(Body(400, true)), tilo::kComprLz4, {}, 0);
  ASSERT_NE(tilo::le::get32(wire.data(), 0) & Link::kCompressedBit, 0u);
  tilo::buffer body = tilo::alloc_buffer_data();
  body.assign(wire.data() + 8, wire.size() - 8);
  ASSERT_TRUE(receiver.Handle(tilo::le::get32(wire.data(), 0),
                              static_cast<std::int32_t>(wire.size() - 8), std::move(body)));
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_TRUE(std::string(sink.records[0]->Data.data(), sink.records[0]->Data.size()) ==
              Body(400, true));
  EXPECT_GE(sink.records[0]->Data.headroom(),
            WUNP_common::kPacketOverhead + Link::kNumberedOverhead);
}

// A record framed and enciphered in its own storage is stored for replay as
// written: a new link (with another key offered) replays the same bytes.
TEST(LinkFraming, APacketEncipheredInPlaceIsReplayedAsWritten) {
  ShortTimings timings{3000};
  TranslatorDoubles doubles;
  TestDelegate delegate;
  TransportPair first = MakeRawLink(LinkKind::kSocketPair);
  auto t = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(77, 0, true, first.transport, delegate.Shared(), delegate.loop()));
  t->SetRC4Key(kKey);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  std::mt19937 random(7);
  const WUNP_in record = MakeRecord(5, 4000, false, random);
  unsigned plain = 0;
  const tilo::buffer engine = tilo::make_network_packet(plain, record, tilo::kComprNone, true);
  const std::string expected =
      Reference(tilo::kIrpRequest, std::string(engine.data() + 8, engine.size() - 8),
                tilo::kComprNone, kKey, 1);
  EXPECT_EQ(doubles.For(t.get())->Send(record), 0);
  EXPECT_TRUE(ReadExactly(*first.peer, expected.size()) == expected);

  TransportPair second = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(second.transport, {9, 9, 9}));
  EXPECT_TRUE(ReadExactly(*second.peer, expected.size()) == expected);
  EXPECT_TRUE(EndAndRelease(t, delegate));
}

// Bodies read straight into their own storage and bodies past that size,
// read through the byte transport's growing buffer, arrive whole both ways.
TEST(LinkFraming, LargeRecordsCrossWholeBothWays) {
  BackToBack link(LinkKind::kSocketPair, 0, {});
  ASSERT_TRUE(link.ok());
  Ends& e = link.ends();
  std::mt19937 random(99);
  const std::vector<WUNP_in> records = {MakeRecord(1, 1024 * 1024, true, random),
                                        MakeRecord(2, 5 * 1024 * 1024, true, random),
                                        MakeRecord(3, 300, false, random)};
  ExpectCrossBothWays(e, records, records);
  EXPECT_TRUE(link.End());
}

}  // namespace
}  // namespace corvane::testing::link
