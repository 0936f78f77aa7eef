#pragma once

// A usbfs kernel stand-in behind the engine's seam. It takes the real
// <linux/usbdevice_fs.h> requests and structures, keeps what a kernel keeps
// (open files, claimed interfaces and ports, submitted and completed URBs)
// and refuses what a kernel refuses. Each open file polls as the kernel's
// does: writable (POLLOUT only) from a URB's completion, each of which wakes
// its pollers, until a reap finds nothing left (a waiting reap: until it
// takes the last), so the engine's own wait on the file runs unchanged.
//
// Install it with Install (restores the real kernel on destruction).

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/usb/sim_device.h"
#include "usb/engine/usbfs/usbfs_kernel.h"

namespace corvane::testing::usb {

// What the emulated kernel allows per URB (0: no limit of its own).
struct KernelLimits {
  int maxBulkLength = 0;        // 16384 before 3.6
  int maxIsoBufferLength = 0;   // 32768 before 2.6.32, 196608 up to recent kernels
  std::size_t memory = 16u << 20;  // all URBs in flight: buffers + 56 + 12 per packet
};

class FakeUsbfs final : public tilo::usbfs::Kernel {
 public:
  FakeUsbfs();
  ~FakeUsbfs() override;

  // Installs this kernel for the engine while the object lives.
  void install();

  void setLimits(const KernelLimits& limits);
  void addDevice(const std::string& path, const SimOptions& options);
  // A driver bound to an interface ("usbhid"); claiming then needs a detach.
  void bindDriver(const std::string& path, int interface, const std::string& driver);

  // --- scripted faults and events -----------------------------------------
  // The next `times` calls of `request` on the node fail with `error`.
  void failRequest(const std::string& path, unsigned long request, int error, int times = 1);
  // The k-th URB submitted from now on (1-based) is refused with `error`.
  void refuseSubmission(const std::string& path, int k, int error);
  // The k-th URB submitted from now on completes with `status`, no data.
  void failCompletion(const std::string& path, int k, int status);
  // The k-th URB submitted from now on waits inside its submission until
  // resumeSubmission (the submitting thread blocks meanwhile).
  void pauseSubmission(const std::string& path, int k);
  void resumeSubmission(const std::string& path);
  // Waits (bounded) until a submission is held at that pause; false on time-out.
  bool waitForPause(const std::string& path);
  // While held, URBs of the endpoint stay pending (until released or discarded).
  void hold(const std::string& path, std::uint8_t endpoint, bool held);
  void halt(const std::string& path, std::uint8_t endpoint);
  void setSource(const std::string& path, std::size_t chunk);
  // The device goes away: pending URBs complete with an error, then every
  // request answers ENODEV.
  void unplug(const std::string& path);

  // --- what tests look at --------------------------------------------------
  std::vector<std::string> devicePaths();
  // The device's request log (SimDevice::setRequestLog).
  void setRequestLog(const std::string& path, bool on);
  RequestLog requestLog(const std::string& path);
  std::vector<std::uint8_t> isoReceived(const std::string& path);
  std::set<unsigned> claimedPorts(const std::string& path);
  std::set<int> claimedInterfaces(const std::string& path);
  int openFiles(const std::string& path);
  std::size_t pendingUrbs();
  // Copies of the headers of the latest kKeptUrbs URBs submitted, in order.
  static constexpr std::size_t kKeptUrbs = 512;
  std::vector<usbdevfs_urb> submittedUrbs(const std::string& path);
  // How many were submitted in all, and to one endpoint.
  std::uint64_t submittedCount(const std::string& path);
  std::uint64_t submittedCount(const std::string& path, std::uint8_t endpoint);
  int discards(const std::string& path);

  // --- the kernel interface ------------------------------------------------
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override;
  int readiness(int fd) override;
  int close(int fd) override;

 private:
  struct Node;
  struct File;
  struct Pending {
    usbdevfs_urb* urb;
    int fd;
    int serial;
    std::size_t cost;  // kernel memory it holds
  };

  struct Readiness;
  struct Wakes;

  int handleIoctl(int fd, unsigned long request, void* argument, std::unique_lock<std::mutex>& lock);
  Node* node(const std::string& path);
  File* file(int fd);
  int fail(int error);
  int submit(File& f, usbdevfs_urb* urb, std::unique_lock<std::mutex>& lock);
  int discard(File& f, usbdevfs_urb* urb);
  int reap(File& f, void* argument, bool wait, std::unique_lock<std::mutex>& lock);
  int control(File& f, usbdevfs_ctrltransfer* transfer);
  int usbIoctl(File& f, usbdevfs_ioctl* command);
  int claimInterface(File& f, unsigned interface);
  bool interfaceBusy(const File& f, int interface) const;
  void complete(Node& n, const Pending& p, int status);
  void pump(Node& n);
  bool serve(Node& n, const Pending& p);
  void cancelContinuation(Node& n, std::uint8_t endpoint);
  void signal(File& f);
  void settle(File& f);
  std::size_t urbCost(const usbdevfs_urb* urb) const;

  std::mutex mutex_;
  std::condition_variable reaped_;
  KernelLimits limits_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::map<int, std::unique_ptr<File>> files_;
  std::size_t memory_ = 0;
  bool installed_ = false;
};

}  // namespace corvane::testing::usb
