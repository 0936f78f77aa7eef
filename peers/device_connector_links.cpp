/*
 * Opens outgoing TCP links, turns their sockets into SSL transports and later hands finished
 * channels over to chat or device use. ConnectWithTCP gives a connector one callback,
 * OnTCPConnection for a direct link or OnRelayConnection when a redirector is named. A direct link
 * is compared with its ticket and goes through OnTransportCreated, which sends our handshake
 * before waiting for the peer's; an accepted link only waits. The tickets, keyed by channel id and
 * guarded by tickets_mutex_, join these steps: UseChannel finally takes the transport out of one
 * of them or releases it.
 */
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/json_text.h"
#include "core/logging.h"
#include "net/ssl_transport.h"
#include "peers/device_connector_impl.h"

namespace corvane {

// Returning true says only that the connector has started; the result of the link itself comes
// through the callback. False means no attempt is running, so the callback is not what reports the
// failure.
bool Session::DeviceConnector::Impl::ConnectWithTCP(const std::string& id,
                                                    const Json::Value& addresses,
                                                    const std::string& redirector) {
  auto log = CV_LOGGER(0);
  if (!addresses.isArray()) {
    log.Error("Bad argument: addresses is not array");
    return false;
  }
  if (addresses.empty()) {
    log.Error("Bad argument: addresses is empty");
    return false;
  }
  Net::TCPConnector::Endpoints endpoints;
  for (const auto& address : addresses) {
    std::string host, port;
    Net::Tools::SplitHostPort(Core::JsonText(address), host, port);
    endpoints.emplace_back(host, port);
  }
  // Without a redirector the addresses belong to the peer and may be reached directly or by proxy;
  // with one, only the proxy mode is used.
  const auto connector = options_.make_connector(
      redirector.empty() ? Net::TCPConnector::kDirectThenProxy : Net::TCPConnector::kProxyOnly);
  if (!connector) return false;
  // Both callbacks hold this strong reference, so the object outlives a running attempt.
  auto self = shared_from_this();
  const bool started =
      redirector.empty()
          ? connector->Connect(std::move(endpoints),
                               [self, id](int socket, std::string peer) {
                                 self->OnTCPConnection(id, socket, peer);
                               })
          : connector->Connect(std::move(endpoints),
                               [self, id, redirector](int socket, std::string peer) {
                                 self->OnRelayConnection(id, redirector, socket, peer);
                               });
  if (started) {
    // Kept until its worker is done, so Terminate can wait for it.
    std::lock_guard<std::mutex> lock(connectors_mutex_);
    // Earlier connectors that have finished are dropped on each successful start, which keeps the
    // list from growing with the number of attempts. The zero wait makes this a mere poll, so the
    // lock is not held while a thread winds down.
    connectors_.erase(std::remove_if(connectors_.begin(), connectors_.end(),
                                     [](const Net::TCPConnector::Ptr& earlier) {
                                       return earlier->AwaitThreads(0) == 0;
                                     }),
                      connectors_.end());
    connectors_.push_back(connector);
  }
  return started;
}

// Until a transport exists this method owns the socket and must close it itself; from then on the
// link is ended through the transport. A negative socket is a failed attempt and only completes
// the ticket with -1.
void Session::DeviceConnector::Impl::OnTCPConnection(const std::string& id, Net::SOCKET socket,
                                                     const std::string& peer) {
  auto log = CV_LOGGER(0);
  if (socket < 0) {
    log.Warning("Outgoing TCP channel %s failed", id.c_str());
    CompleteConnection(id, nullptr, -1);
    return;
  }
  const SSL::Context context = CurrentContext();
  auto link = std::make_shared<Link>();
  link->id = id;
  // With no SSL context the transport stays null, so that case shares the failure branch below
  // with a failed SSL set-up.
  if (context)
    link->transport = IO::CreateSSLTransport(peer, socket, context, false, nullptr,
                                             IO::PeerCheck::kAny, &link->identity);
  if (!link->transport) {
    log.Error("Failed to create SSL Transport with '%s'", peer.c_str());
    ::close(socket);
    CompleteConnection(id, nullptr, -1);
    return;
  }
  log.Info("Successful Outgoing connection with '%s'", peer.c_str());
  bool matches = false;
  {
    // A unique_lock, because the branch for a missing ticket has to release it before shutting the
    // transport down.
    std::unique_lock<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      lock.unlock();
      log.Error("Connection %s not found", id.c_str());
      link->transport->Shutdown();
      return;
    }
    // Only the verdict leaves the locked block. The reference to the ticket must not be used after
    // it, since another thread may erase the entry.
    matches = CertificateMatches(found->second, link->identity);
  }
  if (!matches) {
    CompleteConnection(id, link->transport, -1);
    return;
  }
  OnTransportCreated(id, link->transport);
}

// The accepting side does not know yet which channel the link belongs to, so link->id stays empty
// and the peer's identity is kept in the link for the later comparison.
void Session::DeviceConnector::Impl::OnAcceptedLink(Net::TLSAcceptor::Accepted accepted) {
  auto log = CV_LOGGER(0);
  log.Info("Successful Incomming connection with '%s'", accepted.peer.c_str());
  log.Info("Waiting for Handshake from peer '%s'...", accepted.peer.c_str());
  auto link = std::make_shared<Link>();
  link->transport = std::move(accepted.transport);
  link->identity = std::move(accepted.identity);
  // The certificate is checked against the ticket the handshake names.
  link->check_certificate = true;
  AwaitHandshake(link);
}

