/*
 * Keeps tickets for expected device connections and channels, and turns the outcome of their link
 * attempts into reports to a delegate. The public object only forwards to a shared state, which
 * listeners and queued reports can refer to independently of it. Launch opens the TLS listeners,
 * Register files a ticket, and CompleteConnection settles that ticket with a link or an error
 * code. Reports go through Post to the delegate's work loop. Delegate and listeners, TLS context,
 * tickets, UDP sessions and connectors have a mutex each, and links are shut down or released
 * outside the ticket lock. Terminate takes the state apart in a fixed order under one time bound.
 */
#include "peers/device_connector.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/tools.h"
#include "net/thread_count.h"
#include "peers/device_connector_impl.h"
#include "peers/peer_certificate.h"
#include "peers/udp_hole_puncher.h"

namespace corvane {

namespace {

// The next port to try after `port` failed: 1 to 100 higher, wrapping from
// the top of the range back to its bottom so it never leaves 1024..65535.
unsigned short NextPort(unsigned short port) {
  int next = port + 1 + Core::Tools::Random() % 100;
  // The sum is kept in an int so it can pass 65535 before it is wrapped. From port 65500 with a
  // remainder of 49 it is 65550, which becomes 1024 + 14 = 1038.
  if (next > 65535) next = 1024 + (next - 65536);
  return static_cast<unsigned short>(next);
}

}  // namespace

// ---- the public object: forwards to the shared state ----

Session::DeviceConnector::DeviceConnector() : DeviceConnector(Options{}) {}
// The state has to live in a shared_ptr: Launch and Post call shared_from_this on it, and a queued
// report may hold it after this object is gone.
Session::DeviceConnector::DeviceConnector(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}
// Dropping impl_ alone would not stop anything while a queued report still holds the state, so it
// is ended explicitly. After an earlier Terminate this only waits for connectors that are left.
Session::DeviceConnector::~DeviceConnector() { impl_->Terminate(); }

bool Session::DeviceConnector::Launch(Delegate* delegate, unsigned short& port) {
  return impl_->Launch(delegate, port);
}
bool Session::DeviceConnector::UpdateSSLContext(SSL::Context context) {
  return impl_->UpdateSSLContext(std::move(context));
}
// Connections and channels share one registration path. The flag selects which member of the
// command must repeat the id and where the peer's node and certificate are read from.
bool Session::DeviceConnector::RegisterConnection(const std::string& cid,
                                                  const Json::Value& command) {
  return impl_->Register(false, cid, command);
}
bool Session::DeviceConnector::RegisterChannel(const std::string& chid,
                                               const Json::Value& command) {
  return impl_->Register(true, chid, command);
}
bool Session::DeviceConnector::IsRegistered(const std::string& id, std::string& phase) {
  return impl_->IsRegistered(id, phase);
}
bool Session::DeviceConnector::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                              const std::string& redirector) {
  return impl_->ConnectWithTCP(id, addresses, redirector);
}
bool Session::DeviceConnector::PrepareUDP2(const std::string& id, IPv4 local, bool connection) {
  return impl_->PrepareUDP2(id, local, connection);
}
bool Session::DeviceConnector::ConnectWithUDP(const std::string& id, IPv4 peer_address,
                                              unsigned short peer_port) {
  return impl_->ConnectWithUDP(id, peer_address, peer_port);
}
bool Session::DeviceConnector::UseChannel(const Json::Value& command) {
  return impl_->UseChannel(command);
}
bool Session::DeviceConnector::Cancel(const std::string& id) { return impl_->Cancel(id); }
void Session::DeviceConnector::CancelAll() { impl_->CancelAll(); }
void Session::DeviceConnector::Terminate() { impl_->Terminate(); }

// ---- state, tickets and reports ----

Session::DeviceConnector::Impl::Impl(Options options) : options_(std::move(options)) {
  // A factory given by the caller is kept. The default listener starts with an empty context, so
  // Launch must set the current one before it starts listening.
  if (!options_.make_acceptor)
    options_.make_acceptor = [] { return Net::TLSAcceptor::Create("", SSL::Context()); };
  if (!options_.make_connector)
    options_.make_connector = [](Net::TCPConnector::Proxy use) {
      return Net::TCPConnector::Create(use);
    };
}

