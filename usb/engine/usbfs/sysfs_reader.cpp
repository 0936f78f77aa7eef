/*
 * Reads a USB device's sysfs attributes and raw descriptors, going to its usbfs node when the
 * sysfs descriptors file cannot be opened. Both sources pass through readDescriptors as a read
 * callback, so the same length checks apply to each. Failure shows as an empty result or false,
 * after a log line.
 */
#include "usb/engine/usbfs/sysfs_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/system_root.h"
#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usbfs_kernel.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace tilo::sysfs {
namespace {

// Text made only of white space becomes empty, which readAttributes treats as a missing attribute.
std::string trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Reads exactly `size` bytes unless the source ends or fails first.
std::size_t readFully(const std::function<ssize_t(void*, std::size_t)>& read, void* buffer,
                      std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got = read(static_cast<char*>(buffer) + total, size - total);
    // An interrupted read is tried again; end of data or another error ends the loop with a short
    // count, which callers compare with the size they asked for.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

// Reads the 18-byte device descriptor and the 9-byte header of the first configuration, then the
// rest of that configuration. The total length is little-endian at offsets 20 and 21 and includes
// the header: 0x20, 0x00 means 32, so 23 more bytes follow and the result holds 50. The result is
// complete or empty, never partial.
DeviceDescriptors readDescriptors(const std::function<ssize_t(void*, std::size_t)>& read) {
  constexpr std::size_t kHead = 18 + 9;
  DeviceDescriptors result;
  std::vector<std::uint8_t> bytes(kHead);
  errno = 0;
  if (readFully(read, bytes.data(), kHead) != kHead) {
    Log::printf(3, "%s: failed to read descriptors (%d bytes): %d", "read_config",
                static_cast<int>(kHead), errno);
    return result;
  }
  const std::size_t total = bytes[18 + 2] | static_cast<std::size_t>(bytes[18 + 3]) << 8;
  const int rest = static_cast<int>(total) - 9;
  if (total < 9) {
    Log::printf(3, "%s: failed to read full config descriptor (%d bytes): %d", "read_config", rest,
                errno);
    return result;
  }
  bytes.resize(18 + total);
  if (readFully(read, bytes.data() + kHead, total - 9) != total - 9) {
    Log::printf(3, "%s: failed to read full config descriptor (%d bytes): %d", "read_config", rest,
                errno);
    return result;
  }
  result.bytes = std::move(bytes);
  return result;
}

std::string devicesDirectory() { return corvane::Core::SystemPath("/sys/bus/usb/devices/"); }

std::string readAttribute(const std::string& directory, const std::string& name) {
  std::ifstream in(directory + "/" + name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return trim(line);
}

// Rows are handled in order, and a missing required one stops the read with earlier destinations
// already written. A missing optional one leaves its destination as it was, so callers set
// defaults first. Text that is not a number is stored as 0.
bool readAttributes(const std::string& directory, const std::vector<AttributeRow>& rows) {
  for (const AttributeRow& row : rows) {
    const std::string text = readAttribute(directory, row.name);
    if (text.empty()) {
      const bool optional = row.flags & kOptional;
      Log::printf(optional ? 7 : 3, "Cannot read '%s/%s'", directory.c_str(), row.name);
      if (optional) continue;
      return false;
    }
    if (row.flags & kString) {
      if (row.text) *row.text = text;
      continue;
    }
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, (row.flags & kDecimal) ? 10 : 16);
    if (row.number) *row.number = static_cast<int>(value);
  }
  return true;
}

// Once the sysfs file opens, its result is final, even if empty; busnum and devnum serve only the
// fallback.
DeviceDescriptors read_config(const std::string& directory, int busnum, int devnum) {
  const std::string file = directory + "/descriptors";
  if (std::ifstream in{file, std::ios::binary}) {
    return readDescriptors([&in](void* buffer, std::size_t size) -> ssize_t {
      in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
      return in.gcount();
    });
  }
  Log::printf(4, "%s: failed to open '%s'", "read_config", file.c_str());
  const std::string node = usbfs_path(busnum, devnum);
  usbfs::Kernel& kernel = usbfs::kernel();
  const int fd = kernel.open(node.c_str(), O_RDONLY);
  if (fd < 0) {
    Log::printf(3, "%s: failed to open '%s'", "read_config", node.c_str());
    return {};
  }
  // pread does not move the file position, so the offset is advanced here between calls.
  off_t offset = 0;
  DeviceDescriptors result = readDescriptors([&](void* buffer, std::size_t size) -> ssize_t {
    const ssize_t got = kernel.pread(fd, buffer, size, offset);
    if (got > 0) offset += got;
    return got;
  });
  kernel.close(fd);
  return result;
}

}  // namespace tilo::sysfs
