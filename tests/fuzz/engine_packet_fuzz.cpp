// Compressed packet bodies arrive from the peer: decompression must refuse
// corrupt data and anything that would grow past its ceiling. What the
// sender compresses, the receiver's decompression gives back unchanged:
// the input's own bytes, and (when small) what an input inflated to.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/packet.h"

namespace {

// Compressed as the sender does, then decompressed as the receiver does.
void RoundTrip(tilo::ECompr kind, const char* bytes, size_t size) {
  tilo::DataHeader header;
  header.length = static_cast<uint32_t>(size);
  const tilo::buffer body = tilo::compress(kind, header, bytes);
  if (body.empty()) return;  // did not shrink enough to be sent compressed
  if ((header.type & tilo::DataHeader::kCompressedBit) == 0 || header.length != body.size())
    __builtin_trap();
  unsigned retries = 0;
  const tilo::buffer plain = tilo::uncompress(kind, body, static_cast<unsigned>(size), retries);
  if (plain.size() != size || std::memcmp(plain.data(), bytes, size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto kind = static_cast<tilo::ECompr>(data[0] % 3);
  tilo::buffer body = tilo::alloc_buffer_data();
  body.assign(data + 1, size - 1);
  (void)tilo::is_network_packet(body);
  unsigned retries = 0;
  const tilo::buffer plain = tilo::uncompress(kind, body, 0, retries);
  if (plain.size() > tilo::kMaxUncompressedSize) __builtin_trap();
  if (kind == tilo::kComprNone) return 0;
  RoundTrip(kind, reinterpret_cast<const char*>(data + 1), size - 1);
  if (!plain.empty() && plain.size() <= 64 * 1024) RoundTrip(kind, plain.data(), plain.size());
  return 0;
}
