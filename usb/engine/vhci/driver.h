#pragma once

// The static facades through which the service reaches the device drivers:
// USB devices go to the virtual host controller; this service has no serial
// back end, so the serial facade answers 0 or false to everything.

#include <boost/function.hpp>

#include <string>

namespace corvane::USB {

class Driver {
 public:
  using Completion = boost::function<void(int)>;

  static int Startup();
  static void Shutdown();
  static bool Started();
  static bool CreateVirtualDevice(unsigned id, int speed, Completion completion);
  static bool RemoveVirtualDevice(unsigned id, Completion completion);
  static bool ClaimPhysicalDevice(const std::string& name);
  static bool PhysicalDeviceWasClaimed(const std::string& name);
  static bool ReleasePhysicalDevice(const std::string& name);
};

}  // namespace corvane::USB

namespace corvane::COM {

class Driver {
 public:
  using Completion = boost::function<void(int)>;

  static int Startup();
  static void Shutdown();
  static bool Started();
  static int CreateVirtualDevice(unsigned id, int speed, Completion completion);
  static int RemoveVirtualDevice(unsigned id, Completion completion);
  static int ClaimPhysicalDevice(const std::string& name);
  static int ReleasePhysicalDevice(const std::string& name);
  static int PhysicalDeviceWasClaimed(const std::string& name);
};

}  // namespace corvane::COM
