// UDP links: bind and report an endpoint, punch towards the peer's, run UDT
// over the punched socket. The UDP-session lock guards only the records:
// binding, launching and the UDT set-up run outside it, so one stuck set-up
// never stalls other completions.
#include <unistd.h>

#include "core/logging.h"
#include "peers/device_connector_impl.h"
#include "peers/udp_hole_puncher.h"
#include "peers/udt_transport.h"

namespace corvane {

using boost::asio::ip::address_v4;

// Creates the puncher for a channel, binds it and reports the external endpoint to the delegate.
// The id is tested twice because the puncher is created without the lock, and a second call for
// the same id may have stored its record in between.
bool Session::DeviceConnector::Impl::PrepareUDP2(const std::string& id, IPv4 local,
                                                 bool connection) {
  auto log = CV_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    if (udp_sessions_.count(id) != 0) {
      log.Error("Puncher of channel #%s already exists", id.c_str());
      return false;
    }
  }
  auto puncher = options_.make_puncher ? options_.make_puncher(local)
                                       : Net::NATT::UDPHolePuncher::Create(address_v4(local), 0);
  if (!puncher) return false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    if (udp_sessions_.count(id) != 0) {
      log.Error("Puncher of channel #%s already exists", id.c_str());
      return false;
    }
    // Stored before Bind, so that StopUDPSession can find and stop the puncher while the binding
    // is still running.
    UDPSession& session = udp_sessions_[id];
    session.puncher = puncher;
    session.connection = connection;
  }
  address_v4 external;
  unsigned short port = 0;
  const bool bound = puncher->Bind(external, port);
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    // Comparing the puncher, not just the id, also catches a record that was removed and then
    // created again under the same id during Bind.
    const auto found = udp_sessions_.find(id);
    // Cancelled meanwhile: nothing to report.
    if (found == udp_sessions_.end() || found->second.puncher != puncher) return false;
    if (!bound) return false;
    found->second.local_address = external.to_uint();
    found->second.local_port = port;
  }
  const IPv4 address = external.to_uint();
  Post([id, address, port, connection](Delegate& d) {
    d.DeviceConnectorBoundUDPEndpoint2(id, address, port, connection);
  });
  return true;
}

// Needs the record made by PrepareUDP2 and returns false without one. True means the punch was
// launched; its outcome arrives in OnUDPConnection.
bool Session::DeviceConnector::Impl::ConnectWithUDP(const std::string& id, IPv4 peer_address,
                                                    unsigned short peer_port) {
  std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    const auto found = udp_sessions_.find(id);
    if (found == udp_sessions_.end()) {
      CV_LOGGER(0).Warning("No puncher for UDP #%s", id.c_str());
      return false;
    }
    // Stored before Launch, because OnUDPConnection reads the peer's endpoint from the record when
    // it sets up UDT.
    found->second.peer_address = peer_address;
    found->second.peer_port = peer_port;
    puncher = found->second.puncher;
  }
  // A weak reference, so a pending punch does not keep the object alive. If the object is gone
  // when the punch ends, the callback is the socket's last owner and closes it.
  std::weak_ptr<Impl> weak = weak_from_this();
  puncher->Launch(address_v4(peer_address).to_string(), std::to_string(peer_port),
                  [weak, id](Net::SOCKET socket, std::string peer) {
                    if (auto self = weak.lock()) {
                      self->OnUDPConnection(id, socket, peer);
                    } else if (socket != Net::kNoSocket) {
                      ::close(socket);
                    }
                  });
  return true;
}

// Handles the end of a punch. A usable socket becomes a UDT transport; no socket leads to a new
// binding whose endpoint is reported again, with the ticket left open. Only when the binding or
// the UDT set-up fails is the channel completed with -1.
void Session::DeviceConnector::Impl::OnUDPConnection(const std::string& id, Net::SOCKET socket,
                                                     const std::string& peer) {
  auto log = CV_LOGGER(0);
  UDPSession session;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    const auto found = udp_sessions_.find(id);
    // The copy shares ownership of the puncher, which therefore stays valid below even if the
    // record is erased meanwhile.
    if (found != udp_sessions_.end()) session = found->second;
  }
  if (!session.puncher) {
    // Cancelled: no re-bind, no new endpoint.
    if (socket != Net::kNoSocket) ::close(socket);
    log.Error("Unable to find UDP session of connection #%s", id.c_str());
    return;
  }
  if (socket == Net::kNoSocket) {
    address_v4 external;
    unsigned short port = 0;
    if (session.puncher->Bind(external, port)) {
      {
        std::lock_guard<std::mutex> lock(udp_mutex_);
        const auto found = udp_sessions_.find(id);
        // The session was cancelled or replaced during Bind, so the new endpoint is neither stored
        // nor reported.
        if (found == udp_sessions_.end() || found->second.puncher != session.puncher) return;
        found->second.local_address = external.to_uint();
        found->second.local_port = port;
      }
      const IPv4 address = external.to_uint();
      const bool connection = session.connection;
      // The connection flag given to PrepareUDP2 is passed along again, so this report has the
      // same form as the first one.
      Post([id, address, port, connection](Delegate& d) {
        d.DeviceConnectorBoundUDPEndpoint2(id, address, port, connection);
      });
      return;
    }
  } else {
    // Addresses are kept as host-order integers from to_uint(), the form the address_v4
    // constructor takes back.
    auto transport = IO::CreateUDTTransport(socket, address_v4(session.local_address),
                                            session.local_port, address_v4(session.peer_address),
                                            session.peer_port);
    if (transport) {
      bool known = false;
      {
        std::lock_guard<std::mutex> lock(udp_mutex_);
        // Looked up again because the session may have been stopped during the UDT set-up; the
        // fresh transport then has no channel to serve and is shut down.
        known = udp_sessions_.count(id) != 0;
      }
      if (!known) {
        transport->Shutdown();
        return;
      }
      OnTransportCreated(id, transport);
      return;
    }
  }
  log.Error("Unable to switch UDP connection with %s to UDT", peer.c_str());
  CompleteConnection(id, nullptr, -1);
}

// Erasing the record is what cancels a session: the other methods look it up again after their
// unlocked steps and give up when it is missing. An unknown id is ignored, so repeated calls do no
// harm.
void Session::DeviceConnector::Impl::StopUDPSession(const std::string& id) {
  std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    const auto found = udp_sessions_.find(id);
    if (found == udp_sessions_.end()) return;
    // Moved out first, so that Stop runs after the lock is released.
    puncher = std::move(found->second.puncher);
    udp_sessions_.erase(found);
  }
  // Never joined here: the worker may be inside a UDT set-up.
  if (puncher) puncher->Stop();
}

}  // namespace corvane
