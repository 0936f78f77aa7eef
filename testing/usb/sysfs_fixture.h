#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane::testing::usb {

// Writes the sysfs entries of USB devices under <root>/sys/bus/usb/devices/
// as plain files: one file per attribute and the raw "descriptors" file.
class SysfsTree {
 public:
  explicit SysfsTree(std::filesystem::path root);

  std::filesystem::path directory(const std::string& name) const;
  // Attributes in the kernel's text form ("devnum" -> "4"); each gets a
  // trailing newline as sysfs gives it.
  void addDevice(const std::string& name, const std::map<std::string, std::string>& attributes,
                 const std::vector<std::uint8_t>& descriptors);
  void setAttribute(const std::string& name, const std::string& attribute,
                    const std::string& value);
  void removeAttribute(const std::string& name, const std::string& attribute);

 private:
  std::filesystem::path devices_;
};

}  // namespace corvane::testing::usb
