/*
 * Builds a directory tree of plain files in the shape of the kernel's USB device entries:
 * addDevice makes one directory per device, writes its attributes through setAttribute and adds a
 * binary descriptors file.
 */
#include "testing/usb/sysfs_fixture.h"

#include <fstream>

namespace corvane::testing::usb {

SysfsTree::SysfsTree(std::filesystem::path root) : devices_(root / "sys/bus/usb/devices") {
  std::filesystem::create_directories(devices_);
}

std::filesystem::path SysfsTree::directory(const std::string& name) const { return devices_ / name; }

void SysfsTree::addDevice(const std::string& name,
                          const std::map<std::string, std::string>& attributes,
                          const std::vector<std::uint8_t>& descriptors) {
  std::filesystem::create_directories(directory(name));
  for (const auto& [attribute, value] : attributes) setAttribute(name, attribute, value);
  // An empty vector writes no descriptors file, so a device can be set up without one.
  if (!descriptors.empty()) {
    std::ofstream out(directory(name) / "descriptors", std::ios::binary);
    out.write(reinterpret_cast<const char*>(descriptors.data()),
              static_cast<std::streamsize>(descriptors.size()));
  }
}

void SysfsTree::setAttribute(const std::string& name, const std::string& attribute,
                             const std::string& value) {
  std::filesystem::create_directories(directory(name));
  std::ofstream(directory(name) / attribute) << value << '\n';
}

void SysfsTree::removeAttribute(const std::string& name, const std::string& attribute) {
  // Removing an attribute that does not exist is no error: remove just returns false.
  std::filesystem::remove(directory(name) / attribute);
}

}  // namespace corvane::testing::usb
