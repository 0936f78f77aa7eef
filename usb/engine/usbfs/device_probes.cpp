/*
 * Works out three yes/no flags for a local USB device: MTP from control transfers on the opened
 * device, UAS from its interface descriptors, and removable from the sysfs paths of block devices.
 * Each of the three probes makes a fresh finding and passes it to remember(), which merges it into
 * a per-model table guarded by one mutex. A finding can turn a flag on but not off, so a probe
 * that fails leaves an earlier success standing. Device I/O runs before the mutex is taken.
 */
#include "usb/engine/usbfs/device_probes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/sysfs_reader.h"
#include "usb/engine/usbfs/usb_device_proxy.h"
#include "usb/engine/usbfs/usbfs_host.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace tilo {
namespace {

enum Flag { kMtp, kUas, kRemovable };

std::mutex cacheMutex;
std::map<std::string, bool> caches[3];

// A new key starts as false and true sticks: findings of false, true, false answer false, true,
// true.
bool remember(Flag flag, const std::string& key, bool found) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  bool& cached = caches[flag][key];
  cached = cached || found;
  return cached;
}

constexpr unsigned kTimeoutMs = 5000;

// On entry the size of `answer` is the most the device may send, and must fit the 16-bit wLength.
// On return it is cut to the bytes received, or emptied on failure, so callers can test the size
// alone.
int control(USBDeviceProxy& proxy, int type, int request, int value, int index,
            std::vector<std::uint8_t>& answer) {
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = static_cast<__u8>(type);
  transfer.bRequest = static_cast<__u8>(request);
  transfer.wValue = static_cast<__u16>(value);
  transfer.wIndex = static_cast<__u16>(index);
  transfer.wLength = static_cast<__u16>(answer.size());
  transfer.timeout = kTimeoutMs;
  transfer.data = answer.data();
  const int rc = proxy.submit(transfer);
  answer.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return rc;
}

// USB string descriptors carry UTF-16LE text, hence the second pattern with a zero after each
// letter.
bool containsMtp(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t ascii[] = {'M', 'T', 'P'};
  static const std::uint8_t utf16[] = {'M', 0, 'T', 0, 'P', 0};
  auto has = [&](const std::uint8_t* needle, std::size_t size) {
    return std::search(bytes.begin(), bytes.end(), needle, needle + size) != bytes.end();
  };
  return has(ascii, sizeof ascii) || has(utf16, sizeof utf16);
}

// The configuration block of an open device, or empty (logged).
std::vector<std::uint8_t> configOf(const std::string& devName, int busnum, int devnum) {
  const sysfs::DeviceDescriptors descriptors =
      sysfs::read_config(sysfs::devicesDirectory() + devName, busnum, devnum);
  if (descriptors.bytes.empty()) {
    Log::printf(4, "Failed to get configuration descriptor from device '%s'", devName.c_str());
    return {};
  }
  // Non-empty bytes hold at least the device descriptor and a configuration header, so the offset
  // stays inside the vector.
  return {descriptors.bytes.begin() + sysfs::DeviceDescriptors::kConfigOffset,
          descriptors.bytes.end()};
}

bool mtpByInterfaces(USBDeviceProxy& proxy, std::span<const std::uint8_t> config,
                     bool& vendorInterface) {
  bool found = false;
  forEachInterface(config, [&](std::span<const std::uint8_t> interface) {
    if (interface[4] != 3) return false;
    // Set before the name is tested: if no interface matches, the walk has passed them all and
    // probeMtpSteps can rely on this flag.
    if (interface[5] == 0xff) vendorInterface = true;
    const int index = interface[8];
    std::vector<std::uint8_t> answer(256);
    if (control(proxy, 0x80, 6, 0x0300 | index, 0x0409, answer) < 0)
      Log::printf(3, "Failed to request string descriptor for interface #%d", index);
    found = !answer.empty() && containsMtp(answer);
    return found;
  });
  return found;
}

