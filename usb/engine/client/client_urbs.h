#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/engine/core/buffer.h"
#include "usb/engine/vhci/vhci.h"

// The 64-bit Windows URBs the attaching side sends for kernel URBs; every
// byte not set is 0, and OUT data follows the URB.
namespace tilo::client {

inline constexpr std::size_t kControlUrbSize = 136;
inline constexpr std::size_t kBulkUrbSize = 128;
inline constexpr std::size_t kIsochUrbHeader = 140;
inline constexpr std::size_t kIsochPacketSize = 12;
// Offsets in the isochronous URB.
inline constexpr std::size_t kStartFrame = 128;
inline constexpr std::size_t kNumberOfPackets = 132;
inline constexpr std::size_t kErrorCount = 136;
inline constexpr std::size_t kSetupPacket = 128;
// The most packets whose URB Length still fits 16 bits.
inline constexpr std::size_t kMaxIsochPackets = (0xFFFF - kIsochUrbHeader) / kIsochPacketSize;

// TransferFlags of a kernel URB: direction, short-transfer-OK unless the URB
// forbids short packets, ASAP for isochronous ones.
std::uint32_t transferFlags(const vhci::urb::type& urb);

// CONTROL_TRANSFER (without OUT data); the default-pipe flag when
// `pipeHandle` is 0.
buffer makeControlUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle);
// BULK_OR_INTERRUPT_TRANSFER, with the OUT data.
buffer makeBulkIntUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle);
// ISOCH_TRANSFER with one packet entry per kernel packet, then the OUT data.
buffer makeIsochUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle);
// The same URBs written straight into a packet's data part: the size the
// record takes (URB and OUT data), and the writer, which sets every byte of
// it.
std::size_t controlUrbSize(const vhci::urb::type& urb);
void writeControlUrb(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle);
std::size_t bulkIntUrbSize(const vhci::urb::type& urb);
void writeBulkIntUrb(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle);
// The URB alone, its OUT data not written: for a packet whose data part
// holds that data behind the URB already.
void writeControlUrbHead(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle);
void writeBulkIntUrbHead(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle);
// Bytes of OUT data the URB carries (0 for IN).
std::size_t outDataSize(const vhci::urb::type& urb);
// Appends the URB's data when it is OUT and not empty.
void appendOutData(buffer& record, const vhci::urb::type& urb);

}  // namespace tilo::client
