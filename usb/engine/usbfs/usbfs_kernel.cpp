/*
 * Forwards device-node operations to plain system calls and keeps the atomically replaceable
 * pointer to the instance in use.
 */
#include "usb/engine/usbfs/usbfs_kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace tilo::usbfs {
namespace {

class SystemKernel final : public Kernel {
 public:
  // O_CLOEXEC is added to the caller's flags, so a program started by this process does not
  // inherit the device node.
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int ioctl(int fd, unsigned long request, void* argument) override {
    return ::ioctl(fd, request, argument);
  }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  int readiness(int fd) override { return fd; }
  int close(int fd) override { return ::close(fd); }
};

SystemKernel systemKernel;
std::atomic<Kernel*> current{&systemKernel};

}  // namespace

Kernel& kernel() { return *current.load(std::memory_order_acquire); }

void setKernel(Kernel* replacement) {
  current.store(replacement ? replacement : &systemKernel, std::memory_order_release);
}

}  // namespace tilo::usbfs
