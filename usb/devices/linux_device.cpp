/*
 * Stores the description of one USB device: the constructor fixes the kernel name, and Update
 * overwrites the ids, texts and flags together, taking no lock.
 */
#include "usb/devices/linux_device.h"

namespace corvane::USB {

LinuxDevice::LinuxDevice(const std::string& kernelName) : kernelName_(kernelName) {}

LinuxDevice::~LinuxDevice() = default;

void LinuxDevice::Update(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                         const std::string& serialNumber, std::uint8_t cls, std::uint8_t sub,
                         std::uint8_t proto, Speed deviceSpeed,
                         const std::string& manufacturerText, const std::string& productText,
                         bool fromInterface, bool isMtp) {
  vendorId = vendor;
  productId = product;
  revision = release;
  serial = serialNumber;
  deviceClass = cls;
  subclass = sub;
  protocol = proto;
  speed = deviceSpeed;
  manufacturer = manufacturerText;
  // The parameter product is the numeric id and hides the member of that name, so the text needs
  // this-> to reach its field.
  this->product = productText;
  interfaceClass = fromInterface;
  mtp = isMtp;
  location = kernelName_;
}

}  // namespace corvane::USB
