#pragma once

// A local control client for tests: TCP to the loopback control port, the
// anonymous TLS handshake as client, and the framed JSON connection.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/work_loop.h"
#include "net/json_connection.h"
#include "testing/proxies/loopback_port.h"

namespace corvane::testing {

class ControlClient {
 public:
  using ms = std::chrono::milliseconds;
  ControlClient() = default;
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool Connect(int port);
  // The first command with that word the service sent; null after `timeout`.
  Json::Value WaitForCommand(const std::string& cmd, ms timeout = ms(20000));
  // Sends a command (a "tag" is added) and waits for its reply: the reply
  // object with its "err"; null after `timeout` or when the link failed.
  Json::Value Call(const Json::Value& message, ms timeout = ms(20000));
  // True once the link failed or was closed by the service.
  bool WaitClosed(ms timeout = ms(20000));
  bool Closed();
  void Close();
  std::vector<Json::Value> Commands();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> commands_;
  bool closed_ = false;
  Core::WorkLoop::Ptr loop_;
  JSON::Connection::Ptr connection_;
};

}  // namespace corvane::testing
