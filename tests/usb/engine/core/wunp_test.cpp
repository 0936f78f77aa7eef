/*
 * Checks how an IRP record travels as bytes: the writer turns a WUNP_common into an 8-byte packet
 * header, a 96-byte record and the data, and the reader turns that payload back into a WUNP_in.
 * The packet from make_network_packet is the reference that the start/finish pair,
 * take_network_packet and wrap_network_packet must match byte for byte. The last two reuse
 * storage, so their tests compare data pointers too and use shared buffers or too little room to
 * see them decline. Further tests cover the record itself: its one-shot completion, clear and
 * detach, its usbfs URB, and its allocation from several threads.
 */
#include "usb/engine/core/wunp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"

namespace {

// Takes a copy by value, so the result can be compared after the buffer has been moved from or
// emptied, as the take and wrap tests need.
std::vector<std::uint8_t> bytesOf(const tilo::buffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

// The payload of a packet: everything after the 8-byte packet header.
std::shared_ptr<WUNP_in> readBack(const tilo::buffer& packet) {
  // The pointer overload copies the data part, so the record stays usable once a temporary packet
  // passed in here is gone.
  return tilo::read_network_record(packet.data() + 8, packet.size() - 8);
}

// Gives the fields distinct, mostly multi-byte values, so that two swapped fields or a wrong byte
// order change the packet. NoReply and Stream stay unset. With three data bytes the whole packet
// is 8 + 96 + 3 = 107 bytes.
WUNP_common sampleRecord() {
  WUNP_common r;
  r.Opaque = true;
  r.X64 = true;
  r.Bit1 = true;
  r.Irp = 0x01020304;
  r.Status = static_cast<std::int32_t>(0xC0000001u);
  r.setInformation(0x1122334455667788ull);
  r.Cancel = 7;
  r.MajorFunction = 15;
  r.MinorFunction = 9;
  for (unsigned i = 0; i < 8; ++i) r.Parameters[i] = 0xA0000000u + i;
  r.Data = tilo::alloc_buffer_data();
  r.Data.assign("\x10\x20\x30", 3);
  return r;
}

}  // namespace

TEST(IrpRecordWriter, EmptyRecordIsA104BytePacketWithZeroReservedBytes) {
  WUNP_common r;
  // A start value that is neither 0 nor a plausible length, so the check below can tell "left
  // alone" from "written".
  unsigned uncompressed = 42;
  const tilo::buffer packet = tilo::make_network_packet(uncompressed, r, tilo::kComprLz4, true);
  std::vector<std::uint8_t> expected(104, 0);
  // The length word counts only what follows the packet header, 104 - 8 = 96, while both totals
  // inside the record include the header.
  expected[4] = 96;     // packet length word
  expected[8] = 104;    // TotalLength
  expected[12] = 104;   // TotalLength2
  EXPECT_EQ(bytesOf(packet), expected);
  EXPECT_EQ(uncompressed, 42u) << "no compression attempted below the threshold";

  // Only the last argument differs in kind: true makes a request with type byte 0, as in the
  // expected bytes above, false makes a reply.
  const tilo::buffer reply = tilo::make_network_packet(uncompressed, r, tilo::kComprNone, false);
  EXPECT_EQ(reply.data()[0], 1) << "a reply has packet type 1";
}

TEST(IrpRecordWriter, FieldsLandAtTheirOffsets) {
  const WUNP_common r = sampleRecord();
  unsigned uncompressed = 0;
  const tilo::buffer packet = tilo::make_network_packet(uncompressed, r, tilo::kComprNone, true);
  ASSERT_EQ(packet.size(), 104u + 3);
  // The layout is pinned as literal little-endian bytes rather than rebuilt with the writer's own
  // helpers, so a mistake common to writer and reader still shows. The length word is 107 - 8 = 99
  // (0x63), and the data starts at byte 104.
  const std::uint8_t golden[] = {
      0x00, 0x00, 0x00, 0x00, 0x63, 0x00, 0x00, 0x00,  // packet header: request, 99 bytes
      0x6B, 0x00, 0x00, 0x00, 0x6B, 0x00, 0x00, 0x00,  // TotalLength, TotalLength2 = 107
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Opaque as 1, high half 0
      0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,  // flags X64|Bit1, reserved, Irp
      0x01, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00,  // Status, reserved
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // Information
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Cancel, reserved
      0x0F, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Major, Minor, reserved
      0x00, 0x00, 0x00, 0xA0, 0x01, 0x00, 0x00, 0xA0,  // Parameters slot 0
      0x02, 0x00, 0x00, 0xA0, 0x03, 0x00, 0x00, 0xA0,  // slot 1
      0x04, 0x00, 0x00, 0xA0, 0x05, 0x00, 0x00, 0xA0,  // slot 2 (IoControlCode low)
      0x06, 0x00, 0x00, 0xA0, 0x07, 0x00, 0x00, 0xA0,  // slot 3
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataLength, reserved
      0x10, 0x20, 0x30};
  EXPECT_EQ(bytesOf(packet), std::vector<std::uint8_t>(std::begin(golden), std::end(golden)));
  // IoControlCode() is a view of Parameters[4], which sampleRecord() filled with 0xA0000000 + 4;
  // changing that slot changes the code.
  EXPECT_EQ(r.IoControlCode(), 0xA0000004u);
}

TEST(IrpRecordWriter, RecycledStorageLeavesNoOldBytesAndTheTwoHalvesWriteTheSame) {
  const WUNP_common r = sampleRecord();
  unsigned uncompressed = 0;
  const std::vector<std::uint8_t> fresh =
      bytesOf(tilo::make_network_packet(uncompressed, r, tilo::kComprNone, true));
  // The cache hands out storage that held other bytes; the writer does not
  // zero what it overwrites, so every reserved byte must be set explicitly.
  {
    // Eight 128-byte buffers are filled with 0xFF and released together at the end of the block.
    // The 107-byte packet fits in one of them, so if the next allocation reuses such storage, a
    // reserved byte the writer skipped would read 0xFF instead of 0.
    std::vector<tilo::buffer> dirty;
    for (int i = 0; i < 8; ++i) {
      dirty.push_back(tilo::alloc_buffer_data(128));
      dirty.back().assign(std::string(128, '\xFF').data(), 128);
    }
  }
  EXPECT_EQ(bytesOf(tilo::make_network_packet(uncompressed, r, tilo::kComprNone, true)), fresh);

  // The split form takes the data size separately. The caller puts the data at kPacketOverhead
  // before finish_network_packet, which has to come last because it takes the packet over and may
  // compress it.
  tilo::buffer packet = tilo::start_network_packet(r, r.Data.size(), true);
  ASSERT_EQ(packet.size(), fresh.size());
  std::memcpy(packet.data() + WUNP_common::kPacketOverhead, r.Data.data(), r.Data.size());
  packet = tilo::finish_network_packet(uncompressed, std::move(packet), tilo::kComprNone);
  EXPECT_EQ(bytesOf(packet), fresh);
}

TEST(IrpRecordWriter, EveryFieldRoundTrips) {
  const WUNP_common r = sampleRecord();
  unsigned uncompressed = 0;
  // Written as a reply this time; the packet type lies in the header that readBack() skips, so it
  // has no effect on the record's fields.
  const auto back = readBack(tilo::make_network_packet(uncompressed, r, tilo::kComprNone, false));
  ASSERT_TRUE(back);
  // Compared with literals because sampleRecord() sets neither total: the writer works them out
  // from the data size, 104 + 3.
  EXPECT_EQ(back->TotalLength, 107u);
  EXPECT_EQ(back->TotalLength2, 107u);
  EXPECT_TRUE(back->Opaque);
  EXPECT_TRUE(back->X64);
  EXPECT_TRUE(back->Bit1);
  EXPECT_EQ(back->Irp, r.Irp);
  EXPECT_EQ(back->Status, r.Status);
  EXPECT_EQ(back->information(), r.information());
  EXPECT_EQ(back->Cancel, r.Cancel);
  EXPECT_EQ(back->MajorFunction, r.MajorFunction);
  EXPECT_EQ(back->MinorFunction, r.MinorFunction);
  EXPECT_EQ(back->Parameters, r.Parameters);
  EXPECT_EQ(bytesOf(back->Data), bytesOf(r.Data));
}

TEST(IrpRecordReader, FlagsAndOpaqueAreNormalised) {
  // Flags 0x17 (all four plus an unknown bit) and an Opaque with only its
  // high half set.
  std::vector<std::uint8_t> payload(96, 0);
  // Payload offset 16 is the flags byte. 0x17 is 0x03 (X64 and Bit1) plus 0x14 (NoReply and
  // Stream); the reader accepts the first pair and leaves the second pair false.
  payload[16] = 0x17;
  // Offset 12 is the high half of the 64-bit Opaque at offset 8, so a reader that tested only the
  // low half would see false here.
  payload[12] = 1;
  const auto r = tilo::read_network_record(payload.data(), payload.size());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->X64);
  EXPECT_TRUE(r->Bit1);
  EXPECT_FALSE(r->NoReply);
  EXPECT_FALSE(r->Stream);
  EXPECT_TRUE(r->Opaque);

