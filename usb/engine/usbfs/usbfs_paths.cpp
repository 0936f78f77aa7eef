/*
 * Converts between bus/device numbers and device-node paths, and keeps a mutex-guarded table of
 * descriptors by path. The directory prefix comes from the kernel facts in both directions.
 */
#include "usb/engine/usbfs/usbfs_paths.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "usb/engine/usbfs/kernel_facts.h"

namespace tilo {
namespace {

std::mutex cacheMutex;
std::map<std::string, int>& cachedDevices() {
  static std::map<std::string, int> devices;
  return devices;
}

}  // namespace

std::string usbfs_path(int bus, int device) {
  char numbers[32];
  // Bus 1, device 5 gives "/001/005"; 32 bytes hold even two full-width ints.
  std::snprintf(numbers, sizeof numbers, "/%03d/%03d", bus, device);
  return kernelFacts().usbDirectory + numbers;
}

bool usbfs_busdev(const std::string& path, int& bus, int& device) {
  const std::string& directory = kernelFacts().usbDirectory;
  if (path.compare(0, directory.size(), directory) != 0) return false;
  // A path ending in "/003" yields one conversion: bus becomes 3, device keeps the caller's value,
  // and the result is true.
  return std::sscanf(path.c_str() + directory.size(), "/%d/%d", &bus, &device) >= 1;
}

int getCachedDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = cachedDevices().find(path);
  return found == cachedDevices().end() ? -1 : found->second;
}

int setCachedDevice(int descriptor, const std::string& path) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  cachedDevices()[path] = descriptor;
  return descriptor;
}

int dropCachedDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = cachedDevices().find(path);
  if (found == cachedDevices().end()) return -1;
  const int descriptor = found->second;
  cachedDevices().erase(found);
  return descriptor;
}

}  // namespace tilo
