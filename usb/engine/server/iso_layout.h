#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "usb/engine/core/urb.h"

// The isochronous transfer URB as the peer sends it, checked before any of
// its packet descriptors is used to size a kernel URB.
namespace tilo {

struct IsochUrbLayout {
  std::size_t startFrame, numberOfPackets, errorCount, packets;
  std::size_t onePacketSize;
};
inline constexpr IsochUrbLayout kIsochX64{128, 132, 136, 140, 152};
inline constexpr IsochUrbLayout kIsochX86{72, 76, 80, 84, 96};
inline constexpr std::size_t kIsoPacketDescriptorSize = 12;
static_assert(kIsochX64.packets + kIsoPacketDescriptorSize == kIsochX64.onePacketSize);
static_assert(kIsochX86.packets + kIsoPacketDescriptorSize == kIsochX86.onePacketSize);

// Packets one isochronous URB may carry.
inline constexpr std::uint32_t kMaxIsoPackets = 1024;

inline const IsochUrbLayout& isochLayout(const Urb& urb) {
  return urb.isX64() ? kIsochX64 : kIsochX86;
}

// Largest isochronous packet at a speed (numbered as in Linux): 1023 bytes
// at full speed, three 1024-byte transactions per microframe at high speed,
// 16 bursts of three at SuperSpeed, twice that beyond and when the speed is
// not known.
std::uint32_t maxIsoPacketSize(int speed);

// Why a layout was refused; the name is the wrong-size answer's.
struct IsochCheck {
  bool ok = false;
  const char* name = nullptr;
};

// Checks an isochronous URB of `dataSize` record bytes: the one-packet size,
// a packet count of 1 to kMaxIsoPackets whose descriptors fit the URB, the
// record size for the direction, and the packet layout (offsets
// non-decreasing and inside the buffer, each length within its gap and
// `maxPacket`, the buffer no longer than packets x `maxPacket`). All sums in
// 64 bits.
IsochCheck checkIsochUrb(const Urb& urb, std::size_t dataSize, bool outgoing,
                         std::uint32_t maxPacket);

// The usbfs length of each packet of a checked URB: its Length when non-zero,
// else the distance to the next packet's Offset (the last one's to the end of
// the buffer). `out` holds NumberOfPackets entries.
void isochPacketLengths(const Urb& urb, std::span<std::uint32_t> out);

}  // namespace tilo