// The string must spell "MSFT" in UTF-16, with its letters at offsets 2, 4, 6 and 8; byte 16 is
// then the request code for the vendor transfers. The first of these must answer with "MTP" at
// offset 18, which alone settles the result: the second is sent, but its failure is only logged.
bool mtpByMicrosoftDescriptor(USBDeviceProxy& proxy) {
  std::vector<std::uint8_t> answer(1024);
  if (control(proxy, 0x80, 6, 0x03EE, 0x0409, answer) < 0)
    Log::printf(3, "Failed to request string descriptor 0xee");
  if (answer.size() < 10) return false;
  if (answer[2] != 'M' || answer[4] != 'S' || answer[6] != 'F' || answer[8] != 'T') return false;
  if (answer.size() < 17) return false;
  const int vendorCode = answer[16];
  // control() shrank the vector to the last answer, so it is grown again to offer a full buffer.
  answer.assign(1024, 0);
  if (control(proxy, 0xC0, vendorCode, 0, 4, answer) < 0)
    Log::printf(7, "Device failed to respond to control message 1.");
  if (answer.size() < 22) return false;
  if (answer[18] != 'M' || answer[19] != 'T' || answer[20] != 'P') return false;
  answer.assign(1024, 0);
  if (control(proxy, 0xC0, vendorCode, 0, 5, answer) < 0)
    Log::printf(4, "MTP Device failed to respond to control message 2.");
  return true;
}

}  // namespace

std::string deviceModelKey(unsigned vendor, unsigned product, unsigned release) {
  char key[64];
  std::snprintf(key, sizeof key, "USB\\Vid_%04x&Pid_%04x&Rev_%04x", vendor & 0xffff,
                product & 0xffff, release & 0xffff);
  return key;
}

void forEachInterface(std::span<const std::uint8_t> block,
                      const std::function<bool(std::span<const std::uint8_t>)>& visit) {
  std::size_t at = 0;
  while (at + 2 <= block.size()) {
    const std::size_t length = block[at];
    // A length of 0 would hold the walk in place for ever, and one past the end would break
    // subspan.
    if (length < 2 || at + length > block.size()) return;
    if (block[at + 1] == 4 && length >= 9 && visit(block.subspan(at, length))) return;
    at += length;
  }
}

bool probeMtpSteps(USBDeviceProxy& proxy, std::span<const std::uint8_t> configurations,
                   int bDeviceClass) {
  bool vendorInterface = false;
  if (mtpByInterfaces(proxy, configurations, vendorInterface)) return true;
  return (bDeviceClass == 0xff || vendorInterface) && mtpByMicrosoftDescriptor(proxy);
}

void resetDeviceFlags() {
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (auto& cache : caches) cache.clear();
}

bool probeMtp(const std::string& key, const std::string& devName, int busnum, int devnum,
              int bDeviceClass) {
  bool found = false;
  USBDeviceProxy proxy = open(usbfs_path(busnum, devnum));
  if (!proxy) {
    Log::printf(4, "Failed to open device '%s' (%d)", devName.c_str(), errno);
  } else if (const auto config = configOf(devName, busnum, devnum); !config.empty()) {
    found = probeMtpSteps(proxy, config, bDeviceClass);
  }
  return remember(kMtp, key, found);
}

bool probeUas(const std::string& key, const std::string& devName, int busnum, int devnum) {
  bool found = false;
  if (USBDeviceProxy proxy = open(usbfs_path(busnum, devnum))) {
    // The open only gates the probe, as the descriptors come through configOf. Its temporary
    // vector lives until the walk returns, which keeps the spans valid.
    forEachInterface(configOf(devName, busnum, devnum), [&](std::span<const std::uint8_t> interface) {
      found = interface[5] == 8 && interface[6] == 6 && interface[7] == 0x62;
      return found;
    });
  }
  return remember(kUas, key, found);
}

bool probeRemovable(const std::string& key, const std::string& deviceDirectory) {
  bool found = false;
  std::error_code error;
  // Entries under the devices directory are symbolic links, and the paths below are compared as
  // text, so the link is resolved first.
  const std::filesystem::path own = std::filesystem::canonical(deviceDirectory, error);
  const auto paths = usbfs::host().removableBlockDevices();
  if (!error && paths) {
    // The trailing slash keeps ".../1-1" from matching a path under ".../1-10".
    const std::string prefix = own.string() + "/";
    for (const std::string& path : *paths) {
      Log::printf(3, "syspath '%s'", path.c_str());
      if (path.compare(0, prefix.size(), prefix) != 0) {
        Log::printf(3, "pattern '%s' not matched", prefix.c_str());
        continue;
      }
      Log::printf(3, "removable device matched");
      found = true;
      break;
    }
  }
  return remember(kRemovable, key, found);
}

}  // namespace tilo
