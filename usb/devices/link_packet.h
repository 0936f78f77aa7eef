#pragma once

// The bytes of a USB device link: an 8-byte header {type word, length}, both
// little-endian, then the body. Request and reply bodies are the engine's IRP
// records; the link adds compression, the RC4 cipher, a reset and a
// set-compression packet, and numbered packets with acknowledgements for
// links that keep their device across reconnects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/packet.h"

namespace corvane::USB::Link {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kTypeMask = 0x0Fu;
inline constexpr std::uint32_t kZlibBit = 1u << 4;
inline constexpr std::uint32_t kLz4Bit = 1u << 5;
inline constexpr std::uint32_t kCipherBit = 1u << 30;
inline constexpr std::uint32_t kCompressedBit = 1u << 31;

enum WireType : std::uint32_t {
  kIrpRequest = 2,
  kIrpReply = 3,
  kReset = 6,
  kSetCompression = 7,
  kNumbered = 13,
  kAck = 14,
};

// Number and inner header in front of a numbered packet's inner body.
inline constexpr std::size_t kNumberedOverhead = 16;
// Room kept in front of a received body or record: a link header and a
// number, so that a record taken over from it can become its answer packet,
// framed and numbered, where it lies.
inline constexpr std::size_t kFramingRoom = kHeaderSize + kNumberedOverhead;
// The largest body accepted: the engine's decompression ceiling (the largest
// URB buffer plus record room); a numbered packet may add its 16 bytes.
inline constexpr std::int64_t kMaxBody = static_cast<std::int64_t>(tilo::kMaxUncompressedSize);
inline constexpr std::int64_t kMaxNumberedBody = kMaxBody + static_cast<std::int64_t>(kNumberedOverhead);

inline constexpr std::uint32_t kSetCompressionWords[3] = {7u, 0x80000017u, 0x80000027u};

// The set-compression type word for a kind (anything but 1 and 2 is none).
std::uint32_t SetCompressionWord(int kind);
// The kind a set-compression type word names.
tilo::ECompr KindFromWord(std::uint32_t typeWord);
// "zlib", "lz4" or "no".
const char* CompressionName(int kind);

// A header alone: {type word, length}.
tilo::buffer Header(std::uint32_t typeWord, std::uint32_t length);

// RC4 over `length` bytes in place, the key schedule run afresh. The key
// holds at least one byte.
void Cipher(const std::vector<unsigned char>& key, void* bytes, std::size_t length);

// The wire packet for a complete engine packet: compressed with `kind` when
// the body is at least 160 bytes and shrinks by a third, enciphered when
// `key` is not empty, its engine type (0 request, 1 reply) replaced by the
// wire type. Nothing for any other engine type or a malformed packet.
// With `headroom` the packet starts that many (zero) bytes into the buffer,
// room for NumberInPlace or for the caller to drop.
std::optional<tilo::buffer> FromEnginePacket(const tilo::buffer& packet, int kind,
                                             const std::vector<unsigned char>& key,
                                             std::size_t headroom = 0);

// The same in the packet's own storage, for a packet handed over: the link
// header goes over the engine's, the room in front is taken back from bytes
// dropped there and the body is enciphered where it lies, so an uncompressed
// packet crosses without a copy of its body. Whoever else holds the packet
// must read nothing from it afterwards. Without that room the packet is
// copied as above; the bytes are those FromEnginePacket gives either way.
std::optional<tilo::buffer> TakeEnginePacket(tilo::buffer packet, int kind,
                                             const std::vector<unsigned char>& key,
                                             std::size_t headroom = 0);

// A numbered packet around a complete packet.
tilo::buffer Numbered(unsigned long long number, const void* packet, std::size_t length);
// The same without copying the packet: `framed` holds kNumberedOverhead
// bytes of room and then the packet, and becomes the numbered packet.
void NumberInPlace(tilo::buffer& framed, unsigned long long number);
// An acknowledgement of one number.
tilo::buffer Ack(unsigned long long number);

}  // namespace corvane::USB::Link
