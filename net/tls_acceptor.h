#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/io_transport.h"
#include "net/ssl_context.h"

namespace corvane::Net {

// A TLS listener: a TCP acceptor whose accepted sockets complete their
// server handshake without blocking, all on one thread ("tls:" host ":"
// port), so a peer that connects and stays silent, or crawls, never holds up
// the one behind it. Finished handshakes become transports, handed to the
// owner on a new thread each; failed or overdue ones are closed here.
class TLSAcceptor {
 public:
  using Ptr = std::shared_ptr<TLSAcceptor>;

  struct Accepted {
    IO::Transport::Ptr transport;  // direction 1, owns the descriptor
    std::string peer;              // "[address]:port"
    long peer_serial = 0;          // serial of the peer's certificate, 0 without one
  };
  using OnTransport = std::function<void(Accepted accepted)>;

  struct Limits {
    // A peer that has sent no byte after this long is cut.
    int64_t silent_ms = 5000;
    // Bound of a handshake that is progressing; 0 takes GetHandshakeTimeout().
    int64_t handshake_ms = 0;
    // Unfinished handshakes from one address; more are closed at once. 0: no
    // cap (a loopback control port, where every client shares one address).
    int per_source = 8;
    // Unfinished handshakes in all, so descriptors last.
    int total = 1024;
  };

  // `name` begins each transport's name, followed by the peer text.
  static Ptr Create(const std::string& name, SSL::Context context, Limits limits);
  static Ptr Create(const std::string& name, SSL::Context context);

  virtual ~TLSAcceptor();
  // Listens on (host, port) as TCPAcceptor::Launch does; false after logging why.
  virtual bool Launch(OnTransport callback, const std::string& port, const std::string& host,
                      bool reuseAddress) = 0;
  // Stops listening, cuts every unfinished handshake and joins both threads.
  // Owners' callbacks still running are not waited for.
  virtual void Terminate() = 0;
  // Handshakes under way now.
  virtual int Unfinished() const = 0;
};

}  // namespace corvane::Net
