// A device arriving with any attribute texts and any bytes behind its usbfs
// node: the input is twelve NUL-ended attribute values (idVendor, idProduct,
// bcdDevice, serial, manufacturer, product, bDeviceClass, bDeviceSubClass,
// bDeviceProtocol, speed, busnum, devnum), then the node's bytes (device
// descriptor, configurations).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "usb/devices/device_builder.h"
#include "usb/devices/usbfs_descriptors.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace {

// The order here is the layout of the input: the first NUL-ended value becomes idVendor, the
// twelfth devnum. Moving a name changes what a stored input means.
const char* const kNames[] = {"idVendor", "idProduct",       "bcdDevice",       "serial",
                              "manufacturer", "product",     "bDeviceClass",    "bDeviceSubClass",
                              "bDeviceProtocol", "speed",    "busnum",          "devnum"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::testing::usb::FakeHost host;
  static corvane::USB::MtpCache cache;
  std::map<std::string, std::string> attributes;
  std::size_t at = 0;
  for (const char* name : kNames) {
    // Input that runs out early leaves the remaining attributes empty and the node without bytes.
    std::string value;
    while (at < size && data[at] != 0) value += static_cast<char>(data[at++]);
    // Steps over the NUL only when there is one, so at never passes size and the node's range
    // below stays valid.
    if (at < size) ++at;
    attributes[name] = value;
  }
  const std::vector<std::uint8_t> node(data + at, data + size);

  // The pure split first: whatever it accepts lies inside the bytes.
  if (const auto parsed = corvane::USB::ParseNodeDescriptors(node)) {
    // The 18 bytes of the device descriptor come first. Configurations of 32 and 9 bytes then need
    // a node of at least 18 + 32 + 9 = 59 bytes.
    std::size_t total = 18;
    for (const auto& block : parsed->configurations) {
      if (block.size() < 9) __builtin_trap();
      total += block.size();
    }
    if (total > node.size()) __builtin_trap();
  }

  corvane::testing::usb::FakeUsbfs usbfs;
  usbfs.install();
  const int bus = corvane::USB::ParseNodeNumber(attributes["busnum"]);
  const int dev = corvane::USB::ParseNodeNumber(attributes["devnum"]);
  // A zero bus or device number means no node is added, so the builder also runs with attributes
  // alone.
  if (bus && dev && !node.empty()) {
    corvane::testing::usb::SimOptions options;
    // A 60-byte node splits into 18 and 42 bytes; a 10-byte one gives a short device descriptor
    // and an empty configuration.
    const std::size_t head = node.size() < 18 ? node.size() : 18;
    options.deviceDescriptor.assign(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(head));
    options.configDescriptor.assign(node.begin() + static_cast<std::ptrdiff_t>(head), node.end());
    usbfs.addDevice(tilo::usbfs_path(bus, dev), options);
  }
  const auto device = corvane::USB::BuildDevice(
      "1-1", "",
      [&](const char* name) {
        const auto found = attributes.find(name);
        return found == attributes.end() ? std::string() : found->second;
      },
      cache);
  if (!device) return 0;
  if (device->GetLocation() != "1-1") __builtin_trap();
  // The device's own class is compared only when no interface class was set.
  if (!device->interfaceClass && device->deviceClass != corvane::USB::ParseHex8(attributes["bDeviceClass"]))
    __builtin_trap();
  (void)device->GetDeviceID();
  (void)device->IsHID();
  // The builder must have closed the node again, whatever it read there.
  if (bus && dev && usbfs.openFiles(tilo::usbfs_path(bus, dev)) != 0) __builtin_trap();
  cache.Clear();
  return 0;
}
