// What the transport writes: every packet kind as bytes read at the far end.

#include <gtest/gtest.h>

#include "tests/usb/devices/transport_support.h"
#include "usb/devices/link_packet.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;

// Taking each byte as unsigned char keeps c >> 4 within 0 to 15; a signed byte from 0x80 up would
// give a negative index into digits. The space goes in front of each byte but the first, so the
// bytes 0x17 0x00 read "17 00" with nothing trailing.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The size in the engine header is taken from body itself, so header and body cannot disagree. The
// length is passed to assign because both may contain zero bytes.
tilo::buffer Engine(std::uint32_t type, const std::string& body) {
  tilo::buffer packet;
  const std::string bytes = Packet(type, static_cast<std::int32_t>(body.size()), body);
  packet.assign(bytes.data(), bytes.size());
  return packet;
}

// Eight letters over and over: a body of this kind shrinks far below two thirds once it is long
// enough to be compressed at all.
std::string Compressible(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = "abcdefgh"[i % 8];
  return body;
}

// The size is also the seed, so equal sizes give equal bytes in every run and a failure can be
// repeated. Such bytes do not shrink under compression.
std::string Random(std::size_t size) {
  std::mt19937 random(size);
  std::string body(size, '\0');
  for (auto& c : body) c = static_cast<char>(random());
  return body;
}

// The zeros are also what Read() returns when no whole header arrived; no test here expects type
// 0, so a missing packet fails the type check.
struct WirePacket {
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  std::string body;
};

class LinkWire : public ::testing::Test {
 protected:
  // May be called several times in one test, as the loop over compression kinds does: the former
  // transport is ended before its socket pair is replaced. A failed ASSERT_TRUE leaves only this
  // function, not the test that called it.
  void Make(int compression) {
    EXPECT_TRUE(EndAndRelease(transport_, delegate_));
    pair_ = MakeRawLink(LinkKind::kSocketPair);
    ASSERT_TRUE(pair_.transport && pair_.peer);
    auto made = USB::Transport::Create(7, compression, false, pair_.transport, delegate_.Shared(),
                                       delegate_.loop());
    transport_ = std::static_pointer_cast<USB::TiloUSBTransport>(made);
  }
  // The USB transport ends before the byte transport under it is shut down. pair_.transport is
  // null in a test that never made a link, hence the check.
  ~LinkWire() override {
    EXPECT_TRUE(EndAndRelease(transport_, delegate_));
    if (pair_.transport) pair_.transport->Shutdown();
  }

  // The header is two little-endian 32-bit words, type then body length, so "17 00 00 80 00 00 00
  // 00" is type 0x80000017 with no body. Exactly length bytes are read after it, which leaves the
  // next packet's header at the front for the next call.
  WirePacket Read() {
    WirePacket p;
    const std::string header = ReadExactly(*pair_.peer, 8);
    if (header.size() != 8) return p;
    p.type = tilo::le::get32(header.data(), 0);
    p.length = tilo::le::get32(header.data(), 4);
    p.body = ReadExactly(*pair_.peer, p.length);
    return p;
  }

  // Members are destroyed in reverse order, so transport_ must stay below the pair, the delegate
  // and the timings it works with.
  ShortTimings timings_;
  TranslatorDoubles doubles_;
  TestDelegate delegate_;
  TransportPair pair_;
  std::shared_ptr<USB::TiloUSBTransport> transport_;
};

TEST_F(LinkWire, ControlPacketsHaveTheirFixedBytes) {
  Make(0);
  EXPECT_EQ(transport_->sendReset(), 0);
  EXPECT_EQ(Hex(ReadExactly(*pair_.peer, 8)), "06 00 00 00 00 00 00 00");
  const std::pair<int, const char*> cases[] = {
      {1, "17 00 00 80 00 00 00 00"},
      {2, "27 00 00 80 00 00 00 00"},
      {0, "07 00 00 00 00 00 00 00"},
      {5, "07 00 00 00 00 00 00 00"},
  };
  for (const auto& [kind, bytes] : cases) {
    // The call itself writes a packet, and it is read back at once so that the next kind's bytes
    // are not mixed with it. Kind 5 is unknown and gives the same bytes as 0, no compression.
    transport_->SetCompression(kind);
    EXPECT_EQ(Hex(ReadExactly(*pair_.peer, 8)), bytes) << kind;
  }
}