  unsigned uncompressed = 0;
  const tilo::buffer out = tilo::make_network_packet(uncompressed, *r, tilo::kComprNone, false);
  EXPECT_EQ(static_cast<std::uint8_t>(out.data()[8 + 16]), 0x03);
  // Opaque is a bool in memory, so the value from the wire is not carried through: what arrived as
  // 1 in the high half leaves as 1 in the low half.
  EXPECT_EQ(tilo::le::get32(out.data(), 8 + 8), 1u);
  EXPECT_EQ(tilo::le::get32(out.data(), 8 + 12), 0u);

  // NoReply and Stream are written when set in memory.
  WUNP_common w;
  w.NoReply = true;
  w.Stream = true;
  const tilo::buffer flagged = tilo::make_network_packet(uncompressed, w, tilo::kComprNone, true);
  EXPECT_EQ(static_cast<std::uint8_t>(flagged.data()[8 + 16]), 0x14);
}

// The data size is the smaller of the declared length and the bytes after the 96-byte record. With
// 106 bytes present, a declared 1000 gives 10 and a declared 4 gives 4.
TEST(IrpRecordReader, DataLengthIsCutToTheBytesPresentAndShortPayloadsDropped) {
  const struct {
    std::size_t payload;
    std::uint32_t declared;
    std::size_t expectedData;
  } cases[] = {
      {96 + 10, 1000, 10},     // declared beyond the bytes present
      {96 + 10, 4, 4},         // extra bytes left unread
      {96, 0xFFFFFFFF, 0},     // huge declaration, nothing follows
      {96 + 3, 3, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> payload(c.payload, 0xEE);
    // Zeroing the record part also leaves TotalLength and TotalLength2 at 0, so these cases show
    // that the reader takes the size from its argument and DataLength, not from the totals.
    std::memset(payload.data(), 0, 96);
    tilo::le::put32(payload.data(), 88, c.declared);
    const auto r = tilo::read_network_record(payload.data(), payload.size());
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(r->Data.size(), c.expectedData) << c.payload << " " << c.declared;
  }
  // One byte less than the fixed record: there is nothing to cut down to, so the reader returns
  // null rather than a partly filled record.
  std::vector<std::uint8_t> shortPayload(95, 0);
  EXPECT_FALSE(tilo::read_network_record(shortPayload.data(), shortPayload.size()));
  EXPECT_FALSE(tilo::read_network_record(nullptr, 0));
}

// The threshold counts record plus data but not the packet header: 96 + 63 = 159 stays plain, 96 +
// 64 = 160 is compressed. Both algorithms must share it.
TEST(IrpRecordWriter, CompressionStartsAtA160BytePayload) {
  for (const tilo::ECompr kind : {tilo::kComprZlib, tilo::kComprLz4}) {
    for (const std::size_t dataLength : {63u, 64u}) {
      WUNP_common r;
      r.Data = tilo::alloc_buffer_data();
      r.Data.assign(nullptr, dataLength);  // zeros compress well
      unsigned uncompressed = 7;
      const tilo::buffer packet = tilo::make_network_packet(uncompressed, r, kind, true);
      const auto header = tilo::is_network_packet(packet);
      ASSERT_TRUE(header);
      if (dataLength == 63) {
        EXPECT_FALSE(header->compressed()) << kind;
        // Below the threshold the length argument is not touched, so a caller cannot read it as a
        // result unless the header says the packet is compressed.
        EXPECT_EQ(uncompressed, 7u);
      } else {
        ASSERT_TRUE(header->compressed()) << kind;
        // The compression mark and the packet type are read from the same header, so marking the
        // packet must not disturb the request type.
        EXPECT_EQ(header->packetType(), 0u);
        // The size before compression, 96 + 64, is what uncompress() is given below to restore the
        // payload.
        EXPECT_EQ(uncompressed, 160u);
        tilo::buffer body = tilo::alloc_buffer_data();
        // Only the part after the 8-byte header is compressed; the header stays readable so the
        // receiver can tell how to treat the rest.
        body.assign(packet.data() + 8, packet.size() - 8);
        unsigned retries = 0;
        const tilo::buffer plain = tilo::uncompress(kind, body, uncompressed, retries);
        const auto back = tilo::read_network_record(plain.data(), plain.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Data.size(), 64u);
      }
    }
  }
}

TEST(IrpRecordWriter, UncompressiblePayloadGoesPlainAndSaysSo) {
  WUNP_common r;
  r.Data = tilo::alloc_buffer_data();
  r.Data.resize(400);
  // A linear congruential generator gives the same bytes on each run. The top byte of x is used
  // because the low bits of such a generator repeat after short periods, which a compressor could
  // exploit.
  std::uint32_t x = 12345;
  for (char& c : r.Data.vector()) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  unsigned uncompressed = 0;
  const tilo::buffer packet = tilo::make_network_packet(uncompressed, r, tilo::kComprLz4, true);
  // The payload of 96 + 400 bytes is above the threshold, so compression was tried. All ones means
  // it was tried and given up, unlike the untouched value of a payload too small to try.
  EXPECT_EQ(uncompressed, 0xFFFFFFFFu);
  EXPECT_EQ(packet.size(), 104u + 400);
  EXPECT_EQ(bytesOf(readBack(packet)->Data), bytesOf(r.Data));
}

TEST(IrpRecord, CompletionRunsOnceAndClearAndDetachKeepWhatTheyShould) {
  std::shared_ptr<WUNP_in> r(new WUNP_in());
  // Without a completion postComplete() does nothing and returns false, so callers may call it on
  // any record.
  EXPECT_FALSE(r->postComplete());
  int calls = 0;
  // The callback gets the record itself, not a copy, which the Status check below relies on.
  // postComplete() uses the callback up, so the second call returns false and the count stays at
  // 1.
  r->Completion = [&calls](WUNP_in& self) {
    ++calls;
    self.Status = 5;
    return std::shared_ptr<WUNP_in>(new WUNP_in());
  };
  EXPECT_TRUE(r->postComplete());
  EXPECT_FALSE(r->postComplete());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->Status, 5);

  r->Data.assign("abcd", 4);
  const tilo::buffer held = r->Data;  // e.g. a packet still being sent
  r->setInformation(9);
  // detach() must give the record other storage instead of emptying the shared one: held still
  // needs its four bytes, and the record must not share with it any more.
  r->detach();
  EXPECT_TRUE(r->Data.empty());
  EXPECT_FALSE(r->Data.shares(held));
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(r->Status, 5) << "detach keeps status and information";
  EXPECT_EQ(r->information(), 9u);

  r->Data.assign("xyz", 3);
  r->initURB(2);
  r->Completion = [](WUNP_in&) { return std::shared_ptr<WUNP_in>(); };
  // clear() goes further than detach(): status, information, data, URB and completion all go, so
  // nothing of the earlier request is left when the record is used again.
  r->clear();
  EXPECT_EQ(r->Status, 0);
  EXPECT_EQ(r->information(), 0u);
  EXPECT_TRUE(r->Data.empty());
  EXPECT_EQ(r->getURB(), nullptr);
  EXPECT_FALSE(r->Completion);
}