// `port` goes in and out: 0 asks for kDefaultPort, success leaves the port really opened, and it
// comes back as 0 when no IPv4 port could be had. A second launch is refused without touching it.
bool Session::DeviceConnector::Impl::Launch(Delegate* delegate, unsigned short& port) {
  auto log = CV_LOGGER(0);
  // Held for the whole launch, so a concurrent Terminate or UpdateSSLContext meets either no
  // listeners or the finished set.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  if (launched_) {
    log.Error("Allready launched");
    return false;
  }
  if (port == 0) port = kDefaultPort;
  if (!delegate) {
    log.Error("Bad arguments");
    return false;
  }
  delegate_ = delegate;
  // The listeners hold the state weakly: a connector that is gone takes no
  // more links.
  std::weak_ptr<Impl> weak = shared_from_this();
  auto on_accept = [weak](Net::TLSAcceptor::Accepted accepted) {
    if (auto self = weak.lock())
      self->OnAcceptedLink(std::move(accepted));
    else if (accepted.transport)
      accepted.transport->Shutdown();
  };

  // This takes context_mutex_ while delegate_mutex_ is held. UpdateSSLContext lets go of the first
  // before it takes the second, and that must stay so, or the two could deadlock.
  const SSL::Context context = CurrentContext();
  acceptor4_ = options_.make_acceptor();
  if (acceptor4_) acceptor4_->SetContext(context);
  // IPv4 decides whether the launch succeeds. Each failure moves on to another port, up to
  // kListenAttempts tries, and launched_ is set only once a listener is open.
  for (int attempt = 0; acceptor4_ && attempt < kListenAttempts; ++attempt) {
    log.Debug("Trying to listen IPv4:TCP port: %d", port);
    if (acceptor4_->Launch(on_accept, std::to_string(port), "0.0.0.0", true)) {
      log.Debug("Succesfully opened IPv4:TCP port: %d", port);
      launched_ = true;
      break;
    }
    log.Error("Failed to open IPv4:TCP port: %d", port);
    port = NextPort(port);
  }
  if (!launched_) {
    acceptor4_.reset();
    port = 0;
    return false;
  }

  // IPv6 is optional and gets a single try, on the port IPv4 has just settled, because the caller
  // is told only one port. A failure drops this listener and the launch still succeeds.
  if (Platform::IsIPv6Supported() && (acceptor6_ = options_.make_acceptor())) {
    acceptor6_->SetContext(context);
    // IPv6 only: by default a "::" listener also claims the IPv4 port, which
    // the IPv4 listener already holds.
    acceptor6_->SetIPv6Only(true);
    log.Debug("Trying to listen IPv6:TCP port: %d", port);
    if (acceptor6_->Launch(on_accept, std::to_string(port), "::0", true)) {
      log.Debug("Succesfully opened IPv6:TCP port: %d", port);
    } else {
      log.Error("Failed to open IPv6:TCP port: %d", port);
      acceptor6_.reset();
    }
  }
  return true;
}

// Also works before Launch: the context is stored, there are no listeners to update, and Launch
// picks it up later.
bool Session::DeviceConnector::Impl::UpdateSSLContext(SSL::Context context) {
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    context_ = std::move(context);
  }
  // Read again under the listeners' lock, so the last of two racing updates
  // is the one they keep.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  const SSL::Context current = CurrentContext();
  if (acceptor4_) acceptor4_->SetContext(current);
  if (acceptor6_) acceptor6_->SetContext(current);
  return true;
}

SSL::Context Session::DeviceConnector::Impl::CurrentContext() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  return context_;
}

Session::DeviceConnector::Delegate* Session::DeviceConnector::Impl::CurrentDelegate() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_;
}

// The delegate is asked under the lock so that Terminate cannot clear it during the call.
// GetNodeID must therefore not come back into anything that takes delegate_mutex_. Without a
// delegate the id is empty, which makes Register refuse connections.
std::string Session::DeviceConnector::Impl::NodeID() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_ ? delegate_->GetNodeID() : std::string();
}

// Hands a report to the delegate's work loop, or drops it when there is no delegate or no loop. It
// takes delegate_mutex_ and is called with tickets_mutex_ held, so code holding delegate_mutex_
// must not go on to take the ticket lock.
void Session::DeviceConnector::Impl::Post(std::function<void(Delegate&)> report) {
  Delegate* delegate = nullptr;
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate = delegate_;
    if (delegate) loop = delegate->GetWorkLoop();
  }
  if (!loop) return;
  auto self = shared_from_this();
  loop->Perform([self, delegate, report = std::move(report)] {
    // Terminate on this loop clears the delegate: a report queued before it
    // then does nothing.
    if (self->CurrentDelegate() == delegate) report(*delegate);
  });
}

