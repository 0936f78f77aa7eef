/*
 * Builds and checks engine packets, an 8-byte header followed by the body. Both sides keep one
 * rule: the length word counts the body alone, so a 100-byte body makes a 108-byte packet.
 */
#include "usb/engine/core/packet.h"

#include <cstring>

#include "usb/engine/core/le_bytes.h"

namespace tilo {

DataHeader DataHeader::read(const void* bytes) {
  DataHeader h;
  h.type = le::get32(bytes, 0);
  h.length = le::get32(bytes, 4);
  return h;
}

void DataHeader::write(void* bytes) const {
  le::put32(bytes, 0, type);
  le::put32(bytes, 4, length);
}

buffer make_network_packet(TypeTcpPackage type, const buffer& body) {
  // Sized at once and not zeroed: every byte is written below.
  buffer packet = alloc_buffer_data(DataHeader::kSize + body.size());
  packet.resize_for_overwrite(DataHeader::kSize + body.size());
  DataHeader{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(body.size())}.write(
      packet.data());
  if (!body.empty()) std::memcpy(packet.data() + DataHeader::kSize, body.data(), body.size());
  return packet;
}

std::optional<DataHeader> is_network_packet(const buffer& packet) {
  // Must come first, because the header read takes 8 bytes without checking.
  if (packet.size() < DataHeader::kSize) return std::nullopt;
  const DataHeader h = DataHeader::read(packet.data());
  // Added in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 8 would wrap to 7.
  if (static_cast<std::uint64_t>(h.length) + DataHeader::kSize != packet.size()) return std::nullopt;
  return h;
}

ECompr hasCompression(unsigned short flags) {
  // LZ4 wins when both bits are set, so flags 6 give LZ4.
  if (flags & 4) return kComprLz4;
  if (flags & 2) return kComprZlib;
  return kComprNone;
}

}  // namespace tilo
