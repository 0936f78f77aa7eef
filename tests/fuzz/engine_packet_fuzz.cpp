// Compressed packet bodies arrive from the peer: decompression must refuse
// corrupt data and anything that would grow past its ceiling.
#include <cstddef>
#include <cstdint>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto kind = static_cast<tilo::ECompr>(data[0] % 3);
  tilo::buffer body = tilo::alloc_buffer_data();
  body.assign(data + 1, size - 1);
  (void)tilo::is_network_packet(body);
  unsigned retries = 0;
  const tilo::buffer plain = tilo::uncompress(kind, body, 0, retries);
  if (plain.size() > tilo::kMaxUncompressedSize) __builtin_trap();
  return 0;
}