bool Session::DeviceConnector::Impl::Register(bool channel, const std::string& id,
                                              const Json::Value& command) {
  auto log = CV_LOGGER(0);
  // The id must be the one the command itself carries. An empty or differing id is refused without
  // a log line.
  if (id.empty() || id != Core::JsonText(command[channel ? "chid" : "cid"])) return false;
  // Read before the ticket lock is taken, so the delegate is not called under it. Channels name
  // their peer in the command and do not need it.
  const std::string own = channel ? std::string() : NodeID();
  std::lock_guard<std::mutex> lock(tickets_mutex_);
  // Both kinds live in one map, so a connection cannot take the id of a channel or the reverse.
  // The earlier ticket stays as it was.
  if (tickets_.count(id)) {
    log.Error(channel ? "Channel %s is already registered" : "Connection %s is already registered",
              id.c_str());
    return false;
  }
  Ticket ticket;
  ticket.channel = channel;
  ticket.id = id;
  if (channel) {
    ticket.peer_node = Core::JsonText(command["peer_nid"]);
    ticket.peer_cert = Core::JsonText(command["peer_crt"]);
  } else {
    const std::string client = Core::JsonText(command["nid_client"]);
    const std::string server = Core::JsonText(command["nid_server"]);
    // The peer is whichever end is not this node: with own id 12, client 12 and server 40 the peer
    // is 40. If neither end is this node, nothing is registered.
    if (!own.empty() && own == client) {
      ticket.peer_node = server;
    } else if (!own.empty() && own == server) {
      ticket.peer_node = client;
    } else {
      log.Error("Connection %s is not related to my node", id.c_str());
      return false;
    }
    ticket.peer_cert = Core::JsonText(command["ssl_crt_other"]);
  }
  ticket.peer_serial = Peers::SerialAsLong(ticket.peer_cert);
  ticket.phase = Core::JsonText(command["phase"]);
  ticket.command = command;
  // Copied because the ticket is moved into the map before the log line needs the name.
  const std::string peer = ticket.peer_node;
  tickets_.emplace(id, std::move(ticket));
  log.Info(channel ? "Channel #%s is registered (peer: %s)"
                   : "Connection #%s is registered (peer: %s)",
           id.c_str(), peer.c_str());
  return true;
}

// `phase` is written only when the id is found; otherwise the caller's value stays.
bool Session::DeviceConnector::Impl::IsRegistered(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> lock(tickets_mutex_);
  const auto found = tickets_.find(id);
  if (found == tickets_.end()) return false;
  phase = found->second.phase;
  return true;
}

// Takes the ticket out first, so a link that arrives later finds none in CompleteConnection and is
// shut down. The failure is reported with code 0, which sets a cancel apart from failed attempts,
// whose code is not 0.
bool Session::DeviceConnector::Impl::Cancel(const std::string& id) {
  auto log = CV_LOGGER(0);
  bool channel = false;
  std::string phase;
  Json::Value command;
  IO::Transport::Ptr kept;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      log.Error("Channel %s not found", id.c_str());
      return false;
    }
    channel = found->second.channel;
    phase = found->second.phase;
    command = found->second.command;
    // Moved out so that the release, which may close the link, happens after the ticket lock is
    // free.
    kept = std::move(found->second.transport);
    tickets_.erase(found);
  }
  // An established channel's link is only let go: whoever else holds it
  // decides, and the last owner's release closes it.
  kept.reset();
  StopUDPSession(id);
  log.Info("Canceled peer connection #%s", id.c_str());
  if (channel) {
    Post([id, phase](Delegate& d) { d.DeviceConnectorFailedToEstablishChannel(id, phase, 0); });
  } else {
    const std::string devid = Core::JsonText(command["devid"]);
    Post([id, devid, phase](Delegate& d) {
      d.DeviceConnectorFailedToEstablishConnection(id, devid, phase, 0);
    });
  }
  return true;
}

