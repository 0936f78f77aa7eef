/*
 * Copies a serial port's values into its device object; the id is worked out from the current name
 * on each call, so a new name changes it.
 */
#include "usb/devices/com_device.h"

namespace corvane::COM {

std::string Device::GetDeviceID() { return DeviceIDFromValues(name); }

void Device::Update(const std::string& portName, const std::string& text1,
                    const std::string& text2, const std::string& text3, const std::string& text4,
                    const std::string& text5, bool on) {
  name = portName;
  texts[0] = text1;
  texts[1] = text2;
  texts[2] = text3;
  texts[3] = text4;
  texts[4] = text5;
  flag = on;
}

}  // namespace corvane::COM
