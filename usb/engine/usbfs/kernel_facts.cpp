/*
 * Turns the kernel's release string into a set of usbfs capabilities, probed once and then served
 * from a shared record. kernelFacts() holds the mutex during the probe, so concurrent first
 * callers wait for one result; nothing the probe reaches may call it again, as the mutex is not
 * recursive.
 */
#include "usb/engine/usbfs/kernel_facts.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usbfs_host.h"

namespace tilo {
namespace {

std::mutex probeMutex;
std::unique_ptr<KernelFacts> probed;

std::optional<bool> versionAtLeast(int a, int b, int c) {
  const auto release = usbfs::host().kernelRelease();
  if (!release) return std::nullopt;
  return kernelVersionAtLeast(*release, a, b, c);
}

KernelFacts probe() {
  KernelFacts facts;
  facts.usbDirectory = usbfs::host().usbDirectory();
  Log::printf(7, "usb dir is %s", facts.usbDirectory.c_str());
  facts.maxIsoBufferLength = 32768;
  if (const auto v370 = versionAtLeast(3, 7, 0))
    facts.disconnectClaim = *v370;
  else
    Log::printf(3, "Cannot detect kernel version");
  // Only a release known to be older than 3.6 sets the limit; an unreadable one keeps the
  // defaults, unlimited and with 32768-byte isochronous buffers.
  if (const auto v360 = versionAtLeast(3, 6, 0); v360 && !*v360) facts.transferLengthLimited = true;
  if (const auto v2632 = versionAtLeast(2, 6, 32); v2632 && *v2632) {
    facts.bulkContinuation = true;
    facts.claimPort = true;
    facts.maxIsoBufferLength = 196608;
  }
  Log::printf(7, "transfer buffer length is %slimited", facts.transferLengthLimited ? "" : "un");
  Log::printf(7, "bulk continuation flag is %ssupported", facts.bulkContinuation ? "" : "not ");
  Log::printf(7, "max isoc buffer length %dKb", facts.maxIsoBufferLength / 1024);
  Log::printf(7, "USBDEVFS_CLAIM_PORT %d", facts.claimPort ? 1 : 0);
  Log::printf(7, "USBDEVFS_DISCONNECT_CLAIM %d", facts.disconnectClaim ? 1 : 0);
  return facts;
}

}  // namespace

// Parts that cannot be read count as zero: "3.7" is at least 3.7.0 but not 3.7.1. Text after the
// numbers is ignored, so "2.6.32-5" reads as 2.6.32.
std::optional<bool> kernelVersionAtLeast(const std::string& release, int a, int b, int c) {
  int major = 0, minor = 0, patch = 0;
  const int read = std::sscanf(release.c_str(), "%d.%d.%d", &major, &minor, &patch);
  if (read < 1) return std::nullopt;
  if (major != a) return major > a;
  if (read == 1) return b == 0 && c == 0;
  if (minor != b) return minor > b;
  if (read == 2) return c == 0;
  return patch >= c;
}

const KernelFacts& kernelFacts() {
  std::lock_guard<std::mutex> lock(probeMutex);
  if (!probed) probed = std::make_unique<KernelFacts>(probe());
  return *probed;
}

void resetKernelFacts() {
  std::lock_guard<std::mutex> lock(probeMutex);
  probed.reset();
}

}  // namespace tilo