// Works on a copy of the ids because Cancel takes the same mutex and erases from the map. An id
// settled in the meantime just makes Cancel return false, and tickets registered after the copy
// are left alone.
void Session::DeviceConnector::Impl::CancelAll() {
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    for (const auto& [id, ticket] : tickets_) ids.insert(id);
  }
  for (const auto& id : ids) Cancel(id);
}

// Waits for the connect workers up to one common deadline. With a deadline of 5000 and the clock
// at 1000, the first wait may last 4000; if it uses 3000, the next gets 1000. Once the deadline
// has passed the rest are asked with 0, so finished ones are still sorted out.
void Session::DeviceConnector::Impl::AwaitConnectors(int64_t deadline) {
  std::vector<Net::TCPConnector::Ptr> connectors;
  {
    std::lock_guard<std::mutex> lock(connectors_mutex_);
    // Swapped out so that connectors_mutex_ is not held while waiting.
    connectors.swap(connectors_);
  }
  std::vector<Net::TCPConnector::Ptr> running;
  for (const auto& connector : connectors) {
    const int64_t left = std::max<int64_t>(0, deadline - Core::Tools::SteadyTime());
    if (connector->AwaitThreads(left) != 0) running.push_back(connector);
  }
  if (running.empty()) return;
  CV_LOGGER(0).Warning("%zu connect attempts still run", running.size());
  // Not released here: the last release joins the worker this bound gave up on.
  std::lock_guard<std::mutex> lock(connectors_mutex_);
  // Appended rather than assigned, since new connectors may have been added while this one waited.
  connectors_.insert(connectors_.end(), running.begin(), running.end());
}

// Call it on the delegate's work loop: a report checks the delegate and then uses it in two steps,
// and running on the same loop keeps the clearing below from falling between them. One deadline
// covers the waits for listeners and connectors together.
void Session::DeviceConnector::Impl::Terminate() {
  auto log = CV_LOGGER(0);
  const int64_t deadline = Core::Tools::SteadyTime() + Net::ThreadCount::kOwnerBoundMs;
  Net::TLSAcceptor::Ptr acceptor4, acceptor6;
  bool launched = false;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // Taking the flag and the listeners in one hold lets a single caller do the teardown. A second
    // caller sees false and only waits for connectors.
    std::swap(launched, launched_);
    acceptor4 = std::move(acceptor4_);
    acceptor6 = std::move(acceptor6_);
  }
  if (!launched) {
    // Attempts started without a launch are waited for all the same.
    AwaitConnectors(deadline);
    return;
  }
  log.Debug("Terminating...");
  if (acceptor4) acceptor4->Terminate();
  if (acceptor6) acceptor6->Terminate();
  // The listeners were already moved out, so this only empties the stored context.
  UpdateSSLContext({});
  std::map<std::string, Ticket> tickets;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    // Unlike CancelAll, this drops the tickets without reporting them. The map is emptied outside
    // the lock because destroying a ticket may release the last hold on a channel's link.
    tickets.swap(tickets_);
  }
  tickets.clear();
  std::map<std::string, UDPSession> sessions;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    sessions.swap(udp_sessions_);
  }
  // Their punches end now, without waiting: a worker inside a UDT set-up
  // finds no session afterwards and closes what it holds.
  for (auto& [id, session] : sessions)
    if (session.puncher) session.puncher->Stop();
  sessions.clear();
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // From here on queued reports fail their delegate check and new ones are dropped by Post.
    delegate_ = nullptr;
  }
  // Their hand-offs and connect workers call into this state; none may run
  // on once the owner is told it has ended.
  for (const auto& acceptor : {acceptor4, acceptor6}) {
    if (acceptor)
      acceptor->AwaitThreads(std::max<int64_t>(0, deadline - Core::Tools::SteadyTime()));
  }
  AwaitConnectors(deadline);
  log.Debug("Terminated.");
}

// Settles a ticket: code 0 means `transport` is the new link, anything else is an error. A
// connection's ticket goes either way, as its link is handed over for good. A channel's ticket
// stays after success and keeps holding the link.
void Session::DeviceConnector::Impl::CompleteConnection(const std::string& id,
                                                        IO::Transport::Ptr transport, int code) {
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    udp_sessions_.erase(id);
  }
  // Shutting a transport down closes and joins: never under the ticket lock.
  Closing closing;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    // Happens for instance when Cancel or Terminate removed the ticket while the attempt was still
    // under way.
    if (found == tickets_.end()) {
      CV_LOGGER(0).Warning("No channel/connection with ID #%s ?!", id.c_str());
      // Nobody takes the link any more.
      closing.shut.push_back(std::move(transport));
    } else if (found->second.channel) {
      if (!CompleteConnection_ChanTicketLocked(id, found->second, std::move(transport), code,
                                               closing))
        tickets_.erase(found);
    } else {
      CompleteConnection_ConnTicketLocked(id, found->second, std::move(transport), code, closing);
      tickets_.erase(found);
    }
  }
  ShutDown(closing);
}

