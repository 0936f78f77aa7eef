#pragma once

#include <string>

#include "net/io_transport.h"
#include "net/ssl_context.h"
#include "net/tcp_acceptor.h"

namespace corvane::testing {

// A TLS echo server on 127.0.0.1 with a certificate for "localhost" from the
// build's test authority.
class TlsEchoServer {
 public:
  TlsEchoServer();
  ~TlsEchoServer();
  bool Running() const { return running_; }
  std::string PortText() const { return std::to_string(port_); }

 private:
  Net::TCPAcceptor::Ptr acceptor_;
  int port_ = -1;
  bool running_ = false;
};

// A client TLS transport on `socket` that verifies the name "localhost".
IO::Transport::Ptr ClientTls(int socket);
// Sends `text` and waits for as many bytes back; what came.
std::string TlsRoundTrip(const IO::Transport::Ptr& transport, const std::string& text);

}  // namespace corvane::testing
