#pragma once

// Isochronous transfer URBs as a Windows driver lays them out, for the
// data-transfer tests and the layout fuzz corpus.

#include <cstdint>
#include <utility>
#include <vector>

#include "usb/engine/core/le_bytes.h"

namespace corvane::testing {

struct IsoPacket {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// A URB of function 10 with its packets; `transferLength` bytes of OUT data
// follow when `withData`.
inline std::vector<std::uint8_t> IsochUrb(bool x64, std::uint32_t transferLength,
                                          const std::vector<IsoPacket>& packets, bool withData,
                                          std::uint64_t pipeHandle = 0, std::uint32_t flags = 0) {
  const std::size_t base = x64 ? 140 : 84;
  const std::size_t length = base + 12 * (packets.empty() ? 1 : packets.size());
  std::vector<std::uint8_t> urb(length, 0);
  tilo::le::put16(urb.data(), 0, static_cast<std::uint16_t>(length));
  tilo::le::put16(urb.data(), 2, 10);
  if (x64) {
    tilo::le::put64(urb.data(), 24, pipeHandle);
  } else {
    tilo::le::put32(urb.data(), 16, static_cast<std::uint32_t>(pipeHandle));
  }
  tilo::le::put32(urb.data(), x64 ? 32 : 20, flags);
  tilo::le::put32(urb.data(), x64 ? 36 : 24, transferLength);
  tilo::le::put32(urb.data(), x64 ? 132 : 76, static_cast<std::uint32_t>(packets.size()));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    tilo::le::put32(urb.data(), base + 12 * i, packets[i].offset);
    tilo::le::put32(urb.data(), base + 12 * i + 4, packets[i].length);
  }
  if (withData)
    for (std::uint32_t i = 0; i < transferLength; ++i) urb.push_back(static_cast<std::uint8_t>(i));
  return urb;
}

// `count` packets of `size` bytes back to back (Length 0: the offsets say it).
inline std::vector<IsoPacket> EvenPackets(std::uint32_t count, std::uint32_t size) {
  std::vector<IsoPacket> packets;
  for (std::uint32_t i = 0; i < count; ++i) packets.push_back({i * size, 0});
  return packets;
}

}  // namespace corvane::testing
