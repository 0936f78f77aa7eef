#include "usb/devices/link_packet.h"

#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/rc4.h"

namespace corvane::USB::Link {

std::uint32_t SetCompressionWord(int kind) {
  if (kind == tilo::kComprZlib || kind == tilo::kComprLz4) return kSetCompressionWords[kind];
  return kSetCompressionWords[0];
}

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

void Cipher(const std::vector<unsigned char>& key, void* bytes, std::size_t length) {
  if (key.empty() || length == 0) return;
  unsigned char state[kRc4StateSize];
  rc4_init(state, key.data(), static_cast<int>(key.size()));
  auto* p = static_cast<char*>(bytes);
  rc4_crypt(state, p, p, static_cast<int>(length));
}

namespace {

// A header at `headroom` in a buffer with room for `body` more bytes.
tilo::buffer FramedHeader(std::size_t headroom, std::uint32_t typeWord, std::size_t body) {
  tilo::buffer out = tilo::alloc_buffer_data(headroom + kHeaderSize + body);
  out.resize(headroom + kHeaderSize);
  tilo::le::put32(out.data(), headroom, typeWord);
  tilo::le::put32(out.data(), headroom + 4, static_cast<std::uint32_t>(body));
  return out;
}

}  // namespace

std::optional<tilo::buffer> FromEnginePacket(const tilo::buffer& packet, int kind,
                                             const std::vector<unsigned char>& key,
                                             std::size_t headroom) {
  if (packet.size() < kHeaderSize) return std::nullopt;
  const std::uint32_t engineWord = tilo::le::get32(packet.data(), 0);
  const std::uint32_t engineType = engineWord & kTypeMask;
  std::uint32_t wireType;
  if (engineType == tilo::kIrpRequest) {
    wireType = kIrpRequest;
  } else if (engineType == tilo::kIrpReply) {
    wireType = kIrpReply;
  } else {
    return std::nullopt;
  }
  const std::size_t bodyLength = packet.size() - kHeaderSize;
  const char* body = packet.data() + kHeaderSize;
  // The engine builds its records plain; keep only the type bits we own.
  std::uint32_t typeWord = wireType;

  tilo::buffer out;
  if ((kind == tilo::kComprZlib || kind == tilo::kComprLz4) &&
      bodyLength >= tilo::kCompressionThreshold) {
    tilo::DataHeader header;
    header.type = typeWord;
    header.length = static_cast<std::uint32_t>(bodyLength);
    tilo::buffer compressed = tilo::compress(static_cast<tilo::ECompr>(kind), header, body);
    if (!compressed.empty()) {
      typeWord |= kCompressedBit | (kind == tilo::kComprLz4 ? kLz4Bit : kZlibBit);
      out = FramedHeader(headroom, typeWord, compressed.size());
      out.append(compressed.data(), compressed.size());
    }
  }
  if (out.empty()) {
    out = FramedHeader(headroom, typeWord, bodyLength);
    out.append(body, bodyLength);
  }
  if (!key.empty()) {
    const std::size_t start = headroom + kHeaderSize;
    Cipher(key, out.data() + start, out.size() - start);
    typeWord |= kCipherBit;
    tilo::le::put32(out.data(), headroom, typeWord);
  }
  return out;
}

tilo::buffer Numbered(unsigned long long number, const void* packet, std::size_t length) {
  tilo::buffer out = Header(kNumbered, static_cast<std::uint32_t>(length + 8));
  out.resize(kHeaderSize + 8);
  tilo::le::put64(out.data(), kHeaderSize, number);
  out.append(packet, length);
  return out;
}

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
