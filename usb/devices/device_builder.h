#pragma once

// Turns what sysfs and usbfs tell about one USB device into a device object.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "usb/devices/linux_device.h"

namespace corvane::USB {

// The MTP result per device model; once true it stays true, also when a
// later probe cannot reach the device (it is in use then).
class MtpCache {
 public:
  // Stores old-or-found under the key and answers the stored value.
  bool Remember(const std::string& key, bool found);
  void Clear();

 private:
  std::mutex mutex_;
  std::map<std::string, bool> cached_;
};

// Attribute text by name ("idVendor" -> "0403"), empty when missing.
using AttributeReader = std::function<std::string(const char* name)>;

// Numbers from attribute text: the whole text must be the number and fit,
// else 0.
std::uint16_t ParseHex16(const std::string& text);
std::uint8_t ParseHex8(const std::string& text);
// busnum and devnum: decimal 1..255, else 0 (no usbfs node is opened then).
int ParseNodeNumber(const std::string& text);
Device::Speed ParseSpeed(const std::string& text);

// The text that marks the virtual host controller's bus and its devices.
inline constexpr const char* kVirtualControllerSerial = "tilousb_vhci_hcd";

// The device object for an arriving device at `location`, or null when it is
// not taken (no location; a device on the virtual host controller).
std::shared_ptr<LinuxDevice> BuildDevice(const std::string& location,
                                         const std::string& parentSerial,
                                         const AttributeReader& attribute, MtpCache& mtpCache);

// The MTP probe over usbfs (false when the node cannot be opened or read).
bool IsMtpDevice(int busnum, int devnum);

}  // namespace corvane::USB
