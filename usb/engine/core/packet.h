#pragma once

#include <cstdint>
#include <optional>

#include "usb/engine/core/buffer.h"

namespace tilo {

// Engine packet types (low four bits of the header's type word).
enum TypeTcpPackage : std::uint32_t {
  kIrpRequest = 0,
  kIrpReply = 1,
  kDeviceDescription = 4,
};

enum ECompr : int {
  kComprNone = 0,
  kComprZlib = 1,
  kComprLz4 = 2,
};

// The 8-byte engine packet header: type word (bits 0-3 the packet type,
// bit 31 set when the payload is compressed) and payload length, both
// little-endian.
struct DataHeader {
  static constexpr std::size_t kSize = 8;
  static constexpr std::uint32_t kCompressedBit = 0x80000000u;
  static constexpr std::uint32_t kTypeMask = 0x0Fu;

  std::uint32_t type = 0;
  std::uint32_t length = 0;

  std::uint32_t packetType() const { return type & kTypeMask; }
  bool compressed() const { return (type & kCompressedBit) != 0; }

  static DataHeader read(const void* bytes);
  void write(void* bytes) const;
};

// [type][body size][body].
buffer make_network_packet(TypeTcpPackage type, const buffer& body);

// The header of a packet of at least 8 bytes whose length word plus 8 is its
// size; nothing otherwise.
std::optional<DataHeader> is_network_packet(const buffer& packet);

// Compression kind named by link flags: bit 2 LZ4, else bit 1 zlib, else none.
ECompr hasCompression(unsigned short flags);

}  // namespace tilo