TEST(IrpRecord, InitUrbGivesAZeroedUsbfsUrbWithItsPackets) {
  std::unique_ptr<WUNP_in> r(new WUNP_in());
  EXPECT_EQ(r->getURB(), nullptr);
  // Old 0xFF contents, so that the byte loop below fails if initURB() only resizes the storage
  // without zeroing it.
  r->Urb.assign(std::string(300, '\xFF').data(), 300);
  usbdevfs_urb* urb = r->initURB(0);
  ASSERT_EQ(r->Urb.size(), sizeof(usbdevfs_urb));
  EXPECT_EQ(urb->number_of_packets, 0);
  EXPECT_EQ(urb, r->getURB());
  for (std::size_t i = 0; i < sizeof(usbdevfs_urb); ++i) {
    if (i < offsetof(usbdevfs_urb, number_of_packets) ||
        i >= offsetof(usbdevfs_urb, number_of_packets) + sizeof(int)) {
      ASSERT_EQ(r->Urb.data()[i], 0) << i;
    }
  }
  // The pointer is taken anew, because Urb grows here and the earlier one may no longer point into
  // it.
  urb = r->initURB(3);
  // The packet descriptors follow the struct as a flexible array that sizeof does not count, so
  // three of them are added to the size.
  EXPECT_EQ(r->Urb.size(), sizeof(usbdevfs_urb) + 3 * sizeof(usbdevfs_iso_packet_desc));
  EXPECT_EQ(urb->number_of_packets, 3);
  EXPECT_EQ(urb->iso_frame_desc[2].length, 0u);
}

