/*
 * Reads and writes 16-, 32- and 64-bit little-endian fields byte by byte, so a field needs no
 * alignment and the host's byte order does not matter. The 64-bit forms are built from two 32-bit
 * ones, low half first.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian fields at explicit offsets of a byte block. Callers check the
// offsets against the block's size; these only assemble and split the bytes.
namespace tilo::le {

inline std::uint16_t get16(const void* base, std::size_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(base) + offset;
  // Bytes 34 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get32(const void* base, std::size_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(base) + offset;
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would not fit after a shift by 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t get64(const void* base, std::size_t offset) {
  return static_cast<std::uint64_t>(get32(base, offset)) |
         (static_cast<std::uint64_t>(get32(base, offset + 4)) << 32);
}

inline void put16(void* base, std::size_t offset, std::uint16_t value) {
  auto* p = static_cast<std::uint8_t*>(base) + offset;
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(void* base, std::size_t offset, std::uint32_t value) {
  auto* p = static_cast<std::uint8_t*>(base) + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void put64(void* base, std::size_t offset, std::uint64_t value) {
  // The cast keeps the low 32 bits; the upper half follows at offset + 4.
  put32(base, offset, static_cast<std::uint32_t>(value));
  put32(base, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace tilo::le
