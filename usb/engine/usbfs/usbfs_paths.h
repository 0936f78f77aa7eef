#pragma once

#include <string>

namespace tilo {

// "<usb directory>/BBB/DDD", numbers zero-padded to at least three digits.
std::string usbfs_path(int bus, int device);
// Reads bus and device back from such a path; true when at least the bus
// number was read.
bool usbfs_busdev(const std::string& path, int& bus, int& device);

// Device nodes opened elsewhere that a proxy uses instead of opening (and
// never closes itself).
int getCachedDevice(const std::string& path);
int setCachedDevice(int descriptor, const std::string& path);
// Forgets a cached node; the descriptor stays open. Returns it, or -1.
int dropCachedDevice(const std::string& path);

}  // namespace tilo
