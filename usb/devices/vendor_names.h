#pragma once

#include <cstdint>

namespace corvane::USB {

// One entry of the built-in vendor table, generated at build time from the
// system's usb.ids; ascending ids, ended by an entry with id 0.
struct VendorEntry {
  std::uint16_t id;
  const char* name;
};

extern const VendorEntry kVendorTable[];

// The vendor's name, or null when the table does not hold the id (or it is 0).
const char* FindVendorName(std::uint16_t id);

}  // namespace corvane::USB
