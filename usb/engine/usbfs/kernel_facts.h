#pragma once

#include <optional>
#include <string>

namespace tilo {

// What the running kernel's usbfs can do, found once per process.
struct KernelFacts {
  std::string usbDirectory;
  bool transferLengthLimited = false;  // bulk/interrupt URBs above 16384 bytes refused
  bool bulkContinuation = false;
  bool claimPort = false;
  bool disconnectClaim = false;
  int maxIsoBufferLength = 32768;
};

// Is `release` at least a.b.c? Nothing when not even the major number reads.
std::optional<bool> kernelVersionAtLeast(const std::string& release, int a, int b, int c);

// Runs the probe on first use (logging its findings) and returns the facts.
const KernelFacts& kernelFacts();

// Tests only: forget the facts so the next use probes again. No proxy may
// be in use meanwhile.
void resetKernelFacts();

}  // namespace tilo
