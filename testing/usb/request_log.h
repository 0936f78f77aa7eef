#pragma once

// A simulated device's request log: what it took on its bulk OUT endpoint
// while the log is on. It keeps the latest kKept transfers whole (their
// first bytes), the count of all of them, and the numbers they began with
// (their first 8 bytes, little-endian) as runs of consecutive ascending
// numbers, so that hours of a numbered stream cost no more than one run.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/support/bounded_history.h"

namespace corvane::testing::usb {

// One OUT transfer as the device took it.
struct LoggedRequest {
  std::uint8_t endpoint = 0;
  std::size_t size = 0;
  std::vector<std::uint8_t> head;  // its first kLoggedHead bytes at most
};
inline constexpr std::size_t kLoggedHead = 16;

// Numbers first to last, each one more than the one before.
struct NumberRun {
  std::uint64_t first = 0, last = 0;
};

class RequestLog {
 public:
  static constexpr std::size_t kKept = 1024;
  // Runs listed at most; a log of more has only its count past them.
  static constexpr std::size_t kKeptRuns = 256;

  void add(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size);
  void clear();

  std::vector<LoggedRequest> latest() const { return requests_.latest(); }
  std::uint64_t count() const { return requests_.total(); }
  const std::vector<NumberRun>& runs() const { return runs_; }
  // Runs that began after the first kKeptRuns.
  std::uint64_t runsNotKept() const { return runsNotKept_; }

 private:
  BoundedHistory<LoggedRequest> requests_{kKept};
  std::vector<NumberRun> runs_;
  std::uint64_t runsNotKept_ = 0;
  std::uint64_t lastNumber_ = 0;
};

}  // namespace corvane::testing::usb
