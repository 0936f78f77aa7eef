/*
 * Sets up a link through a redirector on an already connected socket. It sends a request naming
 * both nodes and the channel, reads a fixed-size reply, and then runs SSL with the peer over the
 * same socket. Both peers have dialled out, so the reply's master flag assigns the roles: the
 * master takes the outgoing SSL side, waits for a sync block and goes on to OnTransportCreated,
 * while the other sends that block and waits for a handshake. These steps block the calling
 * thread, within the limits set in options_.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_transport.h"
#include "peers/device_connector_impl.h"
#include "peers/relay_wire.h"

namespace corvane {

namespace {

// Waits until the descriptor is ready for `events` or the deadline passes.
bool WaitReady(int socket, short events, int64_t deadline) {
  for (;;) {
    // Worked out anew in each round, so a poll interrupted by a signal resumes with the time left
    // and not the full wait.
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) return false;
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    // An error or hang-up also counts as ready; the send or recv that follows then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The whole buffer, written or read before the deadline; false otherwise.
bool WriteWhole(int socket, const uint8_t* data, size_t size, int64_t deadline) {
  size_t done = 0;
  while (done < size) {
    if (!WaitReady(socket, POLLOUT, deadline)) return false;
    // MSG_DONTWAIT keeps the call from blocking past the deadline when readiness was short-lived,
    // and MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. With 100 bytes
    // to write and 60 accepted, the next round sends 40 from offset 60.
    const ssize_t sent = ::send(socket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Asks for no more than the bytes still missing, so whatever follows the reply stays in the socket
// for SSL. A peer that closes early makes recv return 0, which fails the read.
bool ReadWhole(int socket, uint8_t* data, size_t size, int64_t deadline) {
  size_t done = 0;
  while (done < size) {
    if (!WaitReady(socket, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(socket, data + done, size - done, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// What the master's wait for the sync block shares with its receive, which
// may complete after the wait has given up.
struct SyncWait {
  Core::Semaphore done;
  std::atomic<bool> ok{false};
};

}  // namespace

void Session::DeviceConnector::Impl::OnRelayConnection(const std::string& id,
                                                       const std::string& redirector,
                                                       Net::SOCKET socket,
                                                       const std::string& /*peer*/) {
  auto log = CV_LOGGER(0);
  const std::string own = NodeID();
  if (socket < 0) {
    log.Debug("Unable to connect to Redirector #%s", redirector.c_str());
    CompleteConnection(id, nullptr, -1);
    return;
  }
  log.Debug("Connected to redirector #%s: cid: #%s", redirector.c_str(), id.c_str());
  // A copy, because the exchange below may take long and must not hold the ticket lock. An id that
  // is still empty afterwards marks a ticket that was not found.
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    if (found != tickets_.end()) {
      ticket.channel = found->second.channel;
      ticket.id = found->second.id;
      ticket.peer_node = found->second.peer_node;
      ticket.peer_cert = found->second.peer_cert;
      ticket.peer_serial = found->second.peer_serial;
      ticket.phase = found->second.phase;
    }
  }
  if (ticket.id.empty()) {
    log.Error("We've connected to redirector #%s, but channel #%s was canceled.",
              redirector.c_str(), id.c_str());
    ::close(socket);
    CompleteConnection(id, nullptr, -1);
    return;
  }

  const auto request = Peers::Relay::EncodeRequest(own, ticket.peer_node, id);
  uint8_t reply_bytes[Peers::Relay::kReplySize];
  Peers::Relay::Reply reply;
  // One deadline covers both request and reply: time spent on writing is taken from the time left
  // for reading.
  const int64_t deadline = Core::Tools::SteadyTime() + options_.relay_reply_ms;
  if (!WriteWhole(socket, request.data(), request.size(), deadline) ||
      !ReadWhole(socket, reply_bytes, sizeof reply_bytes, deadline) ||
      !Peers::Relay::ParseReply(reply_bytes, sizeof reply_bytes, reply) || reply.status != 0) {
    log.Error("Handhake with redirector #%s failed", redirector.c_str());
    ::close(socket);
    CompleteConnection(id, nullptr, -1);
    return;
  }
  log.Debug("Handshake with Redirector complete (Peer: '%s', Master: %d)", reply.peer.c_str(),
            reply.master ? 1 : 0);

  const SSL::Context context = CurrentContext();
  IO::PeerIdentity identity;
  IO::Transport::Ptr transport;
  // The role is the negated master flag, so the master passes false, as OnTCPConnection does for
  // an outgoing link.
  if (context)
    transport = IO::CreateSSLTransport(reply.peer, socket, context, !reply.master, nullptr,
                                       IO::PeerCheck::kAny, &identity);
  if (!transport) {
    log.Error("Failed to create SSL Transport with '%s' via Redirector $%s", reply.peer.c_str(),
              redirector.c_str());
    ::close(socket);
    CompleteConnection(id, nullptr, -1);
    return;
  }
  // Checked for both roles before any sync or handshake data is exchanged. From here on the
  // transport is shut down on failure, and the raw socket is no longer closed directly.
  if (!CertificateMatches(ticket, identity)) {
    transport->Shutdown();
    CompleteConnection(id, nullptr, -1);
    return;
  }
  log.Debug("Successful %s connection with '%s' via Redirector",
            reply.master ? "Outgoing" : "Incomming", reply.peer.c_str());

  if (reply.master) {
    auto wait = std::make_shared<SyncWait>();
    const bool armed = transport->RecvExact(
        Peers::Relay::kSyncSize, [wait](const uint8_t*, size_t length, int code) {
          wait->ok = code == 0 && length == Peers::Relay::kSyncSize;
          wait->done.Signal();
        });
    // The order matters: without an armed receive nobody would signal, and ok has its final value
    // only once the wait has succeeded.
    if (!armed || !wait->done.Wait(static_cast<int>(options_.sync_ms)) || !wait->ok) {
      log.Error("Failed to recv dummy SSL handshake");
      transport->Shutdown();
      CompleteConnection(id, nullptr, -1);
      return;
    }
    OnTransportCreated(id, transport);
    return;
  }
  const uint8_t sync[Peers::Relay::kSyncSize] = {};
  // A partly sent block counts as failure, since the master accepts only the full kSyncSize.
  if (transport->Send(sync, sizeof sync) != static_cast<int>(sizeof sync)) {
    log.Error("Failed to send dummy SSL handshake");
    transport->Shutdown();
    CompleteConnection(id, nullptr, -1);
    return;
  }
  log.Debug("Waiting for Handshake from peer '%s'...", reply.peer.c_str());
  auto link = std::make_shared<Link>();
  link->transport = transport;
  AwaitHandshake(link);
}

}  // namespace corvane
