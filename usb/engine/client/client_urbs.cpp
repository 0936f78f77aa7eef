/*
 * Turns kernel URBs into little-endian 64-bit Windows transfer URBs. startUrb clears the URB and
 * fills the head common to the three kinds, then the control and isochronous builders add their
 * own fields. OUT data goes behind the URB and is not counted in its Length. The make functions
 * return a buffer, while the write functions fill memory the caller has sized beforehand.
 */
#include "usb/engine/client/client_urbs.h"

#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/urb.h"

namespace tilo::client {

namespace {

constexpr std::uint16_t kFunctionControlTransfer = 8;
constexpr std::uint16_t kFunctionBulkOrInterrupt = 9;
constexpr std::uint16_t kFunctionIsochTransfer = 10;
constexpr std::uint16_t kShortNotOk = 1;  // vhci URB flag

// The transfer URB's common head, every other byte 0; TransferBuffer holds
// 32, a marker the sharing side replaces with the data that follows the URB.
std::uint8_t* startUrb(std::uint8_t* u, std::size_t size, std::uint16_t function,
                       const vhci::urb::type& urb, std::uint64_t pipeHandle,
                       std::uint32_t flags) {
  // Must come first: the memory may hold old bytes, and the writers set only some of the fields.
  std::memset(u, 0, size);
  // Length has 16 bits, which limits isochronous URBs to kMaxIsochPackets: 5449 packets give
  // 65528, while 5450 would give 65540 and wrap to 4.
  le::put16(u, 0, static_cast<std::uint16_t>(size));
  le::put16(u, 2, function);
  le::put64(u, kUrbLayoutX64.pipeHandle, pipeHandle);
  le::put32(u, kUrbLayoutX64.transferFlags, flags);
  // The whole buffer size for IN too, although no data follows the URB then.
  le::put32(u, kUrbLayoutX64.transferBufferLength, static_cast<std::uint32_t>(urb.buffer.size()));
  le::put64(u, kUrbLayoutX64.transferBuffer, 32);
  return u;
}

std::uint8_t* startUrb(buffer& data, std::size_t size, std::uint16_t function,
                       const vhci::urb::type& urb, std::uint64_t pipeHandle,
                       std::uint32_t flags) {
  // Sized for the URB alone, so that data appended later lands right behind it.
  data.resize_for_overwrite(size);
  return startUrb(reinterpret_cast<std::uint8_t*>(data.data()), size, function, urb, pipeHandle,
                  flags);
}

void writeControlHead(std::uint8_t* u, const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  std::uint32_t flags = transferFlags(urb);
  if (pipeHandle == 0) flags |= kTransferDefaultPipe;
  startUrb(u, kControlUrbSize, kFunctionControlTransfer, urb, pipeHandle, flags);
  // The eight setup bytes fill 128 to 135, the end of the 136-byte URB.
  u[kSetupPacket] = urb.bRequestType;
  u[kSetupPacket + 1] = urb.bRequest;
  le::put16(u, kSetupPacket + 2, urb.wValue);
  le::put16(u, kSetupPacket + 4, urb.wIndex);
  le::put16(u, kSetupPacket + 6, urb.wLength);
}

void writeOutData(std::uint8_t* to, const vhci::urb::type& urb) {
  // Skips the copy for IN and for empty buffers, whose data pointer may be null.
  if (const std::size_t n = outDataSize(urb)) std::memcpy(to, urb.buffer.data(), n);
}

}  // namespace

std::uint32_t transferFlags(const vhci::urb::type& urb) {
  std::uint32_t flags = 0;
  if (vhci::urb::dir_in(urb)) flags |= kTransferDirectionIn;
  // The kernel flag is the inverse: short transfers are allowed unless it is set.
  if ((urb.flags & kShortNotOk) == 0) flags |= kTransferShortOk;
  if (urb.transfer == vhci::urb::isoc) flags |= kTransferStartIsoAsap;
  return flags;
}

std::size_t outDataSize(const vhci::urb::type& urb) {
  return vhci::urb::dir_in(urb) ? 0 : urb.buffer.size();
}

buffer makeControlUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  // Reserves room for the OUT data but stays 136 bytes long, so a later appendOutData need not
  // regrow it.
  buffer data = alloc_buffer_data(kControlUrbSize + outDataSize(urb));
  data.resize_for_overwrite(kControlUrbSize);
  writeControlHead(reinterpret_cast<std::uint8_t*>(data.data()), urb, pipeHandle);
  return data;
}

buffer makeBulkIntUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  buffer data = alloc_buffer_data(bulkIntUrbSize(urb));
  // The new bytes are unset until writeBulkIntUrb fills them all: 512 OUT bytes make 640.
  data.resize_for_overwrite(bulkIntUrbSize(urb));
  writeBulkIntUrb(reinterpret_cast<std::uint8_t*>(data.data()), urb, pipeHandle);
  return data;
}

std::size_t controlUrbSize(const vhci::urb::type& urb) {
  return kControlUrbSize + outDataSize(urb);
}

void writeControlUrb(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  writeControlHead(to, urb, pipeHandle);
  writeOutData(to + kControlUrbSize, urb);
}

void writeControlUrbHead(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  writeControlHead(to, urb, pipeHandle);
}

std::size_t bulkIntUrbSize(const vhci::urb::type& urb) { return kBulkUrbSize + outDataSize(urb); }

void writeBulkIntUrbHead(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  startUrb(to, kBulkUrbSize, kFunctionBulkOrInterrupt, urb, pipeHandle, transferFlags(urb));
}

void writeBulkIntUrb(std::uint8_t* to, const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  writeBulkIntUrbHead(to, urb, pipeHandle);
  writeOutData(to + kBulkUrbSize, urb);
}

buffer makeIsochUrb(const vhci::urb::type& urb, std::uint64_t pipeHandle) {
  const std::size_t packets = vhci::urb::iso_packet_count(urb);
  // Eight packets with 1536 OUT bytes need 140 + 96 + 1536 = 1772, reserved at once; Length is
  // 236.
  buffer data = alloc_buffer_data(kIsochUrbHeader + kIsochPacketSize * packets + outDataSize(urb));
  std::uint8_t* u = startUrb(data, kIsochUrbHeader + kIsochPacketSize * packets,
                             kFunctionIsochTransfer, urb, pipeHandle, transferFlags(urb));
  le::put32(u, kNumberOfPackets, static_cast<std::uint32_t>(packets));
  for (std::size_t i = 0; i < packets; ++i) {
    // Entry 2 starts at 140 + 24 = 164, with its length at 168; the last four bytes of an entry
    // stay 0.
    const vhci::urb::iso_packet p = vhci::urb::get_iso_packet(urb, i);
    le::put32(u, kIsochUrbHeader + kIsochPacketSize * i, p.offset);
    le::put32(u, kIsochUrbHeader + kIsochPacketSize * i + 4, p.packet_length);
  }
  // Comes after the last write through `u`, as appending may move the storage.
  appendOutData(data, urb);
  return data;
}

void appendOutData(buffer& record, const vhci::urb::type& urb) {
  if (vhci::urb::dir_in(urb) || urb.buffer.empty()) return;
  record.append(urb.buffer.data(), urb.buffer.size());
}

}  // namespace tilo::client
