#include "usb/engine/server/transfer_buffer.h"

namespace tilo {

std::uint8_t* prepareTransferBuffer(WUNP_common& record, Urb& urb, std::size_t n, bool zeroNew) {
  if (!urb.valid()) return nullptr;
  const std::size_t length = urb.Length();
  if (zeroNew) {
    record.Data.resize(length + n);
  } else {
    record.Data.resize_for_overwrite(length + n);
  }
  // The view's pointer and bound both follow the data's new storage and size.
  urb = getURB(record, "prepareTransferBuffer");
  if (!urb.valid() || urb.Length() != length) return nullptr;
  return reinterpret_cast<std::uint8_t*>(record.Data.data()) + length;
}

}  // namespace tilo
