#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "usb/engine/core/urb.h"
#include "usb/engine/core/wunp.h"

namespace tilo {

// Sizes the record's data so that exactly `n` transfer bytes follow the URB
// (new bytes zero, surplus cut) and returns where they start. When the resize
// moves the data, `urb` is looked up again; null when the record holds no URB
// or the data keeps moving.
// With `zeroNew` false the new bytes are left as they are, for a buffer the
// device overwrites next and that is cut to what it wrote.
std::uint8_t* prepareTransferBuffer(WUNP_common& record, Urb& urb, std::size_t n,
                                    bool zeroNew = true);

}  // namespace tilo
