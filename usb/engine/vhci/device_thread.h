#pragma once

// The process-wide owner of the virtual host controller: 15 root-hub ports,
// the event thread that fetches the controller's work, and the virtual
// devices that link transports plug into it.

#include <boost/function.hpp>
#include <linux/usb/ch9.h>

#include <memory>
#include <string>

class DeviceThread : public std::enable_shared_from_this<DeviceThread> {
 public:
  class Impl;
  static constexpr int kPorts = 15;

  // Made on first use, released at process exit.
  static std::shared_ptr<DeviceThread> Instance();

  DeviceThread();
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // 0, or the errno of opening the controller's device. 0 at once when
  // started already.
  int start();
  // Wakes and joins the event thread, then closes the device.
  void stop();
  bool is_started() const;

  // Plugs the device of the transport registered under `id` into a free
  // port. The completion gets 0 once the port is connected, or an errno when
  // the device cannot be plugged in (no transport, all ports busy, the
  // kernel refused); it runs on the caller's thread before this returns.
  void connect_to_kernel(unsigned id, usb_device_speed speed,
                         boost::function<void(int)> completion);
  // Unplugs the device of `id`; the completion gets 0 when a port was
  // disconnected.
  void disconnect_from_kernel(unsigned id, boost::function<void(int)> completion);
  void device_reprobe(const std::string& name);
  bool ClaimPhysicalDevice(const std::string& name);
  bool ReleasePhysicalDevice(const std::string& name);
  bool PhysicalDeviceWasClaimed(const std::string& name);

 private:
  std::unique_ptr<Impl> impl_;
};
