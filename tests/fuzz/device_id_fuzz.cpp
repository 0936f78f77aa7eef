// Device ids arrive from other nodes and the server. Splitting any text must
// stay within bounds, and an id built from values without blanks splits back
// to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint16_t vid = 0, pid = 0, rev = 0;
  std::string serial, location, name;
  corvane::BaseDevice::SplitDeviceId(text, vid, pid, rev, serial, location);
  corvane::BaseDevice::SplitDeviceId(text, name);
  if (serial.size() > 255 || location.size() > 255 || name.size() > 255) std::abort();
  for (int mode = 0; mode < 3; ++mode)
    corvane::DeviceIds::UsbNoSerial(static_cast<corvane::UsbIdSuffix>(mode), text);

  if (size < 6) return 0;
  const uint16_t v = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint16_t p = static_cast<uint16_t>(data[2] | data[3] << 8);
  const uint16_t r = static_cast<uint16_t>(data[4] | data[5] << 8);
  std::string word;
  for (size_t i = 6; i < size && word.size() < 255; ++i)
    if (data[i] > ' ' && data[i] != '/') word.push_back(static_cast<char>(data[i]));
  const std::string id =
      corvane::DeviceIds::Usb(corvane::UsbIdSuffix::kSerial, v, p, r, word, "USBPORT1");
  uint16_t v2 = 0, p2 = 0, r2 = 0;
  std::string s2, l2;
  if (!corvane::BaseDevice::SplitDeviceId(id, v2, p2, r2, s2, l2)) std::abort();
  if (v2 != v || p2 != p || r2 != r || s2 != word || !l2.empty()) std::abort();
  return 0;
}
