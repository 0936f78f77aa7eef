#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "net/io_transport.h"
#include "net/ssl_context.h"
#include "net/tcp_connector.h"
#include "net/tls_acceptor.h"
#include "peers/session_info.h"

namespace corvane {

namespace Net::NATT {
class UDPHolePuncher;
}

// Sets up links to other nodes of the account on the central server's orders:
// keeps what it was told in tickets, opens or accepts the link (direct TCP or
// through a relay), runs TLS and the node handshake on it and reports the
// outcome to its delegate, always as an operation posted to the delegate's
// work loop. Work that outlives a call (listener hand-offs, connector workers,
// handshake receives) holds the connector's shared state, never the object,
// so it may finish after Terminate or destruction: it then closes what it
// holds and reports nothing.
class Session::DeviceConnector {
 public:
  // IPv4 address in host byte order.
  using IPv4 = uint32_t;

  class Delegate : public Session::Info {
   public:
    using IPv4 = DeviceConnector::IPv4;
    virtual void DeviceConnectorEstablishedChannel(const std::string& chid,
                                                   const Json::Value& command,
                                                   IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorEstablishedConnection(const std::string& cid,
                                                      const Json::Value& command,
                                                      IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorFailedToEstablishChannel(const std::string& chid,
                                                         const std::string& phase, int code) = 0;
    virtual void DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                            const std::string& devid,
                                                            const std::string& phase,
                                                            int code) = 0;
    virtual void DeviceConnectorBoundUDPEndpoint2(const std::string& id, IPv4 address,
                                                  unsigned short port, bool connection) = 0;
    virtual void DeviceConnectorUseChannelAsChat(const std::string& nid,
                                                 IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorReconnectingOK(const std::string& cid,
                                               IO::Transport::Ptr transport,
                                               const std::string& symmetric_key) = 0;
  };

  // One registered connection or channel.
  struct Ticket {
    bool channel = false;
    std::string id;
    std::string peer_node;
    std::string peer_cert;  // expected certificate serial, hexadecimal text
    long peer_serial = 0;   // peer_cert as a long, for log lines
    std::string phase;
    Json::Value command;
    IO::Transport::Ptr transport;  // an established channel, until it is used
  };

  // The hole-punching state of one id.
  struct UDPSession {
    std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
    IPv4 local_address = 0;
    unsigned short local_port = 0;
    IPv4 peer_address = 0;
    unsigned short peer_port = 0;
    bool connection = false;
  };

  // Seams and time limits; the defaults are what the service uses.
  struct Options {
    // A listener; the connector gives it the current TLS context.
    std::function<Net::TLSAcceptor::Ptr()> make_acceptor;
    std::function<Net::TCPConnector::Ptr(Net::TCPConnector::Proxy)> make_connector;
    // The hole puncher for a local address (default: probe, then punch).
    std::function<std::shared_ptr<Net::NATT::UDPHolePuncher>(IPv4 local)> make_puncher;
    // The peer's handshake after TLS (after the sync block on relay links).
    int64_t handshake_ms = 15000;
    // The relay's reply after the connection to it is up.
    int64_t relay_reply_ms = 60000;
    // The master's wait for the non-master's sync block.
    int64_t sync_ms = 15000;
  };

  static constexpr unsigned short kDefaultPort = 5000;
  static constexpr int kListenAttempts = 100;

  DeviceConnector();
  explicit DeviceConnector(Options options);
  ~DeviceConnector();
  DeviceConnector(const DeviceConnector&) = delete;
  DeviceConnector& operator=(const DeviceConnector&) = delete;

  // Opens the peer listeners from `port` (0: 5000) on; `port` becomes the one
  // opened, or 0.
  bool Launch(Delegate* delegate, unsigned short& port);
  bool UpdateSSLContext(SSL::Context context);
  bool RegisterConnection(const std::string& cid, const Json::Value& command);
  bool RegisterChannel(const std::string& chid, const Json::Value& command);
  bool IsRegistered(const std::string& id, std::string& phase);
  // Tries the "host:port" texts in order, through the relay `redirector`
  // when it is not empty.
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                      const std::string& redirector);
  // Binds a UDP endpoint for the id and reports it (conn_udp_addr or
  // chan_udp_addr); false when traversal does not work from `local`.
  bool PrepareUDP2(const std::string& id, IPv4 local, bool connection);
  // Punches towards the peer's endpoint; the link runs over UDT.
  bool ConnectWithUDP(const std::string& id, IPv4 peer_address, unsigned short peer_port);
  bool UseChannel(const Json::Value& command);
  bool Cancel(const std::string& id);
  void CancelAll();
  // Stops listening and forgets every ticket without a report. Called on the
  // delegate's work loop (reports already queued there then do nothing).
  void Terminate();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
