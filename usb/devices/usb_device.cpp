#include "usb/devices/usb_device.h"

#include <algorithm>
#include <iterator>

namespace corvane::USB {
namespace {

constexpr std::uint8_t kHidClass = 3;

// Vendors whose class-3 devices are dongles and keys rather than input
// devices: only their boot keyboards and mice count as HID.
constexpr std::uint16_t kNotHidVendors[] = {0x0403, 0x0529, 0x064F, 0x0925, 0x096E,
                                            0x0A89, 0x1547, 0x3689, 0x465A};

}  // namespace

std::string Device::GetDeviceID() {
  return DeviceIDFromValues(vendorId, productId, revision, serial, GetLocation());
}

void Device::SetDeviceID(const std::string& id) {
  std::string dropped = location;
  SplitDeviceId(id, vendorId, productId, revision, serial, dropped);
}

bool Device::IsHID() const {
  if (deviceClass != kHidClass) return false;
  if (protocol == 1 || protocol == 2) return true;
  return std::find(std::begin(kNotHidVendors), std::end(kNotHidVendors), vendorId) ==
         std::end(kNotHidVendors);
}

}  // namespace corvane::USB
