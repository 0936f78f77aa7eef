// IRP records arrive from the peer: the reader, the URB views over the data
// part and a write-back must stay inside the bytes they were given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/urb.h"
#include "usb/engine/core/wunp.h"

// Parses the input as one IRP record, reads it through the URB views, writes a new transfer length
// and status, then packs the record uncompressed and parses it again. The packet is built after
// the setters have run, so the second read is compared with the record as they left it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + size);
  std::shared_ptr<WUNP_in> record = tilo::read_network_record(payload.data(), payload.size());
  if (!record) {
    // Only input shorter than the header may be refused; from kHeaderSize bytes up, any content
    // must yield a record.
    if (size >= WUNP_common::kHeaderSize) __builtin_trap();
    return 0;
  }
  if (record->Data.size() > size - WUNP_common::kHeaderSize) __builtin_trap();

  (void)tilo::isURB(*record);
  (void)tilo::getFuncInterface(*record);
  tilo::Urb urb = tilo::getURB(*record, "fuzz");
  if (urb.valid()) {
    unsigned sum = urb.Length() + urb.Function() + urb.Status() + urb.UsbdFlags();
    sum += static_cast<unsigned>(urb.PipeHandle()) + urb.TransferFlags();
    sum += tilo::getTransferBufferLength(urb);
    (void)tilo::hasTransferBufferLength(urb);
    for (const uint8_t b : tilo::getTransferBytes(urb)) sum += b;
    (void)tilo::formatTransferFlags(urb.TransferFlags(), true);
    (void)tilo::get_usbd_status(static_cast<int>(sum));
    // The sum follows the input, so the length written need not match the data held.
    tilo::setTransferBufferLength(urb, sum);
  }
  tilo::setUrbStatus(record, static_cast<int>(tilo::kUsbdStallPid));

  unsigned uncompressed = 0;
  const tilo::buffer packet =
      tilo::make_network_packet(uncompressed, *record, tilo::kComprNone, false);
  // Skips the packet's first 8 bytes, since the reader starts at the record itself.
  const auto back = tilo::read_network_record(packet.data() + 8, packet.size() - 8);
  if (!back || back->Irp != record->Irp || back->Data.size() != record->Data.size() ||
      back->Parameters != record->Parameters || back->X64 != record->X64) {
    __builtin_trap();
  }
  return 0;
}
