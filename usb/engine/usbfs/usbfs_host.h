#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tilo::usbfs {

// Facts of the running host that the usbfs code depends on, behind one
// replaceable instance so tests can emulate older kernels, pick the device
// directory and run retry pauses instantly. The real one asks the system.
class Host {
 public:
  virtual ~Host() = default;
  // The kernel release ("6.1.0-13-amd64"); nothing when it cannot be read.
  virtual std::optional<std::string> kernelRelease() = 0;
  // The usbfs device directory, chosen once by the kernel probe.
  virtual std::string usbDirectory() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
  // System paths of the block devices marked removable; nothing when the
  // enumeration fails (the reason is logged).
  virtual std::optional<std::vector<std::string>> removableBlockDevices() = 0;
};

Host& host();
// Replaces the instance (not owned); null restores the real one. Tests call
// resetKernelFacts() afterwards so the probe sees the new host.
void setHost(Host* replacement);

// The real host, for stand-ins that change only some answers.
Host& systemHost();

}  // namespace tilo::usbfs