// Meeting point of direct TCP, UDP and the master side of a relay link. Our handshake goes out
// first, and a refusal by SendHandshake is treated as a cancelled channel: the ticket is completed
// with -1 and no wait is set up.
void Session::DeviceConnector::Impl::OnTransportCreated(const std::string& id,
                                                        const IO::Transport::Ptr& transport) {
  auto log = CV_LOGGER(0);
  if (!SendHandshake(transport, id)) {
    log.Error("We've connected with '%s', but channel %s was canceled. Shutting down...",
              transport->GetDescription().c_str(), id.c_str());
    CompleteConnection(id, transport, -1);
    return;
  }
  log.Info("Waiting for Handshake from peer '%s'...", transport->GetDescription().c_str());
  auto link = std::make_shared<Link>();
  link->id = id;
  link->transport = transport;
  AwaitHandshake(link);
}

// True means the channel was handed on. For chat with "chid" ["a","b"] the list is refused with a
// warning, control falls to the end, both tickets are released and the result is false. A single
// id that take() cannot supply returns false earlier and releases nothing.
bool Session::DeviceConnector::Impl::UseChannel(const Json::Value& command) {
  auto log = CV_LOGGER(0);
  const std::string use = Core::JsonText(command["use"]);
  const Json::Value& named = command["chid"];
  std::vector<std::string> ids;
  if (named.isString()) {
    ids.push_back(named.asString());
  } else if (named.isArray()) {
    for (const auto& id : named) ids.push_back(Core::JsonText(id));
  } else {
    log.Warning("Unsupported channel id parameter");
    return false;
  }
  // The form counts, not the length: an array with one id is still a list and is refused for chat
  // and device use.
  const bool list = named.isArray();
  const Json::Value& params = command["params"];

  // Takes the established channel out of its ticket; false when there is none.
  // A ticket whose link is not up yet stays: there is nothing to hand on.
  const auto take = [&](IO::Transport::Ptr& transport, std::string& peer) {
    // Called only for a scalar id, so ids holds exactly one element and front() is valid. An empty
    // array never gets here.
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(ids.front());
    if (found == tickets_.end()) {
      CV_LOGGER(0).Warning("Channel #%s not found", ids.front().c_str());
      return false;
    }
    if (!found->second.transport) {
      CV_LOGGER(0).Warning("Channel #%s is not established yet", ids.front().c_str());
      return false;
    }
    // Moving the transport and erasing the ticket under one lock means that two commands for the
    // same channel cannot both obtain it.
    transport = std::move(found->second.transport);
    peer = found->second.peer_node;
    tickets_.erase(found);
    return true;
  };

  if (use == "chat") {
    if (list) {
      log.Warning("Using channel for chat, expected scalar channel id");
    } else {
      IO::Transport::Ptr transport;
      std::string peer;
      if (!take(transport, peer)) return false;
      log.Info("Using channel #%s for chat with node %s", ids.front().c_str(), peer.c_str());
      // No connector lock is held: the chat manager sends on it at once.
      if (Delegate* delegate = CurrentDelegate())
        delegate->DeviceConnectorUseChannelAsChat(peer, transport);
      else if (transport)
        transport->Shutdown();
      return true;
    }
  } else if (use == "dev" || use == "reconnect_dev") {
    const bool dev = use == "dev";
    // The object test comes first because a const Json::Value can be indexed by name only when it
    // is an object or null.
    const std::string cid = params.isObject() ? Core::JsonText(params["cid"]) : std::string();
    if (list) {
      log.Warning(dev ? "Using channel for device, expected scalar channel id"
                      : "Using channel for reconnecting device, expected scalar channel id");
    } else if (!params.isObject()) {
      log.Warning(dev ? "Using channel for device, expected params object with connection "
                        "settings"
                      : "Using channel for reconnecting device, expected params object with "
                        "connection id");
    } else if (cid.empty()) {
      log.Warning(dev ? "Using channel for device: no conn_id specified!"
                      : "Using channel for reconnecting device: no conn_id specified!");
    } else {
      IO::Transport::Ptr transport;
      std::string peer;
      if (!take(transport, peer)) return false;
      if (dev) {
        log.Info("Using channel #%s for device connection #%s", ids.front().c_str(),
                 cid.c_str());
        // The captured copy keeps the transport alive until the posted call has run, as the ticket
        // no longer refers to it.
        Post([cid, params, transport](Delegate& d) {
          d.DeviceConnectorEstablishedConnection(cid, params, transport);
        });
      } else {
        // A missing or non-string key is passed on as an empty string and does not stop the
        // reconnect.
        const std::string key = params["symmetric_key"].isString()
                                    ? params["symmetric_key"].asString()
                                    : std::string();
        log.Info("Using channel #%s for reconnecting device connection #%s",
                 ids.front().c_str(), cid.c_str());
        Post([cid, key, transport](Delegate& d) {
          d.DeviceConnectorReconnectingOK(cid, transport, key);
        });
      }
      return true;
    }
  }
  // Every refusal, and any other use, releases the named channels.
  Closing closing;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    for (const auto& id : ids) {
      const auto found = tickets_.find(id);
      // Unknown ids are skipped. An id listed twice is handled once, since its ticket is erased in
      // the first round.
      if (found == tickets_.end()) continue;
      IO::Transport::Ptr transport = found->second.transport;
      FailedChannel_TicketLocked(id, found->second, transport, -1, closing);
      tickets_.erase(found);
    }
  }
  // Runs after the lock is released, so the shutdowns do not hold up other users of the tickets.
  ShutDown(closing);
  return false;
}

}  // namespace corvane
