/*
 * Builds a device object from attribute texts supplied by a reader callback, completed with
 * descriptors and an MTP probe taken from the device's usbfs node. The number parsers answer 0 for
 * missing or malformed text, so a bad number does not stop a build, and BuildDevice uses that 0 to
 * decide whether the node may be read at all. Probe results pass through the cache handed in by
 * the caller, which carries a positive answer over to later builds of the same model.
 */
#include "usb/devices/device_builder.h"

#include <vector>

#include "core/logging.h"
#include "usb/devices/usbfs_descriptors.h"
#include "usb/devices/vendor_names.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/usbfs/usb_device_proxy.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace corvane::USB {
namespace {

constexpr int kChannel = 5;

// Digits of `base` only, the whole text, at most `limit`; else 0.
unsigned ParseWhole(const std::string& text, int base, unsigned limit) {
  // Eight digits at most keep the sum within 32 bits (ffffffff just fits), so it cannot wrap round
  // before the limit is checked.
  if (text.empty() || text.size() > 8) return 0;
  unsigned value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // One foreign character rejects the whole text: "12" followed by a newline gives 0, not 12.
    if (digit < 0) return 0;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return value <= limit ? value : 0;
}

}  // namespace

bool MtpCache::Remember(const std::string& key, bool found) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unseen key starts as false here, so a failed first probe is stored too and a later success
  // can still raise it.
  bool& stored = cached_[key];
  stored = stored || found;
  return stored;
}

void MtpCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cached_.clear();
}

std::uint16_t ParseHex16(const std::string& text) {
  return static_cast<std::uint16_t>(ParseWhole(text, 16, 0xffff));
}

std::uint8_t ParseHex8(const std::string& text) {
  return static_cast<std::uint8_t>(ParseWhole(text, 16, 0xff));
}

int ParseNodeNumber(const std::string& text) { return static_cast<int>(ParseWhole(text, 10, 255)); }

// The rates below 5000 are compared as text because "1.5" is not a whole number; other low rates
// and unreadable text end as kNoSpeed.
Device::Speed ParseSpeed(const std::string& text) {
  if (text == "1.5") return Device::kLow;
  if (text == "12") return Device::kFull;
  if (text == "480") return Device::kHigh;
  // 5000, 10000, 20000: every SuperSpeed rate.
  if (const unsigned rate = ParseWhole(text, 10, 0xffffffu); rate >= 5000) return Device::kSuper;
  return Device::kNoSpeed;
}

bool IsMtpDevice(int busnum, int devnum) {
  auto log = CV_LOGGER(kChannel);
  tilo::USBDeviceProxy proxy = tilo::open(tilo::usbfs_path(busnum, devnum));
  if (!proxy) return false;
  std::vector<std::uint8_t> bytes;
  // A USB device descriptor is 18 bytes long, so a shorter read cannot hold even that.
  if (!ReadNodeBytes(busnum, devnum, bytes) || bytes.size() < 18) {
    log.Warning("Failed to get device descriptor from device");
    return false;
  }
  const auto descriptors = ParseNodeDescriptors(bytes);
  if (!descriptors) {
    log.Warning("Failed to get configuration descriptor from device");
    return false;
  }
  // The probe takes the configuration blocks as one contiguous run, joined in the order they were
  // parsed.
  std::vector<std::uint8_t> configurations;
  for (const auto& block : descriptors->configurations)
    configurations.insert(configurations.end(), block.begin(), block.end());
  return tilo::probeMtpSteps(proxy, configurations, descriptors->deviceClass);
}

std::shared_ptr<LinuxDevice> BuildDevice(const std::string& location,
                                         const std::string& parentSerial,
                                         const AttributeReader& attribute, MtpCache& mtpCache) {
  auto log = CV_LOGGER(kChannel);
  if (location.empty()) return nullptr;
  const std::string serial = attribute("serial");
  // Either serial is enough to refuse the device, and the test comes before anything opens its
  // node.
  if (parentSerial.find(kVirtualControllerSerial) != std::string::npos ||
      serial.find(kVirtualControllerSerial) != std::string::npos) {
    log.Debug("skipping '%s' on the virtual host controller", location.c_str());
    return nullptr;
  }

  const std::uint16_t vid = ParseHex16(attribute("idVendor"));
  const std::uint16_t pid = ParseHex16(attribute("idProduct"));
  const std::uint16_t rev = ParseHex16(attribute("bcdDevice"));
  const std::string manufacturer = attribute("manufacturer");
  std::string product = attribute("product");
  if (product.empty())
    if (const char* vendor = FindVendorName(vid)) product = vendor;

  ClassTriple triple{ParseHex8(attribute("bDeviceClass")), ParseHex8(attribute("bDeviceSubClass")),
                     ParseHex8(attribute("bDeviceProtocol"))};
  const Device::Speed speed = ParseSpeed(attribute("speed"));
  const int busnum = ParseNodeNumber(attribute("busnum"));
  const int devnum = ParseNodeNumber(attribute("devnum"));
  // 0 stands for a missing or out-of-range number, so one bad half of the address rules out both
  // the descriptor read and the probe.
  const bool nodeKnown = busnum != 0 && devnum != 0;

  // In USB, device class 0 means the interfaces carry the class. The answer is kept before the
  // triple is overwritten, since Update needs it as well; an unreadable class attribute also
  // parses to 0 and takes this path.
  const bool interfaceClass = triple.cls == 0 && triple.subclass == 0;
  if (interfaceClass) {
    const auto descriptors = nodeKnown ? ReadNodeDescriptors(busnum, devnum) : std::nullopt;
    if (descriptors) {
      triple = InterfaceClass(*descriptors);
    } else {
      triple.cls = 0;
      triple.subclass = 0;
    }
  }

  const bool probed = nodeKnown && IsMtpDevice(busnum, devnum);
  // Called even when the probe failed, because an earlier success for the same vid, pid and rev
  // then still yields true.
  const bool mtp = mtpCache.Remember(tilo::deviceModelKey(vid, pid, rev), probed);

  auto device = std::make_shared<LinuxDevice>(location);
  device->Update(vid, pid, rev, serial, triple.cls, triple.subclass, triple.protocol, speed,
                 manufacturer, product, interfaceClass, mtp);
  return device;
}

}  // namespace corvane::USB
