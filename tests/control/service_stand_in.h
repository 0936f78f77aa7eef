#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/net/tls_support.h"

namespace corvane::testing {

// testing/json_peer/control_service.py: the service's control port. Killing
// it (Stop, or destruction) and starting it again on the same port is a
// service restart.
class ServiceStandIn {
 public:
  // Port 0 takes one from the kernel; the port stays for later Starts.
  bool Start(const std::vector<std::string>& extra = {});
  void Stop();
  int Port() const { return port_; }
  bool Running() const { return peer_ != nullptr; }

  void Tell(const std::string& line);
  // Sends and waits until the stand-in has written it.
  void Send(const Json::Value& message);
  void Burst(const std::vector<Json::Value>& messages);
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message that reached the stand-in whose "cmd" is `cmd` and, when
  // `answers` is set, carries "err" as it says. Null after the time-out.
  Json::Value NextFrame(const std::string& cmd, bool answers = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<PeerProcess> peer_;
  int port_ = 0;
};

// Copies the machine's "/proc/net/tcp" and "/proc/net/tcp6" into the test's
// root, where the library looks for the owner of the service's end when the
// kernel's socket diagnostics give no answer.
void MirrorProcNetTcp();

}  // namespace corvane::testing
