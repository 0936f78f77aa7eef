#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/proxies/loopback_port.h"

namespace corvane::testing {

// A daemon started in the foreground for one test and stopped with it.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts argv (no shell; output to `log`) and waits until 127.0.0.1:`port`
  // accepts connections. False (daemon stopped) when it exits or does not
  // listen within `timeout_ms`.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& log,
             int timeout_ms = 10000);
  // SIGTERM, then SIGKILL after a grace period; waits for the process.
  void Stop();
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