TEST_F(LinkWire, EngineTypesMapToWireTypesAndOthersStayHome) {
  Make(0);
  const std::string body = Compressible(100);
  EXPECT_EQ(transport_->send(Engine(0, body), nullptr), 0);
  WirePacket p = Read();
  EXPECT_EQ(p.type, 2u);
  EXPECT_EQ(p.body, body);
  EXPECT_EQ(transport_->send(Engine(1, body), nullptr), 0);
  EXPECT_EQ(Read().type, 3u);
  // The device description (type 4) and any other type never leave.
  for (std::uint32_t type : {2u, 3u, 4u, 5u, 15u}) {
    // The result is 0 although nothing is written, so the return value cannot show that a packet
    // was dropped.
    EXPECT_EQ(transport_->send(Engine(type, body), nullptr), 0) << type;
  }
  // The reset serves as a marker: had one of the five packets gone out, Read() would return that
  // one first. This avoids waiting for bytes that never come.
  EXPECT_EQ(transport_->sendReset(), 0);
  EXPECT_EQ(Read().type, 6u);  // nothing was written before it
}

TEST_F(LinkWire, BodiesFrom160BytesAreCompressedWhenTheyShrinkByAThird) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    Make(kind);
    const std::uint32_t kindBit = kind == 1 ? Link::kZlibBit : Link::kLz4Bit;

    // One byte below the threshold: the body would shrink well, yet it goes out as it is and
    // without flag bits.
    const std::string small = Compressible(159);
    transport_->send(Engine(0, small), nullptr);
    WirePacket p = Read();
    EXPECT_EQ(p.type, 2u);
    EXPECT_EQ(p.body, small);

    const std::string body = Compressible(160);
    transport_->send(Engine(1, body), nullptr);
    p = Read();
    EXPECT_EQ(p.type, Link::kCompressedBit | kindBit | 3u);
    // Two thirds of 160 is 106.67, so 106 is the largest whole length that still saves a third.
    EXPECT_LE(p.length, 106u);
    tilo::buffer compressed;
    compressed.assign(p.body.data(), p.body.size());
    unsigned retries = 0;
    // The cast relies on the kinds 1 and 2 having the same values in tilo::ECompr.
    tilo::buffer plain = tilo::uncompress(static_cast<tilo::ECompr>(kind), compressed, 0, retries);
    EXPECT_EQ(std::string(plain.data(), plain.size()), body);
    (void)retries;

    // Long enough to be tried, but it does not shrink by a third, so the plain bytes and the plain
    // type must go out.
    const std::string noise = Random(4096);
    transport_->send(Engine(0, noise), nullptr);
    p = Read();
    EXPECT_EQ(p.type, 2u);
    EXPECT_EQ(p.body, noise);
  }
}

TEST_F(LinkWire, EncipheredBodiesStartAtTheKeystreamsBeginningAfterCompression) {
  Make(1);
  const std::vector<unsigned char> key = {0x13, 0x37, 0x42, 0x99, 0x01};
  transport_->SetRC4Key(key);
  // 300 bytes are above the compression threshold, but random ones do not shrink, so only the
  // cipher bit is expected. Sending the body twice tells a restarted keystream from a running one,
  // which would give two different results.
  const std::string body = Random(300);
  transport_->send(Engine(0, body), nullptr);
  transport_->send(Engine(0, body), nullptr);
  const WirePacket first = Read();
  const WirePacket second = Read();
  EXPECT_EQ(first.type, Link::kCipherBit | 2u);
  EXPECT_EQ(first.body, second.body);  // every packet restarts the keystream
  std::string plain = first.body;
  // RC4 combines the data with its keystream by XOR, so the same call that enciphers also
  // deciphers, in place.
  Link::Cipher(key, plain.data(), plain.size());
  EXPECT_EQ(plain, body);

  // Compression first, then the cipher over the compressed bytes.
  const std::string compressible = Compressible(4000);
  transport_->send(Engine(1, compressible), nullptr);
  const WirePacket p = Read();
  EXPECT_EQ(p.type, Link::kCompressedBit | Link::kCipherBit | Link::kZlibBit | 3u);
  std::string opened = p.body;
  // Undone in the reverse order of sending: the cipher first, then the compression.
  Link::Cipher(key, opened.data(), opened.size());
  tilo::buffer compressed;
  compressed.assign(opened.data(), opened.size());
  unsigned retries = 0;
  tilo::buffer out = tilo::uncompress(tilo::kComprZlib, compressed, 0, retries);
  EXPECT_EQ(std::string(out.data(), out.size()), compressible);
}