// Must run without the ticket lock. Links in `shut` are closed even if others hold them, while
// those in `released` only lose this reference. Failed attempts may have put null entries in
// `shut`, hence the check.
void Session::DeviceConnector::Impl::ShutDown(Closing& closing) {
  for (auto& transport : closing.shut)
    if (transport) transport->Shutdown();
  closing.shut.clear();
  closing.released.clear();
}

void Session::DeviceConnector::Impl::CompleteConnection_ConnTicketLocked(
    const std::string& id, Ticket& ticket, IO::Transport::Ptr transport, int code,
    Closing& closing) {
  auto log = CV_LOGGER(0);
  if (code != 0) {
    log.Debug("Completing connection #%s with error: %d", id.c_str(), code);
    closing.shut.push_back(std::move(transport));
    // Copied out of the ticket because the caller erases it on return, possibly before the report
    // runs.
    const std::string devid = Core::JsonText(ticket.command["devid"]);
    const std::string phase = ticket.phase;
    Post([id, devid, phase, code](Delegate& d) {
      d.DeviceConnectorFailedToEstablishConnection(id, devid, phase, code);
    });
    return;
  }
  log.Debug("Completing connection #%s with success", id.c_str());
  const Json::Value command = ticket.command;
  Post([id, command, transport](Delegate& d) {
    d.DeviceConnectorEstablishedConnection(id, command, transport);
  });
}

// The result tells the caller whether the ticket stays: true after success, false after a failure,
// when it is to be erased.
bool Session::DeviceConnector::Impl::CompleteConnection_ChanTicketLocked(
    const std::string& id, Ticket& ticket, IO::Transport::Ptr transport, int code,
    Closing& closing) {
  auto log = CV_LOGGER(0);
  if (code != 0) {
    log.Debug("Completing channel #%s with error: %d", id.c_str(), code);
    FailedChannel_TicketLocked(id, ticket, std::move(transport), code, closing);
    return false;
  }
  log.Debug("Completing channel #%s with success", id.c_str());
  // The ticket and the report each hold the link, so it outlives the report even if the delegate
  // does not keep it.
  ticket.transport = transport;
  const Json::Value command = ticket.command;
  Post([id, command, transport](Delegate& d) {
    d.DeviceConnectorEstablishedChannel(id, command, transport);
  });
  return true;
}

// Closes the link the failed attempt brought and also gives up any link the ticket already held
// from an earlier success. The phase is copied because the ticket is erased afterwards.
void Session::DeviceConnector::Impl::FailedChannel_TicketLocked(const std::string& id,
                                                                Ticket& ticket,
                                                                IO::Transport::Ptr transport,
                                                                int code, Closing& closing) {
  closing.shut.push_back(std::move(transport));
  // Only let go, outside the lock: a last release closes it.
  closing.released.push_back(std::move(ticket.transport));
  const std::string phase = ticket.phase;
  Post([id, phase, code](Delegate& d) {
    d.DeviceConnectorFailedToEstablishChannel(id, phase, code);
  });
}

// Compares the identity a link presented with what Register stored from the command. Serial and
// node must both match: the right node with another certificate is refused, and so is the right
// serial with another node.
bool Session::DeviceConnector::Impl::CertificateMatches(const Ticket& ticket,
                                                        const IO::PeerIdentity& identity) {
  auto log = CV_LOGGER(0);
  if (!Peers::SerialMatches(ticket.peer_cert, identity.serial)) {
    log.Error("Certificate mismatch (expected #%s, got %s)", ticket.peer_cert.c_str(),
              identity.serial.c_str());
    return false;
  }
  if (!Peers::NodeMatches(ticket.peer_node, identity.node_id)) {
    log.Error("Certificate of node %llu, expected node %s",
              static_cast<unsigned long long>(identity.node_id), ticket.peer_node.c_str());
    return false;
  }
  return true;
}


}  // namespace corvane
