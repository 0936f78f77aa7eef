// Isochronous transfer URBs come from the peer and size kernel URBs: a layout
// that passes the check must keep every packet inside the transfer buffer
// and within the speed's packet size. Input: one byte of choices (bit 0 x64,
// bit 1 outgoing, bits 2-4 the speed), then the record's data part.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/engine/server/iso_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool x64 = (data[0] & 1) != 0;
  const bool outgoing = (data[0] & 2) != 0;
  const int speed = (data[0] >> 2) & 7;
  WUNP_common record;
  record.X64 = x64;
  record.Data = tilo::alloc_buffer_data();
  record.Data.assign(data + 1, size - 1);
  const tilo::Urb urb = tilo::getURB(record, "fuzz");
  if (!urb.valid()) return 0;
  const std::uint32_t maxPacket = tilo::maxIsoPacketSize(speed);
  const tilo::IsochCheck check = tilo::checkIsochUrb(urb, record.Data.size(), outgoing, maxPacket);
  if (!check.ok) return 0;

  const tilo::IsochUrbLayout& layout = tilo::isochLayout(urb);
  const std::uint32_t count = urb.get32(layout.numberOfPackets);
  const std::uint64_t transfer = tilo::getTransferBufferLength(urb);
  if (count == 0 || count > tilo::kMaxIsoPackets) __builtin_trap();
  if (layout.packets + std::uint64_t{count} * tilo::kIsoPacketDescriptorSize > urb.Length())
    __builtin_trap();
  if (urb.Length() > record.Data.size()) __builtin_trap();
  if (outgoing && urb.Length() + transfer != record.Data.size()) __builtin_trap();
  std::vector<std::uint32_t> lengths(count);
  tilo::isochPacketLengths(urb, lengths);
  std::uint64_t sum = 0;
  for (const std::uint32_t length : lengths) {
    if (length > maxPacket) __builtin_trap();
    sum += length;
  }
  // The kernel reads or writes the packets back to back from the buffer.
  if (sum > transfer) __builtin_trap();
  return 0;
}