// Data shorter than 48 bytes gives null, which callers must check. From 48 on the result points
// into Data itself, so it is good only while that storage stays in place.
TEST(IrpRecord, FuncInterfaceNeedsFortyEightBytes) {
  WUNP_common r;
  r.Data = tilo::alloc_buffer_data();
  r.Data.resize(47);
  EXPECT_EQ(tilo::getFuncInterface(r), nullptr);
  r.Data.resize(48);
  EXPECT_EQ(tilo::getFuncInterface(r), reinterpret_cast<std::uint8_t*>(r.Data.data()));
}

TEST(IrpRecordPool, RecordsAreReusedAcrossThreads) {
  // Many records alive at once (several pool blocks), released and taken again
  // from other threads; ASan and the record contents catch any overlap.
  std::vector<std::shared_ptr<WUNP_in>> records;
  for (unsigned i = 0; i < 200; ++i) {
    records.emplace_back(new WUNP_in());
    records.back()->Irp = i;
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads already run.
    threads.emplace_back([t] {
      for (unsigned i = 0; i < 2000; ++i) {
        std::shared_ptr<WUNP_in> r(new WUNP_in());
        // i stays below 100000, so no two records of these threads get the same number; a record
        // handed out twice would show a foreign value in the check below.
        r->Irp = t * 100000 + i;
        r->Data.assign(&i, sizeof i);
        ASSERT_EQ(r->Irp, t * 100000 + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The first 200 records were alive the whole time, so their numbers must have survived the 8000
  // allocations made by the threads.
  for (unsigned i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]->Irp, i);
}

TEST(IrpRecordReader, TakesTheDataPartOverFromASolelyOwnedPacket) {
  WUNP_common r = sampleRecord();
  r.Data.assign("0123456789", 10);
  unsigned uncompressed = 0;
  tilo::buffer packet = tilo::make_network_packet(uncompressed, r, tilo::kComprNone, true);
  const std::vector<std::uint8_t> sent = bytesOf(packet);

  // Shared: the reader copies and leaves the packet as it was.
  std::shared_ptr<WUNP_in> copied;
  {
    // A second owner makes taking over impossible: the record would otherwise cut the headers off
    // storage that held still reads.
    const tilo::buffer held = packet;
    copied = tilo::read_network_record(packet, tilo::DataHeader::kSize);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied->Data.shares(held));
    EXPECT_EQ(bytesOf(held), sent);
  }

  // Sole owner: the data part is the packet's own storage, minus the headers.
  const char* storage = packet.data();
  auto taken = tilo::read_network_record(std::move(packet), tilo::DataHeader::kSize);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Data.data(), storage + WUNP_common::kPacketOverhead) << "no copy";
  for (const auto& got : {copied, taken}) {
    EXPECT_EQ(got->Irp, r.Irp);
    EXPECT_EQ(got->Parameters, r.Parameters);
    EXPECT_EQ(std::string(got->Data.data(), got->Data.size()), "0123456789");
  }
  // The taken-over data part behaves as any buffer: it grows and is read whole.
  taken->Data.append("ab", 2);
  EXPECT_EQ(std::string(taken->Data.vector().data(), taken->Data.vector().size()), "0123456789ab");

  EXPECT_FALSE(tilo::read_network_record(tilo::buffer(), 0));
  tilo::buffer shortPacket = tilo::alloc_buffer_data();
  // A header plus 95 bytes, one short of a record: the overload that takes packets over refuses it
  // just as the copying one does.
  shortPacket.resize(8 + 95);
  EXPECT_FALSE(tilo::read_network_record(std::move(shortPacket), 8));
}

TEST(IrpRecordWriter, AnAnswerWrittenIntoAReceivedRequestBecomesItsPacket) {
  // A request as the sharing side receives it, its data then grown to hold
  // a transfer, as a bulk IN answer is.
  auto received = [](bool viaCopy) {
    WUNP_common request = sampleRecord();
    request.Data.assign(nullptr, 80);
    unsigned ignored = 0;
    tilo::buffer packet = tilo::make_network_packet(ignored, request, tilo::kComprNone, true);
    std::shared_ptr<WUNP_in> r =
        viaCopy ? readBack(packet)
                : tilo::read_network_record(std::move(packet), tilo::DataHeader::kSize);
    r->Data.resize_for_overwrite(80 + 70000);
    for (std::size_t i = 80; i < r->Data.size(); ++i) r->Data.data()[i] = static_cast<char>(i / 7);
    r->Status = 0x1234;
    r->setInformation(70000);
    return r;
  };
  struct Case {
    const char* name;
    bool viaCopy;       // read from bytes of someone else's, not taken over
    bool shared;        // someone else holds the data too
    bool ownBuffer;     // data made here, without room in front
    tilo::ECompr compression;
    // Whether the record's Data ends up empty because the packet took it, or stays as it was while
    // the packet got a copy.
    bool taken;
  };
  const Case cases[] = {
      {"taken over from the packet", false, false, false, tilo::kComprNone, true},
      {"read by copy", true, false, false, tilo::kComprNone, true},
      {"compressed", false, false, false, tilo::kComprLz4, true},
      {"shared data", false, true, false, tilo::kComprNone, false},
      {"no room in front", false, false, true, tilo::kComprNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<WUNP_in> r = received(c.viaCopy);
    if (c.ownBuffer) {
      // A fresh buffer has its data at the very start, so the 104 header bytes do not fit in
      // front. own goes out of scope after the assignment, which leaves missing room, not sharing,
      // as the only reason to copy.
      tilo::buffer own = tilo::alloc_buffer_data();
      own.assign(r->Data.data(), r->Data.size());
      r->Data = own;
    }
    const std::vector<std::uint8_t> data = bytesOf(r->Data);
    unsigned expectedLength = 0;
    // The reference packet must be made first, since a successful take leaves the record without
    // data.
    const std::vector<std::uint8_t> expected =
        bytesOf(tilo::make_network_packet(expectedLength, *r, c.compression, false));
    // Keeps a second owner alive across the call; writing headers into or compressing away this
    // storage would change what it sees.
    const tilo::buffer holder = c.shared ? r->Data : tilo::buffer();
    const char* at = r->Data.data();

    unsigned length = 0;
    const tilo::buffer packet = tilo::take_network_packet(length, *r, c.compression, false);
    EXPECT_EQ(bytesOf(packet), expected);
    EXPECT_EQ(length, expectedLength);
    if (c.taken) {
      EXPECT_TRUE(r->Data.empty());
      // A compressed packet has other storage, so only the emptied record is checked there. For a
      // plain one the data has not moved and the headers were written in front of it, which means
      // the copying reader leaves that room too.
      if (c.compression == tilo::kComprNone) {
        EXPECT_EQ(packet.data() + WUNP_common::kPacketOverhead, at) << "no copy";
      }
    } else {
      EXPECT_EQ(bytesOf(r->Data), data) << "the record keeps its data";
      EXPECT_EQ(r->Data.data(), at);
    }
    if (c.shared) {
      EXPECT_EQ(bytesOf(holder), data);
    }
  }
}

TEST(IrpRecordWriter, APacketWrittenAroundDataInPlaceHasThePlainPacketsBytes) {
  // Bytes that belong between the packet headers and the data already in place, so wrapping needs
  // 104 + 40 = 144 bytes of room; 143 must be refused.
  constexpr std::size_t kFront = 40;
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t tail;
    bool shared;
    bool wrapped;
  };
  const Case cases[] = {
      {"room to spare", 300, 5000, false, true},
      {"room just enough", WUNP_common::kPacketOverhead + kFront, 1, false, true},
      {"a byte short", WUNP_common::kPacketOverhead + kFront - 1, 64, false, false},
      {"someone else holds the data", 300, 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tilo::buffer data = tilo::alloc_buffer_data(c.room + c.tail);
    data.resize_for_overwrite(c.room + c.tail);
    // Marks the room with 0xEE so that a header byte left unwritten shows up in the comparison;
    // drop_front() then turns it into spare space ahead of the data.
    std::memset(data.data(), 0xEE, c.room);
    for (std::size_t i = 0; i < c.tail; ++i) data.data()[c.room + i] = static_cast<char>(i * 7);
    data.drop_front(c.room);
    const tilo::buffer holder = c.shared ? data : tilo::buffer();
    const char* at = data.data();

    // The reference record holds the front bytes and the tail in one piece, which is what the
    // wrapped packet must look like to its receiver.
    WUNP_common r = sampleRecord();
    r.Data = tilo::alloc_buffer_data();
    r.Data.resize_for_overwrite(kFront + c.tail);
    for (std::size_t i = 0; i < kFront; ++i) r.Data.data()[i] = static_cast<char>(0x40 + i);
    std::memcpy(r.Data.data() + kFront, at, c.tail);
    unsigned ignored = 0;
    const auto expected = bytesOf(tilo::make_network_packet(ignored, r, tilo::kComprNone, true));

    tilo::buffer packet = tilo::wrap_network_packet(data, r, kFront, true);
    // A refusal is an empty packet with data unchanged, so the caller can still fall back to
    // copying.
    if (!c.wrapped) {
      EXPECT_TRUE(packet.empty());
      EXPECT_EQ(data.data(), at) << "left as it was";
      EXPECT_EQ(data.size(), c.tail);
      continue;
    }
    EXPECT_TRUE(data.empty());
    ASSERT_EQ(packet.size(), expected.size());
    EXPECT_EQ(packet.data() + WUNP_common::kPacketOverhead + kFront, at) << "no copy";
    // The test fills the 40 front bytes itself, between the headers and the data in place, before
    // the whole packet is compared.
    std::memcpy(packet.data() + WUNP_common::kPacketOverhead, r.Data.data(), kFront);
    EXPECT_EQ(bytesOf(packet), expected);
  }
}
