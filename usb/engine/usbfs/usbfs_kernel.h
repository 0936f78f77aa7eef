#pragma once

#include <sys/types.h>

namespace tilo::usbfs {

// The usbfs kernel as the engine sees it: every device-node operation of the
// engine goes through the one process-wide instance, so tests can put a
// simulated device behind it. The real one is plain system calls.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // A descriptor, or -1 with errno set.
  virtual int open(const char* path, int flags) = 0;
  // Same result and errno convention as ioctl(2).
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  // Same result and errno convention as pread(2).
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset) = 0;
  // The descriptor whose writability tells that a completed URB can be reaped.
  virtual int readiness(int fd) = 0;
  // Same result and errno convention as close(2).
  virtual int close(int fd) = 0;
};

// The instance in use.
Kernel& kernel();
// Replaces the instance (not owned); null restores the real one. Only while
// no device file is open.
void setKernel(Kernel* replacement);

}  // namespace tilo::usbfs
