#pragma once

// The descriptors a usbfs device node gives when read: the device descriptor,
// then every configuration with its interfaces and endpoints.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::USB {

struct NodeDescriptors {
  std::uint8_t deviceClass = 0;
  // Each configuration block whole (9..65,535 bytes as its wTotalLength says).
  std::vector<std::vector<std::uint8_t>> configurations;
};

// Splits node bytes. Nothing when the device descriptor is short, it names
// no configuration, or a configuration's total length is below 9, or reaches
// past the bytes given.
std::optional<NodeDescriptors> ParseNodeDescriptors(std::span<const std::uint8_t> bytes);

struct ClassTriple {
  std::uint8_t cls = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
};

// The class triple of the first interface with a class, looking at each
// configuration's first interface descriptor (bLength >= 9, inside its
// block). Without one the class is 0, subclass and protocol those of the
// last interface looked at.
ClassTriple InterfaceClass(const NodeDescriptors& descriptors);

// Every byte the node of bus/device gives, read through the usbfs seam
// (read-only); false when it cannot be opened.
bool ReadNodeBytes(int busnum, int devnum, std::vector<std::uint8_t>& bytes);

// The same, parsed; nothing when the node cannot be opened or its bytes do
// not parse.
std::optional<NodeDescriptors> ReadNodeDescriptors(int busnum, int devnum);

}  // namespace corvane::USB
