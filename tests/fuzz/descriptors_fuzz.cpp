// Configuration blocks reach the walks from the peer (select-configuration
// requests carry one) and from the kernel (sysfs descriptors files).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/engine/descriptors/raw_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the block is caught.
  const std::vector<uint8_t> block(data, data + size);
  const DescriptorBytes bytes(block.data(), block.size());
  const int total = get_total_interfaces(bytes);
  (void)tilo::asString(tilo::usb_config_descriptor{bytes});
  if (total < 1) return 0;
  int seen = 0;
  for (DescriptorBytes cur = first_interface(bytes, true); !cur.empty();) {
    if (!is_interface(cur)) {
      cur = next_endpoint(cur);
      continue;
    }
    ++seen;
    (void)tilo::asString(tilo::usb_interface_descriptor{cur});
    for (DescriptorBytes ep = first_endpoint(cur); !ep.empty(); ep = next_endpoint(ep)) {
      if (is_endpoint(ep)) (void)find_endpoint(cur, ep[2]);
    }
    if (find_interface(bytes, cur[2], cur[3]).empty()) __builtin_trap();
    cur = next_interface(cur);
  }
  // Every interface counted by the check is reached by the walk.
  if (seen != total) __builtin_trap();
  return 0;
}
