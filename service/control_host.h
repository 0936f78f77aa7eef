#pragma once

// The local control server: listens for the GUI and the command-line client,
// runs anonymous TLS as the server side, finds the local user who owns each
// connection and hands the connection to the daemon for that user's account.
// A user whose account record holds no valid node identity first passes the
// pre-login stage: "request_login" with a certificate request, a few
// commands, and "set_certificate" with the signed certificate.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/settings_user.h"
#include "net/json_connection.h"
#include "net/tls_acceptor.h"

namespace corvane::Control {

class Host {
 public:
  using IncommingConnectionCallback =
      std::function<void(Settings::User::Ptr user, JSON::Connection::Ptr connection)>;

  // Bounds on what unfinished connections may hold.
  struct Limits {
    int64_t prelogin_ms = 10 * 60 * 1000;
    size_t unfinished_per_user = 8;
  };

  // False (after an info line) when the port cannot be opened.
  static bool Setup(const std::string& host, const std::string& port,
                    IncommingConnectionCallback callback);
  // Stops listening and ends every unfinished connection; none of them is
  // handed over any more.
  static void Shutdown();
  // The listener's callback for a connection past TLS, on the connection's
  // own thread; returns once it has been handed over or given up.
  static void ClientConnected(Net::TLSAcceptor::Accepted accepted);

  static void SetLimits(const Limits& limits);
  // Connections between acceptance and hand-over.
  static size_t PendingCount();
};

}  // namespace corvane::Control
