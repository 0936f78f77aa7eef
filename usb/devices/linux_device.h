#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb/devices/usb_device.h"

namespace corvane::USB {

// A USB device found through udev, named by the kernel (such as 1-1.2).
class LinuxDevice : public Device, public std::enable_shared_from_this<LinuxDevice> {
 public:
  explicit LinuxDevice(const std::string& kernelName);
  ~LinuxDevice() override;

  // Sets every field; the location becomes the kernel device name.
  void Update(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
              const std::string& serialNumber, std::uint8_t cls, std::uint8_t sub,
              std::uint8_t proto, Speed deviceSpeed, const std::string& manufacturerText,
              const std::string& productText, bool fromInterface, bool isMtp);

  const std::string& kernel_devname() const { return kernelName_; }

 private:
  std::string kernelName_;
};

}  // namespace corvane::USB