TEST_F(LinkWire, KeepDeviceLinksNumberEveryPacketFromOne) {
  // Make() always passes false for keep-device, so this test builds its link by hand.
  pair_ = MakeRawLink(LinkKind::kSocketPair);
  auto made =
      USB::Transport::Create(8, 0, true, pair_.transport, delegate_.Shared(), delegate_.loop());
  transport_ = std::static_pointer_cast<USB::TiloUSBTransport>(made);
  EXPECT_EQ(transport_->sendReset(), 0);
  // The first 8 bytes are the wrapper's header, type 0x0D and length 0x10. Those 16 bytes are the
  // 8-byte packet number, 1, and the whole 8-byte reset packet, 24 bytes in all.
  EXPECT_EQ(Hex(ReadExactly(*pair_.peer, 24)),
            "0D 00 00 00 10 00 00 00 01 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00");
  // The peer has read the packet but sends nothing back, and the packet still shows in Sent().
  EXPECT_EQ(transport_->Sent().GetStat(), "[1]: 1");
}

// Keep-device numbers each engine packet around exactly the bytes it would
// write without keep-device, whatever compression and cipher made them;
// once turned off, the plain bytes go out again.
TEST_F(LinkWire, KeepDeviceWrapsTheSamePacketBytesItWouldWritePlain) {
  const std::vector<unsigned char> key = {0x13, 0x37, 0x42};
  struct Row {
    int kind;
    bool cipher;
    std::string body;
  };
  // The rows cover plain, compressed, enciphered and both together, and with {2, false,
  // Random(300)} a body that is sent plain although compression is on.
  const Row rows[] = {{0, false, Random(1)},        {0, false, Random(65536)},
                      {1, false, Compressible(4000)}, {2, true, Compressible(70000)},
                      {2, false, Random(300)},      {0, true, Random(16384)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + (row.cipher ? " cipher " : " ") +
                 std::to_string(row.body.size()));
    EXPECT_TRUE(EndAndRelease(transport_, delegate_));
    pair_ = MakeRawLink(LinkKind::kSocketPair);
    auto made = USB::Transport::Create(10, row.kind, true, pair_.transport, delegate_.Shared(),
                                       delegate_.loop());
    transport_ = std::static_pointer_cast<USB::TiloUSBTransport>(made);
    if (row.cipher) transport_->SetRC4Key(key);
    const tilo::buffer engine = Engine(1, row.body);
    const std::string engineBytes(engine.data(), engine.size());
    // An empty key stands for no cipher.
    const std::vector<unsigned char> used = row.cipher ? key : std::vector<unsigned char>{};
    const auto plain = Link::FromEnginePacket(engine, row.kind, used);
    ASSERT_TRUE(plain);
    // The number is 1 in each row because each row has a new transport.
    const tilo::buffer numbered = Link::Numbered(1, plain->data(), plain->size());
    EXPECT_EQ(transport_->send(engine, nullptr), 0);
    EXPECT_EQ(ReadExactly(*pair_.peer, numbered.size()),
              std::string(numbered.data(), numbered.size()));
    EXPECT_EQ(std::string(engine.data(), engine.size()), engineBytes);  // the engine's is untouched
    // The same engine buffer is sent again, now without the 16 bytes of wrapper. Had the first
    // send enciphered or changed it in place, this second packet would come out wrong.
    transport_->DisableKeepdev();
    EXPECT_EQ(transport_->send(engine, nullptr), 0);
    EXPECT_EQ(ReadExactly(*pair_.peer, plain->size()), std::string(plain->data(), plain->size()));
  }
}

// The null byte transport must show up as an error from send, not from Create. pair_ stays empty,
// so the fixture's destructor has no byte transport to shut down.
TEST_F(LinkWire, WithoutByteTransportASendFailsAsNotConnected) {
  auto made = USB::Transport::Create(9, 0, false, nullptr, delegate_.Shared(), delegate_.loop());
  transport_ = std::static_pointer_cast<USB::TiloUSBTransport>(made);
  EXPECT_EQ(transport_->send(Engine(0, Compressible(100)), nullptr), IO::kNotConnected);
}

}  // namespace
}  // namespace corvane::testing::link
