#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/tls_acceptor.h"

// Load on a TLS listener for tests and benchmarks: a listener that echoes one
// request, a good client, and connections that stay silent.
namespace corvane::testing {

// A listener on 127.0.0.1 (anonymous TLS) whose owner echoes one 4-byte
// request per connection.
struct EchoTlsListener {
  explicit EchoTlsListener(Net::TLSAcceptor::Limits limits);
  ~EchoTlsListener();

  Net::TLSAcceptor::Ptr acceptor;
  int port = 0;
  // Listening with its anonymous context: false also when the context could
  // not be made.
  bool listening = false;
  // Owner calls begun and ended; the destructor waits until they match.
  std::shared_ptr<std::atomic<int>> entered_count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> served_count = std::make_shared<std::atomic<int>>(0);
};

// A client from `source` (a loopback address): TLS, one request, its echo.
// True when all of it happened.
bool GoodTlsClient(const char* source, int port);

// True once the server has closed the connection (end of stream or reset).
bool ClosedByServer(int fd, int timeout_ms);

// Connections from `source` (a loopback address) to 127.0.0.1 that send
// nothing; with `reopen`, each is opened again as soon as the server cuts it,
// until destruction.
class SilentFlood {
 public:
  SilentFlood(int port, int count, bool reopen, const char* source = "127.0.0.1");
  ~SilentFlood();
  int Reopened() const { return reopened_; }

 private:
  void Run();

  const int port_;
  const char* const source_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
