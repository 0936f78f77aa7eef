/*
 * Copies the five header fields between a struct and raw bytes at offsets 0, 4, 6, 8 and 12, with
 * no alignment needed.
 */
#include "core/netlink_message.h"

namespace corvane::Core::Netlink {

bool ReadHeader(const uint8_t* data, size_t size, size_t offset, Header& header) {
  // Testing offset first keeps the unsigned subtraction from wrapping. Size 20 with offset 8
  // leaves 12 bytes, so it is refused.
  if (offset > size || size - offset < kHeaderSize) return false;
  const uint8_t* at = data + offset;
  header.length = ReadField<uint32_t>(at);
  header.type = ReadField<uint16_t>(at + 4);
  header.flags = ReadField<uint16_t>(at + 6);
  header.sequence = ReadField<uint32_t>(at + 8);
  header.port_id = ReadField<uint32_t>(at + 12);
  return header.length >= kHeaderSize && header.length <= size - offset;
}

void WriteHeader(uint8_t* out, const Header& header) {
  WriteField<uint32_t>(out, header.length);
  WriteField<uint16_t>(out + 4, header.type);
  WriteField<uint16_t>(out + 6, header.flags);
  WriteField<uint32_t>(out + 8, header.sequence);
  WriteField<uint32_t>(out + 12, header.port_id);
}

}  // namespace corvane::Core::Netlink
