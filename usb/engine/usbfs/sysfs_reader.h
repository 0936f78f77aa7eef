#pragma once

// Reading the sysfs entries of USB devices: text attributes, attribute
// tables, and the raw descriptors of a device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace tilo::sysfs {

// "<root>/sys/bus/usb/devices/" (the root is empty outside tests).
std::string devicesDirectory();

// The first line of directory/name without surrounding white space; empty
// when the attribute cannot be read.
std::string readAttribute(const std::string& directory, const std::string& name);

enum RowFlags : int { kString = 1, kDecimal = 2, kOptional = 4 };

struct AttributeRow {
  const char* name;
  int flags;
  std::string* text = nullptr;  // kString rows
  int* number = nullptr;        // other rows; null: read and discarded
};

// Reads the rows in order; false at the first mandatory row that cannot be
// read (logged).
bool readAttributes(const std::string& directory, const std::vector<AttributeRow>& rows);

// The device descriptor followed by the first configuration, as the
// "descriptors" file (or else the usbfs node) gives them.
struct DeviceDescriptors {
  std::vector<std::uint8_t> bytes;  // empty: could not be read
  static constexpr std::size_t kDeviceOffset = 0;
  static constexpr std::size_t kConfigOffset = 18;
};

// The same from any byte source (`read` answers like read(2)).
DeviceDescriptors readDescriptors(const std::function<ssize_t(void*, std::size_t)>& read);

DeviceDescriptors read_config(const std::string& directory, int busnum, int devnum);

}  // namespace tilo::sysfs
