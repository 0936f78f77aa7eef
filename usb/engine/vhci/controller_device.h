#pragma once

// The one way into the virtual host controller's character device, so that
// tests can put a stand-in controller where the kernel driver would be.

#include <cstdint>
#include <memory>
#include <span>

namespace vhci {

class ControllerDevice {
 public:
  virtual ~ControllerDevice() = default;
  // Opens the device read-write: a descriptor, or -1 with errno set.
  virtual int open() = 0;
  // Issues `request` with its record (exactly the size the code carries):
  // 0, or -1 with errno set.
  virtual int ioctl(int fd, std::uint32_t request, std::span<std::uint8_t> record) = 0;
  // The descriptor that polls readable while work is pending.
  virtual int waitDescriptor(int fd) = 0;
  virtual void close(int fd) = 0;
};

// "/dev/tilousb", under CORVANE_ROOT when that is set.
std::unique_ptr<ControllerDevice> makeCharacterDevice();

// The device the vhci functions use: the character device unless a stand-in
// was installed. Installing null restores the character device; the previous
// one is returned. Install before the controller is started.
ControllerDevice& controllerDevice();
ControllerDevice* setControllerDevice(ControllerDevice* device);

}  // namespace vhci
