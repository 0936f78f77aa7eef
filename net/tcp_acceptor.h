#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::Net {

// A TCP listener with an accept thread of its own ("accept:" host ":" port).
// Every accepted socket gets the common TCP options and is handed to the
// callback on a new thread; several callbacks may run at once, at most
// kMaxHandOffs of them (the accept thread waits for a free slot).
class TCPAcceptor {
 public:
  using Ptr = std::shared_ptr<TCPAcceptor>;
  // (socket, "[address]:port" of the peer). The socket belongs to the callee.
  using OnAccept = std::function<void(int socket, std::string peer)>;
  // The accept system call; tests put a scripted one in its place.
  using AcceptCall = std::function<int(int socket, sockaddr* address, socklen_t* length)>;

  static constexpr int kMaxHandOffs = 64;

  static Ptr Create();
  static Ptr Create(AcceptCall accept);
  // An acceptor that runs the callback on the accept thread itself, for an
  // owner whose callback only queues the socket and returns at once: no
  // thread per connection and a deeper backlog (256), so a flood of
  // connections never delays the SYN of a good client.
  static Ptr CreateInline();

  virtual ~TCPAcceptor();
  // Listens on (host, port), backlog 10; false after logging why. An earlier
  // listener of this acceptor is closed first.
  virtual bool Launch(OnAccept callback, const std::string& port, const std::string& host,
                      bool reuseAddress) = 0;
  // With true, a listener on an IPv6 address takes IPv6 connections only
  // (IPV6_V6ONLY), so it can share its port with an IPv4 listener. Applies
  // to the next Launch; off by default.
  virtual void SetIPv6Only(bool only) { ipv6_only_ = only; }

  // Closes the listener and joins the accept thread (unless called on it).
  // Callbacks still running are not waited for; they keep what they use alive.
  virtual void Terminate() = 0;
  // Waits up to `bound_ms` for the callback threads to end (not for the
  // caller's own); returns how many still run. The destructor waits
  // ThreadCount::kOwnerBoundMs.
  virtual int AwaitThreads(int64_t bound_ms) = 0;

 protected:
  bool ipv6_only_ = false;
};

}  // namespace corvane::Net
