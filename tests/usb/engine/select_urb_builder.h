/*
 * Lays out two kinds of select URB byte by byte. InterfaceRecord produces one interface with its
 * pipes, and both Select functions append such records to a zeroed header of fixed size. The total
 * length goes into the first two bytes last, because it is known only once the records are in
 * place. Bytes that no line writes stay zero.
 */
#pragma once

// Builds select-configuration and select-interface URBs the way a Windows
// driver lays them out, in either pointer width, for the descriptor tests.

#include <cstdint>
#include <vector>

#include "usb/engine/core/le_bytes.h"

namespace corvane::testing {

struct PipeSpec {
  std::uint16_t maximumPacketSize = 0;
  std::uint32_t maximumTransferSize = 0;
  std::uint32_t pipeFlags = 0;
};

struct InterfaceSpec {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::vector<PipeSpec> pipes;
};

inline std::vector<std::uint8_t> InterfaceRecord(const InterfaceSpec& spec, bool x64) {
  // Pointer-sized handles and their alignment make the x64 records wider: two pipes take 24 + 2 *
  // 24 = 72 bytes there and 16 + 2 * 20 = 56 bytes on x86.
  const std::size_t header = x64 ? 24 : 16;
  const std::size_t pipeSize = x64 ? 24 : 20;
  std::vector<std::uint8_t> r(header + pipeSize * spec.pipes.size(), 0);
  tilo::le::put16(r.data(), 0, static_cast<std::uint16_t>(r.size()));
  r[2] = spec.number;
  r[3] = spec.alternate;
  tilo::le::put32(r.data(), x64 ? 16 : 12, static_cast<std::uint32_t>(spec.pipes.size()));
  for (std::size_t i = 0; i < spec.pipes.size(); ++i) {
    std::uint8_t* p = r.data() + header + pipeSize * i;
    tilo::le::put16(p, 0, spec.pipes[i].maximumPacketSize);
    tilo::le::put32(p, x64 ? 16 : 12, spec.pipes[i].maximumTransferSize);
    tilo::le::put32(p, x64 ? 20 : 16, spec.pipes[i].pipeFlags);
  }
  return r;
}

// Function 0; the configuration descriptor pointer is a dummy non-zero value.
inline std::vector<std::uint8_t> SelectConfiguration(const std::vector<InterfaceSpec>& ifaces,
                                                     bool x64) {
  std::vector<std::uint8_t> urb(x64 ? 40 : 24, 0);
  tilo::le::put32(urb.data(), x64 ? 24 : 16, 0x00C0FFEE);
  for (const auto& spec : ifaces) {
    const auto r = InterfaceRecord(spec, x64);
    urb.insert(urb.end(), r.begin(), r.end());
  }
  tilo::le::put16(urb.data(), 0, static_cast<std::uint16_t>(urb.size()));
  return urb;
}

// Function 1.
inline std::vector<std::uint8_t> SelectInterface(const InterfaceSpec& spec,
                                                 std::uint64_t configurationHandle, bool x64) {
  std::vector<std::uint8_t> urb(x64 ? 32 : 20, 0);
  tilo::le::put16(urb.data(), 2, 1);
  if (x64) {
    tilo::le::put64(urb.data(), 24, configurationHandle);
  } else {
    // The x86 slot holds 32 bits, so a wider handle loses its upper half without notice.
    tilo::le::put32(urb.data(), 16, static_cast<std::uint32_t>(configurationHandle));
  }
  const auto r = InterfaceRecord(spec, x64);
  urb.insert(urb.end(), r.begin(), r.end());
  tilo::le::put16(urb.data(), 0, static_cast<std::uint16_t>(urb.size()));
  return urb;
}

}  // namespace corvane::testing
