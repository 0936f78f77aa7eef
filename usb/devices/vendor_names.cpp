/*
 * Walks the built-in vendor table from its start until an id matches or the closing zero id is
 * met.
 */
#include "usb/devices/vendor_names.h"

namespace corvane::USB {

const char* FindVendorName(std::uint16_t id) {
  if (id == 0) return nullptr;
  for (const VendorEntry* entry = kVendorTable; entry->id != 0; ++entry)
    if (entry->id == id) return entry->name;
  return nullptr;
}

}  // namespace corvane::USB
