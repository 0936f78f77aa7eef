#pragma once

// Probes of a local device that decide its MTP, UAS and removable flags.
// Once a device model (vendor, product, release) was seen with a flag it
// keeps it for the life of the process, also when a later probe cannot open
// the device because it is in use.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tilo {

class USBDeviceProxy;

// "USB\Vid_xxxx&Pid_xxxx&Rev_xxxx", lower-case hexadecimal.
std::string deviceModelKey(unsigned vendor, unsigned product, unsigned release);

// Calls `visit` with each interface descriptor (at least 9 bytes) of a
// configuration block; stops when it answers true. Walks only whole
// descriptors of at least 2 bytes inside the block.
void forEachInterface(std::span<const std::uint8_t> block,
                      const std::function<bool(std::span<const std::uint8_t>)>& visit);

// The MTP probe's transfers on an open device, over its configuration
// blocks (one or several, back to back): the names of three-endpoint
// interfaces, then, for a vendor-class device or interface, the Microsoft OS
// string and feature descriptors. Remembers nothing.
bool probeMtpSteps(USBDeviceProxy& proxy, std::span<const std::uint8_t> configurations,
                   int bDeviceClass);

// Each probe ORs its finding into the model's cache entry and answers the
// cached value.
bool probeMtp(const std::string& key, const std::string& devName, int busnum, int devnum,
              int bDeviceClass);
bool probeUas(const std::string& key, const std::string& devName, int busnum, int devnum);
// True when a removable block device sits below this device's own sysfs
// directory.
bool probeRemovable(const std::string& key, const std::string& deviceDirectory);

// Tests only: forget every remembered flag.
void resetDeviceFlags();

}  // namespace tilo
