#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::USB {

struct VendorName {
  std::uint16_t id;
  std::string name;
};

// The vendors of a usb.ids text: lines of four hexadecimal digits, white
// space and a name, up to the first section header ("C 00  ...") that starts
// the class lists. Tab-indented lines (products, interfaces), comments and
// lines that fit no form are passed over. Sorted by id, first line of an id
// kept, id 0 left out (it ends the built-in table); an empty name reads
// "Unknown device", a long one is cut at kMaxVendorName bytes.
std::vector<VendorName> ParseUsbIds(std::string_view text);

inline constexpr std::size_t kMaxVendorName = 255;

}  // namespace corvane::USB
