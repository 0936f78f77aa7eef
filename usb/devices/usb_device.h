#pragma once

#include <cstdint>
#include <string>

#include "core/base_device.h"

namespace corvane::USB {

// A local USB device as the hot-plug watcher saw it.
class Device : public BaseDevice {
 public:
  enum Speed { kNoSpeed = -1, kLow = 0, kFull = 1, kHigh = 2, kSuper = 3 };

  std::string GetDeviceID() override;
  // Takes vendor, product, revision and serial from the id; the location
  // stays what this machine calls it.
  void SetDeviceID(const std::string& id) override;
  bool IsHID() const override;
  std::string GetLocation() override { return location; }

  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string location;
  std::uint8_t deviceClass = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t revision = 0;
  Speed speed = kNoSpeed;
  // The class triple came from an interface (the device's own class and
  // subclass are 0).
  bool interfaceClass = false;
  bool mtp = false;
};

}  // namespace corvane::USB
