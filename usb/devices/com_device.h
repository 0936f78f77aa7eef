#pragma once

#include <string>

#include "core/base_device.h"

namespace corvane::COM {

// A serial port as a shareable device.
class Device : public BaseDevice {
 public:
  // "COM/" and the port name.
  std::string GetDeviceID() override;
  // A port's id is its name: nothing to take over.
  void SetDeviceID(const std::string&) override {}
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return name; }

  void Update(const std::string& portName, const std::string& text1, const std::string& text2,
              const std::string& text3, const std::string& text4, const std::string& text5,
              bool on);

  std::string name;
  std::string texts[5];
  bool flag = false;
};

}  // namespace corvane::COM
