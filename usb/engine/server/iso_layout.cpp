/*
 * Checks the packet table of isochronous URBs and works out the length of each packet. A URB
 * should pass checkIsochUrb before isochPacketLengths is called, because the latter reads the
 * descriptors without checking the table itself. Both use a packet's declared length or, when that
 * is 0, the gap to the next offset.
 */
#include "usb/engine/server/iso_layout.h"

namespace tilo {

std::uint32_t maxIsoPacketSize(int speed) {
  switch (speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
      return 1023;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS:
      return 3 * 1024;
    case USB_SPEED_SUPER:
      // Bursts of 16 packets, three times, 1024 bytes each: 49152 bytes per interval.
      return 16 * 3 * 1024;
    default:  // beyond SuperSpeed, or not known: the largest
      return 2 * 16 * 3 * 1024;
  }
}

namespace {

std::uint32_t packetField(const Urb& urb, std::uint32_t i, std::size_t field) {
  return urb.get32(isochLayout(urb).packets + std::size_t{i} * kIsoPacketDescriptorSize + field);
}

}  // namespace

IsochCheck checkIsochUrb(const Urb& urb, std::size_t dataSize, bool outgoing,
                         std::uint32_t maxPacket) {
  const IsochUrbLayout& layout = isochLayout(urb);
  const std::uint64_t length = urb.Length();
  if (length < layout.onePacketSize || dataSize < layout.onePacketSize)
    return {false, "urb_isoch_transfer"};

  const std::uint32_t count = urb.get32(layout.numberOfPackets);
  // onePacketSize already includes one descriptor, so count - 1 are added. A count of 0 is treated
  // as 1 to keep the subtraction from wrapping, and is refused next.
  const std::uint64_t needed =
      layout.onePacketSize +
      kIsoPacketDescriptorSize * (std::uint64_t{count == 0 ? 1u : count} - 1);
  if (count == 0 || count > kMaxIsoPackets || length < needed || urb.available < needed)
    return {false, "ISOCH: bad TransferBuffer offset - "};

  const std::uint64_t transfer = getTransferBufferLength(urb);
  if (dataSize != length + (outgoing ? transfer : 0)) return {false, "ISOCH: bad buffer size - "};

  const char* const bad = "ISOCH: bad packet layout - ";
  if (transfer > std::uint64_t{count} * maxPacket) return {false, bad};
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = packetField(urb, i, 0);
    // The last packet ends at the transfer length. Offsets 0, 100 and 200 in a transfer of 300
    // give three gaps of 100.
    const std::uint64_t end = i + 1 < count ? packetField(urb, i + 1, 0) : transfer;
    if (offset > end || end > transfer) return {false, bad};
    const std::uint64_t declared = packetField(urb, i, 4);
    const std::uint64_t size = declared != 0 ? declared : end - offset;
    if (size > end - offset || size > maxPacket) return {false, bad};
    sum += size;
  }
  if (sum > transfer) return {false, bad};
  return {true, nullptr};
}

void isochPacketLengths(const Urb& urb, std::span<std::uint32_t> out) {
  const std::uint32_t transfer = getTransferBufferLength(urb);
  const auto count = static_cast<std::uint32_t>(out.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t declared = packetField(urb, i, 4);
    if (declared != 0) {
      out[i] = declared;
      continue;
    }
    const std::uint32_t offset = packetField(urb, i, 0);
    const std::uint32_t end = i + 1 < count ? packetField(urb, i + 1, 0) : transfer;
    out[i] = end >= offset ? end - offset : 0;
  }
}

}  // namespace tilo
