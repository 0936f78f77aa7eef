/*
 * Reads a usbfs device node to its end, splits the bytes into a device class and whole
 * configuration blocks, and picks an interface class out of those blocks. ReadNodeDescriptors
 * joins the first two steps: ReadNodeBytes fills a vector through the kernel seam, and
 * ParseNodeDescriptors copies each block out of it, so the result does not refer to the raw bytes.
 * InterfaceClass needs only that result and does no I/O. Nothing is kept between calls.
 */
#include "usb/devices/usbfs_descriptors.h"

#include <fcntl.h>

#include <cerrno>

#include "core/logging.h"
#include "usb/engine/usbfs/usbfs_kernel.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace corvane::USB {
namespace {

constexpr std::size_t kDeviceDescriptor = 18;
constexpr std::size_t kConfigHeader = 9;
constexpr std::size_t kInterfaceDescriptor = 9;
constexpr std::uint8_t kInterfaceType = 4;
// 18 bytes, then at most 255 configurations of at most 65,535 bytes each.
constexpr std::size_t kMaxNodeBytes = kDeviceDescriptor + 255u * 65535u;

}  // namespace

std::optional<NodeDescriptors> ParseNodeDescriptors(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDeviceDescriptor) return std::nullopt;
  const unsigned count = bytes[17];
  if (count == 0) return std::nullopt;
  NodeDescriptors result;
  result.deviceClass = bytes[4];
  std::size_t at = kDeviceDescriptor;
  for (unsigned i = 0; i < count; ++i) {
    // `at` never passes the end of the bytes, so the subtraction cannot wrap.
    if (bytes.size() - at < kConfigHeader) return std::nullopt;
    // Little-endian: bytes 0x20 0x01 give 0x0120, a block of 288 bytes including its own header.
    const std::size_t total = bytes[at + 2] | static_cast<std::size_t>(bytes[at + 3]) << 8;
    if (total < kConfigHeader || total > bytes.size() - at) return std::nullopt;
    result.configurations.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + total));
    at += total;
  }
  return result;
}

ClassTriple InterfaceClass(const NodeDescriptors& descriptors) {
  ClassTriple triple;
  for (const auto& block : descriptors.configurations) {
    // Each descriptor starts with its length; 0 or the block's end stops.
    for (std::size_t at = 0; at + 2 <= block.size();) {
      const std::size_t length = block[at];
      if (length == 0 || length > block.size() - at) break;
      if (block[at + 1] == kInterfaceType) {
        if (length >= kInterfaceDescriptor) {
          triple = {block[at + 5], block[at + 6], block[at + 7]};
          if (triple.cls != 0) return triple;
        }
        // Only the first interface descriptor of a block counts, so one that is too short or has
        // class 0 sends the search to the next configuration.
        break;
      }
      at += length;
    }
  }
  triple.cls = 0;
  return triple;
}

bool ReadNodeBytes(int busnum, int devnum, std::vector<std::uint8_t>& bytes) {
  auto log = CV_LOGGER(5);
  const std::string path = tilo::usbfs_path(busnum, devnum);
  tilo::usbfs::Kernel& kernel = tilo::usbfs::kernel();
  const int fd = kernel.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.Debug("cannot open '%s': %d", path.c_str(), errno);
    return false;
  }
  bytes.clear();
  std::uint8_t chunk[4096];
  for (;;) {
    // The offset is the number of bytes already kept, so a retry after EINTR goes on at the same
    // place.
    const ssize_t got = kernel.pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    // An error other than EINTR ends the loop as end of file does: the caller gets true and the
    // bytes read so far.
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() >= kMaxNodeBytes) break;
  }
  kernel.close(fd);
  return true;
}

std::optional<NodeDescriptors> ReadNodeDescriptors(int busnum, int devnum) {
  std::vector<std::uint8_t> bytes;
  if (!ReadNodeBytes(busnum, devnum, bytes)) return std::nullopt;
  auto parsed = ParseNodeDescriptors(bytes);
  if (!parsed)
    CV_LOGGER(5).Debug("bus %d device %d: descriptors cut short or malformed (%zu bytes)", busnum,
                       devnum, bytes.size());
  return parsed;
}

}  // namespace corvane::USB
