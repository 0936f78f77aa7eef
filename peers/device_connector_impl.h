#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/io_transport.h"
#include "net/socket_tools.h"
#include "net/ssl_transport.h"
#include "peers/device_connector.h"

namespace corvane {

// The connector's state, shared with every piece of work that may outlive the
// connector object.
class Session::DeviceConnector::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Ticket = DeviceConnector::Ticket;

  // One link between TLS (or the relay's sync) and the end of its handshake.
  struct Link {
    std::string id;  // empty on the accepting side
    IO::Transport::Ptr transport;
    // An accepted direct link: the certificate is checked against the ticket
    // the handshake names.
    bool check_certificate = false;
    IO::PeerIdentity identity;
    std::atomic<bool> finished{false};
    std::mutex timer_mutex;
    uint64_t timer = 0;
  };
  using LinkPtr = std::shared_ptr<Link>;

  explicit Impl(Options options);

  // Public operations (device_connector.cpp).
  bool Launch(Delegate* delegate, unsigned short& port);
  bool UpdateSSLContext(SSL::Context context);
  bool Register(bool channel, const std::string& id, const Json::Value& command);
  bool IsRegistered(const std::string& id, std::string& phase);
  bool Cancel(const std::string& id);
  void CancelAll();
  void Terminate();

  // Link set-up and channel use (device_connector_links.cpp).
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                      const std::string& redirector);
  bool UseChannel(const Json::Value& command);
  void OnTCPConnection(const std::string& id, Net::SOCKET socket, const std::string& peer);
  // A link whose TLS the listener completed: waits for the peer's handshake.
  void OnAcceptedLink(Net::TLSAcceptor::Accepted accepted);
  void OnTransportCreated(const std::string& id, const IO::Transport::Ptr& transport);

  // Relay links (device_connector_relay.cpp).
  void OnRelayConnection(const std::string& id, const std::string& redirector,
                         Net::SOCKET socket, const std::string& peer);

  // Node handshake (device_connector_handshake.cpp).
  bool SendHandshake(const IO::Transport::Ptr& transport, const std::string& id);
  // Starts waiting for the peer's handshake, bounded by handshake_ms.
  void AwaitHandshake(const LinkPtr& link);
  bool RecvAsync(const LinkPtr& link, size_t count);
  void OnRecv(const LinkPtr& link, const uint8_t* data, size_t length, int code);
  void ProcessHandshake(const LinkPtr& link, const Json::Value& handshake);

  // UDP links (device_connector_udp.cpp).
  bool PrepareUDP2(const std::string& id, IPv4 local, bool connection);
  bool ConnectWithUDP(const std::string& id, IPv4 peer_address, unsigned short peer_port);
  void OnUDPConnection(const std::string& id, Net::SOCKET socket, const std::string& peer);
  // Forgets the id's UDP session and stops its puncher without waiting.
  void StopUDPSession(const std::string& id);

  // Completion and reports (device_connector.cpp).
  void CompleteConnection(const std::string& id, IO::Transport::Ptr transport, int code);
  // Ends a link whose handshake failed: an outgoing one completes its own
  // ticket with the failure; an incoming one, which no ticket has taken, is
  // only shut down.
  void FailLink(const LinkPtr& link, int code);

 private:
  // Transports a ticket step lets go of, handled once the ticket lock is free:
  // a shutdown closes and joins, and a last release may too.
  struct Closing {
    std::vector<IO::Transport::Ptr> shut;
    std::vector<IO::Transport::Ptr> released;
  };
  static void ShutDown(Closing& closing);
  void CompleteConnection_ConnTicketLocked(const std::string& id, Ticket& ticket,
                                           IO::Transport::Ptr transport, int code,
                                           Closing& closing);
  bool CompleteConnection_ChanTicketLocked(const std::string& id, Ticket& ticket,
                                           IO::Transport::Ptr transport, int code,
                                           Closing& closing);
  void FailedChannel_TicketLocked(const std::string& id, Ticket& ticket,
                                  IO::Transport::Ptr transport, int code, Closing& closing);
  // Queues a report on the delegate's loop; it runs only while that delegate
  // is still the connector's.
  void Post(std::function<void(Delegate&)> report);
  std::string NodeID();
  Delegate* CurrentDelegate();
  SSL::Context CurrentContext();
  // Claims the end of a link's handshake wait; false when already ended.
  static bool Finish(const LinkPtr& link);
  // The certificate checks of a ticket: serial text and node id.
  static bool CertificateMatches(const Ticket& ticket, const IO::PeerIdentity& identity);

  // Waits, up to `deadline` (steady ms), for the threads of the connectors
  // started so far; they call into this state and must not outlive Terminate.
  void AwaitConnectors(int64_t deadline);

  Options options_;

  mutable std::mutex delegate_mutex_;
  Delegate* delegate_ = nullptr;
  bool launched_ = false;
  Net::TLSAcceptor::Ptr acceptor4_;
  Net::TLSAcceptor::Ptr acceptor6_;

  std::mutex context_mutex_;
  SSL::Context context_;

  std::mutex tickets_mutex_;
  std::map<std::string, Ticket> tickets_;

  std::mutex udp_mutex_;
  std::map<std::string, UDPSession> udp_sessions_;

  // Connectors whose workers may still run.
  std::mutex connectors_mutex_;
  std::vector<Net::TCPConnector::Ptr> connectors_;
};

}  // namespace corvane
