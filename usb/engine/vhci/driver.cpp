/*
 * Forwards the USB calls to the one shared DeviceThread, fetched anew through Instance() on each
 * call, so the facade holds no state of its own. Creating and removing a device report their
 * outcome through the completion, while the return value is a fixed true. The serial facade
 * reaches no back end and drops its completions without calling them.
 */
#include "usb/engine/vhci/driver.h"

#include <linux/usb/ch9.h>

#include "usb/engine/vhci/device_thread.h"

namespace corvane::USB {

int Driver::Startup() { return DeviceThread::Instance()->start(); }

void Driver::Shutdown() { DeviceThread::Instance()->stop(); }

bool Driver::Started() { return DeviceThread::Instance()->is_started(); }

// True only means the request was handed on; a failed plug, such as all ports busy, shows up as an
// errno in the completion.
bool Driver::CreateVirtualDevice(unsigned id, int speed, Completion completion) {
  DeviceThread::Instance()->connect_to_kernel(id, static_cast<usb_device_speed>(speed),
                                              std::move(completion));
  return true;
}

bool Driver::RemoveVirtualDevice(unsigned id, Completion completion) {
  DeviceThread::Instance()->disconnect_from_kernel(id, std::move(completion));
  return true;
}

// Claiming happens through the hub ports, not here.
bool Driver::ClaimPhysicalDevice(const std::string&) { return true; }

bool Driver::PhysicalDeviceWasClaimed(const std::string&) { return true; }

// Releasing amounts to a reprobe of the named device, and its result is not passed back.
bool Driver::ReleasePhysicalDevice(const std::string& name) {
  auto instance = DeviceThread::Instance();
  instance->device_reprobe(name);
  return true;
}

}  // namespace corvane::USB

namespace corvane::COM {

int Driver::Startup() { return 0; }
void Driver::Shutdown() {}
bool Driver::Started() { return false; }
int Driver::CreateVirtualDevice(unsigned, int, Completion) { return 0; }
int Driver::RemoveVirtualDevice(unsigned, Completion) { return 0; }
int Driver::ClaimPhysicalDevice(const std::string&) { return 0; }
int Driver::ReleasePhysicalDevice(const std::string&) { return 0; }
int Driver::PhysicalDeviceWasClaimed(const std::string&) { return 0; }

}  // namespace corvane::COM
