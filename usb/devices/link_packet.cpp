/*
 * Converts engine packets to the link's wire form and builds the link's own numbered and
 * acknowledgement packets. A packet has its type mapped first, is then compressed if that pays,
 * and is enciphered last; numbering wraps the finished result. There are two routes to the same
 * bytes: one copies the packet, the other reuses its storage and falls back to the copy when the
 * room in front cannot be regained. Headroom stays outside the length field and the cipher, so
 * every offset into a framed packet has to add it.
 */
#include "usb/devices/link_packet.h"

#include <cstring>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/rc4.h"

namespace corvane::USB::Link {

// The kind is checked before it serves as an index, so an unknown value gets the plain word
// instead of reading past the table.
std::uint32_t SetCompressionWord(int kind) {
  if (kind == tilo::kComprZlib || kind == tilo::kComprLz4) return kSetCompressionWords[kind];
  return kSetCompressionWords[0];
}

// The kind bits count only together with the compressed bit: 0x80000027 gives LZ4, while 0x27
// gives none. LZ4 wins if both kind bits are set.
tilo::ECompr KindFromWord(std::uint32_t typeWord) {
  if (!(typeWord & kCompressedBit)) return tilo::kComprNone;
  if (typeWord & kLz4Bit) return tilo::kComprLz4;
  if (typeWord & kZlibBit) return tilo::kComprZlib;
  return tilo::kComprNone;
}

const char* CompressionName(int kind) {
  switch (kind) {
    case tilo::kComprZlib: return "zlib";
    case tilo::kComprLz4: return "lz4";
    default: return "no";
  }
}

tilo::buffer Header(std::uint32_t typeWord, std::uint32_t length) {
  tilo::buffer out = tilo::alloc_buffer_data();
  out.resize(kHeaderSize);
  tilo::le::put32(out.data(), 0, typeWord);
  tilo::le::put32(out.data(), 4, length);
  return out;
}

// RC4 is its own inverse, so the same call with the same key also deciphers. The fresh state makes
// each body independent of those before it; an empty key leaves the bytes as they are.
void Cipher(const std::vector<unsigned char>& key, void* bytes, std::size_t length) {
  if (key.empty() || length == 0) return;
  unsigned char state[kRc4StateSize];
  rc4_init(state, key.data(), static_cast<int>(key.size()));
  auto* p = static_cast<char*>(bytes);
  rc4_crypt(state, p, p, static_cast<int>(length));
}

namespace {

// A header at `headroom` in a buffer with room for `body` more bytes; the
// room in front is zero.
tilo::buffer FramedHeader(std::size_t headroom, std::uint32_t typeWord, std::size_t body) {
  tilo::buffer out = tilo::alloc_buffer_data(headroom + kHeaderSize + body);
  // The size stops at the header's end although the body's room is already reserved; the caller
  // adds the body, while the length field counts it from the start.
  out.resize(headroom + kHeaderSize);
  tilo::le::put32(out.data(), headroom, typeWord);
  tilo::le::put32(out.data(), headroom + 4, static_cast<std::uint32_t>(body));
  return out;
}

// The wire type for an engine packet, or 0 for one the link does not carry.
std::uint32_t WireTypeOf(const tilo::buffer& packet) {
  // Shorter packets have no complete header, and stopping here also keeps the callers' body length
  // subtraction from wrapping. The result 0 is free to mean "not carried" because the wire types
  // used are 2 and 3.
  if (packet.size() < kHeaderSize) return 0;
  switch (tilo::le::get32(packet.data(), 0) & kTypeMask) {
    case tilo::kIrpRequest: return kIrpRequest;
    case tilo::kIrpReply: return kIrpReply;
    default: return 0;
  }
}

bool Compressible(int kind, std::size_t bodyLength) {
  return (kind == tilo::kComprZlib || kind == tilo::kComprLz4) &&
         bodyLength >= tilo::kCompressionThreshold;
}

// The body compressed straight behind its header (compressed and kind bits
// set), or nothing when it does not shrink by a third.
std::optional<tilo::buffer> CompressedFrame(std::size_t headroom, std::uint32_t typeWord,
                                            int kind, const char* body, std::size_t bodyLength) {
  // The output limit is what enforces the saving: a 300-byte body gets 200 bytes, and a result
  // that does not fit counts as no compression. The 64-bit product avoids overflow when doubling.
  const auto capacity = static_cast<unsigned>((2ull * bodyLength) / 3);
  tilo::buffer out = FramedHeader(headroom, 0, capacity);
  const std::size_t start = headroom + kHeaderSize;
  out.resize_for_overwrite(start + capacity);
  const int n = tilo::do_compress(static_cast<tilo::ECompr>(kind), out.data() + start, body,
                                  static_cast<unsigned>(bodyLength), capacity);
  if (n < 0) return std::nullopt;
  // Trimmed to the bytes really produced, since Encipher takes the body's end from the buffer
  // size.
  out.resize_for_overwrite(start + static_cast<std::size_t>(n));
  typeWord |= kCompressedBit | (kind == tilo::kComprLz4 ? kLz4Bit : kZlibBit);
  tilo::le::put32(out.data(), headroom, typeWord);
  tilo::le::put32(out.data(), headroom + 4, static_cast<std::uint32_t>(n));
  return out;
}

// Enciphers a framed packet's body in place and flags it in the header.
void Encipher(tilo::buffer& out, std::size_t headroom, const std::vector<unsigned char>& key) {
  // Runs after compression, as enciphered bytes would hardly shrink. The header itself stays
  // readable, so a receiver can see the cipher bit before touching the body.
  if (key.empty()) return;
  const std::size_t start = headroom + kHeaderSize;
  Cipher(key, out.data() + start, out.size() - start);
  tilo::le::put32(out.data(), headroom, tilo::le::get32(out.data(), headroom) | kCipherBit);
}

}  // namespace

std::optional<tilo::buffer> FromEnginePacket(const tilo::buffer& packet, int kind,
                                             const std::vector<unsigned char>& key,
                                             std::size_t headroom) {
  // The engine builds its records plain; keep only the type bits we own.
  const std::uint32_t typeWord = WireTypeOf(packet);
  if (typeWord == 0) return std::nullopt;
  const std::size_t bodyLength = packet.size() - kHeaderSize;
  const char* body = packet.data() + kHeaderSize;
  std::optional<tilo::buffer> out;
  if (Compressible(kind, bodyLength)) out = CompressedFrame(headroom, typeWord, kind, body, bodyLength);
  // Reached for bodies that are too short, for kinds without compression and for bodies that did
  // not shrink enough; all go out plain.
  if (!out) {
    out = FramedHeader(headroom, typeWord, bodyLength);
    out->append(body, bodyLength);
  }
  Encipher(*out, headroom, key);
  return out;
}

std::optional<tilo::buffer> TakeEnginePacket(tilo::buffer packet, int kind,
                                             const std::vector<unsigned char>& key,
                                             std::size_t headroom) {
  const std::uint32_t typeWord = WireTypeOf(packet);
  if (typeWord == 0) return std::nullopt;
  const std::size_t bodyLength = packet.size() - kHeaderSize;
  // Compression writes to a new buffer and only reads the packet, so after a failed attempt the
  // packet is still whole for the in-place route.
  if (Compressible(kind, bodyLength)) {
    std::optional<tilo::buffer> out =
        CompressedFrame(headroom, typeWord, kind, packet.data() + kHeaderSize, bodyLength);
    if (out) {
      Encipher(*out, headroom, key);
      return out;
    }
  }
  if (!packet.restore_front(headroom)) {
    // Compression is already ruled out at this point, so kComprNone spares a second attempt.
    return FromEnginePacket(packet, tilo::kComprNone, key, headroom);
  }
  // The regained bytes may still hold old content, and the room in front is promised to be zero.
  // The body length was taken earlier because the packet's size now includes the headroom.
  std::memset(packet.data(), 0, headroom);
  tilo::le::put32(packet.data(), headroom, typeWord);
  tilo::le::put32(packet.data(), headroom + 4, static_cast<std::uint32_t>(bodyLength));
  Encipher(packet, headroom, key);
  return packet;
}

tilo::buffer Numbered(unsigned long long number, const void* packet, std::size_t length) {
  // The length covers the number and the whole inner packet with its header: 20 bytes inside give
  // a length of 28 and 36 bytes in total.
  tilo::buffer out = Header(kNumbered, static_cast<std::uint32_t>(length + 8));
  out.resize(kHeaderSize + 8);
  tilo::le::put64(out.data(), kHeaderSize, number);
  out.append(packet, length);
  return out;
}

// The 16 bytes of room become the outer header and the number. The buffer must hold at least
// those, or the length wraps and the writes run past its end.
void NumberInPlace(tilo::buffer& framed, unsigned long long number) {
  tilo::le::put32(framed.data(), 0, kNumbered);
  tilo::le::put32(framed.data(), 4, static_cast<std::uint32_t>(framed.size() - kHeaderSize));
  tilo::le::put64(framed.data(), kHeaderSize, number);
}

tilo::buffer Ack(unsigned long long number) {
  tilo::buffer out = Header(kAck, 8);
  out.resize(kHeaderSize + 8);
  tilo::le::put64(out.data(), kHeaderSize, number);
  return out;
}

}  // namespace corvane::USB::Link
