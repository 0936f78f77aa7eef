// usb.ids text into the vendor list: sorted, unique, never id 0, every name
// present and bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usb/devices/usb_ids_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto vendors =
      corvane::USB::ParseUsbIds(std::string_view(reinterpret_cast<const char*>(data), size));
  for (std::size_t i = 0; i < vendors.size(); ++i) {
    if (vendors[i].id == 0 || vendors[i].name.empty() ||
        vendors[i].name.size() > corvane::USB::kMaxVendorName)
      __builtin_trap();
    if (i > 0 && vendors[i - 1].id >= vendors[i].id) __builtin_trap();
  }
  return 0;
}
