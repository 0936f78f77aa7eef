/*
 * Opens the TLS pipe to the service in three steps, context, TCP connection and handshake, and
 * judges who owns the service's end. The connection and the handshake may both outlast the wait
 * for them, so each passes its result through a wait record held by shared_ptr. Under the record's
 * mutex each side learns whether the other has finished or given up, and that decides who closes
 * the socket. The endpoints noted after connecting are what ServiceEndIsTrusted needs later.
 */
#include "control/service_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "core/platform.h"
#include "core/semaphore.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "net/tcp_connector.h"

namespace corvane::control {

namespace {

// Shared with the connector's completion, which may come after the wait.
struct ConnectWait {
  std::mutex mutex;
  Core::Semaphore done;
  int socket = -1;
  std::string endpoint;
  // Set by the waiter when it leaves without a socket; a completion that finds it set must close
  // its socket itself.
  bool abandoned = false;
};

struct HandshakeWait {
  std::mutex mutex;
  Core::Semaphore done;
  IO::Transport::Ptr transport;
  // Tells a handshake that failed (finished, but no transport) from one still running, which has
  // to be stopped.
  bool finished = false;
  bool abandoned = false;
};

// Returns a connected socket that the caller then owns, or -1. `endpoint` is written only on
// success.
int Connect(const std::string& host, const std::string& port, int connect_ms,
            std::string& endpoint) {
  Net::TCPConnector::Limits limits;
  limits.connect_ms = connect_ms;
  limits.handshake_ms = connect_ms;
  const auto connector = Net::TCPConnector::Create(Net::TCPConnector::kDirectOnly, limits);
  if (!connector) {
    CV_LOGGER(0).Error("Unable to create TCP connector.");
    return -1;
  }
  auto wait = std::make_shared<ConnectWait>();
  // The completion holds its own reference to the record, since it may run after this function has
  // returned.
  if (!connector->Connect(host, port, [wait](int socket, std::string description) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        if (wait->abandoned) {
          if (socket > 0) ::close(socket);
          return;
        }
        wait->socket = socket;
        wait->endpoint = std::move(description);
        wait->done.Signal();
      }))
    return -1;
  // One second longer than the connector's own limit, which leaves time for its report to arrive:
  // with 3000 ms this waits up to 4000 ms.
  wait->done.Wait(connect_ms + 1000);
  std::lock_guard<std::mutex> lock(wait->mutex);
  // The socket is tested, not the result of the wait, so one delivered between the end of the wait
  // and the lock is still used.
  if (wait->socket <= 0) {
    wait->abandoned = true;
    return -1;
  }
  endpoint = wait->endpoint;
  return wait->socket;
}

}  // namespace

IO::Transport::Ptr OpenServicePipe(const std::string& host, const std::string& port,
                                   int connect_ms, int handshake_ms, PipeEndpoints* endpoints,
                                   std::string* secure_link_problem) {
  // Without a context no link can ever be made, whether a service listens
  // or not: that is what the client must be told, not that it is down.
  std::string problem;
  const SSL::Context context = SSL::CreateContextDH(&problem);
  if (!context) {
    CV_LOGGER(0).Debug("Failed to create SSL Transport to Daemon: %s", problem.c_str());
    if (secure_link_problem) *secure_link_problem = problem;
    return {};
  }
  std::string endpoint;
  const int socket = Connect(host, port, connect_ms, endpoint);
  if (socket <= 0) return {};
  if (endpoints) {
    socklen_t local_length = sizeof endpoints->local, service_length = sizeof endpoints->service;
    // `known` needs both addresses; if either call fails, ServiceEndIsTrusted answers false.
    endpoints->known =
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&endpoints->local), &local_length) == 0 &&
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&endpoints->service), &service_length) ==
            0;
  }
  CV_LOGGER(0).Info("Connected to Daemon. Creating SSL Transport...");
  auto wait = std::make_shared<HandshakeWait>();
  // The detached thread takes copies of everything it uses, because it can run on after this
  // function has returned.
  std::thread([wait, socket, context, endpoint] {
    auto transport = IO::CreateSSLTransport(endpoint, socket, context, false);
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->finished = true;
    // Without a transport nothing else has taken over the socket, so the thread closes it.
    if (!transport) ::close(socket);
    if (wait->abandoned) {
      if (transport) transport->Shutdown();
      return;
    }
    wait->transport = std::move(transport);
    wait->done.Signal();
  }).detach();
  wait->done.Wait(handshake_ms);
  std::lock_guard<std::mutex> lock(wait->mutex);
  // The thread sets `finished` and closes a failed socket under one lock. While the flag is false
  // the thread has not closed the descriptor, so the shutdown below cannot hit a number that was
  // reused after that close.
  if (!wait->finished) {
    // Ends the handshake at once; the thread then closes the socket.
    wait->abandoned = true;
    ::shutdown(socket, SHUT_RDWR);
    CV_LOGGER(0).Error("Failed to create SSL Transport to Daemon: no handshake within %d ms",
                       handshake_ms);
    return {};
  }
  if (!wait->transport) CV_LOGGER(0).Error("Failed to create SSL Transport to Daemon.");
  return wait->transport;
}

bool ServiceEndIsTrusted(const PipeEndpoints& endpoints) {
  if (!endpoints.known) return false;
  // The service's row: its end local, ours remote.
  const std::string owner =
      Platform::GetConsoleUser(reinterpret_cast<const sockaddr*>(&endpoints.service),
                               reinterpret_cast<const sockaddr*>(&endpoints.local));
  // An unknown owner is refused here; otherwise it would equal a console user that came back empty
  // as well.
  if (owner.empty()) return false;
  return owner == "root" || owner == Platform::GetConsoleUser();
}

}  // namespace corvane::control
