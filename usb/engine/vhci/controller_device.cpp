#include "usb/engine/vhci/controller_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/system_root.h"
#include "usb/engine/vhci/vhci_records.h"

namespace vhci {
namespace {

class CharacterDevice final : public ControllerDevice {
 public:
  int open() override {
    const std::string path = corvane::Core::SystemPath("/dev/tilousb");
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  int ioctl(int fd, std::uint32_t request, std::span<std::uint8_t> record) override {
    // The records are encoded little-endian at the kernel's offsets, so the
    // bytes are the structure the driver reads and writes.
    int r;
    do {
      r = ::ioctl(fd, static_cast<unsigned long>(request), record.data());
    } while (r < 0 && errno == EINTR && request != wire::kFetchWork);  // callers of fetch work expect EINTR
    return r < 0 ? -1 : 0;
  }
  int waitDescriptor(int fd) override { return fd; }
  void close(int fd) override { ::close(fd); }
};

// Never destroyed: the controller may still be stopped during process exit.
CharacterDevice& characterDevice() {
  static CharacterDevice* device = new CharacterDevice();
  return *device;
}

std::atomic<ControllerDevice*> g_installed{nullptr};

}  // namespace

std::unique_ptr<ControllerDevice> makeCharacterDevice() {
  return std::make_unique<CharacterDevice>();
}

ControllerDevice& controllerDevice() {
  ControllerDevice* d = g_installed.load(std::memory_order_acquire);
  return d ? *d : characterDevice();
}

ControllerDevice* setControllerDevice(ControllerDevice* device) {
  return g_installed.exchange(device, std::memory_order_acq_rel);
}

}  // namespace vhci
