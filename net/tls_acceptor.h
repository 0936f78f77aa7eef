#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/io_transport.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"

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
    IO::PeerIdentity identity;     // who the peer's certificate says it is
    std::string owner;             // Limits::owner_of's answer; empty without one
    // The transport's descriptor, for lookups on the connection (its owner);
    // the transport alone closes it.
    int descriptor = -1;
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
    // Unfinished handshakes from one network (an IPv4 /24, an IPv6 /64), so
    // a peer with many addresses cannot fill the total alone. 0: no cap.
    int per_prefix = 64;
    // Unfinished handshakes in all, so descriptors last.
    int total = 1024;
    // Who owns a connection, asked before its handshake (a local user, on a
    // loopback port) on a thread of its own ("owner:" host ":" port), so a
    // slow answer never holds up the accepts; every unknown owner ("")
    // counts as one.
    std::function<std::string(int socket)> owner_of;
    // Unfinished handshakes of one owner; 0: no cap.
    int per_owner = 0;
    // Bound of a handshake whose peer sent its first flight (the ClientHello)
    // and nothing after this side's answer; 0: the handshake bound.
    int64_t hello_ms = 0;
  };

  // The poll system call of the handshake thread; tests put a failing one in
  // its place.
  using PollCall = std::function<int(pollfd* fds, nfds_t count, int timeout_ms)>;

  // `name` begins each transport's name, followed by the peer text. The
  // context may be empty until SetContext; connections are closed meanwhile.
  static Ptr Create(const std::string& name, SSL::Context context, Limits limits);
  static Ptr Create(const std::string& name, SSL::Context context, Limits limits, PollCall poll);
  static Ptr Create(const std::string& name, SSL::Context context);

  virtual ~TLSAcceptor();
  // Listens on (host, port) as TCPAcceptor::Launch does; false after logging why.
  virtual bool Launch(OnTransport callback, const std::string& port, const std::string& host,
                      bool reuseAddress) = 0;
  // The context of the handshakes that begin from now on; an empty one
  // closes new connections until the next call.
  virtual void SetContext(SSL::Context context) = 0;
  // As TCPAcceptor::SetIPv6Only; applies to the next Launch.
  virtual void SetIPv6Only(bool only) { ipv6_only_ = only; }
  // Stops listening, cuts every unfinished handshake and joins both threads.
  // Owners' callbacks still running are not waited for.
  virtual void Terminate() = 0;
  // Waits up to `bound_ms` for the threads that run owners' callbacks (not
  // the caller's own) to end; returns how many still run. The destructor
  // waits ThreadCount::kOwnerBoundMs.
  virtual int AwaitThreads(int64_t bound_ms) = 0;
  // Handshakes under way now.
  virtual int Unfinished() const = 0;

 protected:
  bool ipv6_only_ = false;
};

}  // namespace corvane::Net
