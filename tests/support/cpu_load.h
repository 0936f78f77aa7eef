#pragma once

// Every CPU kept busy for a while, for tests whose waits must hold on a busy
// machine.

#include <sys/types.h>

#include <chrono>

namespace corvane::testing {

// Starts stress-ng with one busy worker per CPU, at normal priority, for at
// most `ceiling` (it also ends by itself then, should the test die). The
// destructor stops it and waits for it.
class CpuLoad {
 public:
  explicit CpuLoad(std::chrono::seconds ceiling);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
