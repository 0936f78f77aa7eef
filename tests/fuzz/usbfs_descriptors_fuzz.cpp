// The bytes of a "descriptors" file or a usbfs node: the reader that sizes
// the first configuration from its own wTotalLength, then the probes' walk
// over interfaces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/usbfs/sysfs_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t at = 0;
  const auto descriptors = tilo::sysfs::readDescriptors([&](void* buffer, std::size_t want) -> ssize_t {
    // Hand out odd-sized pieces, as a device node may.
    const std::size_t n = std::min({want, size - at, std::size_t{7}});
    std::memcpy(buffer, data + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  if (!descriptors.bytes.empty() && descriptors.bytes.size() < 27) __builtin_trap();
  const std::vector<uint8_t> block(data, data + size);
  std::size_t seen = 0;
  tilo::forEachInterface(block, [&](std::span<const std::uint8_t> interface) {
    if (interface.size() < 9 || interface.data() + interface.size() > block.data() + block.size())
      __builtin_trap();
    ++seen;
    return false;
  });
  return 0;
}
