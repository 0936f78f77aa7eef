#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include "net/io_transport.h"
#include "net/socket_tools.h"

namespace corvane::IO {

// Bounds of the UDT set-up; tests shorten them.
struct UDTTiming {
  int accept_ms = 20000;       // the Slave's wait for the Master
  int master_waits = 100;      // the Master's start blocks ...
  int master_wait_ms = 100;    // ... and the wait after each
  int slave_wait_ms = 10000;   // the Slave's wait for the first block
};
void SetUDTTiming(const UDTTiming& timing);

// Starts the UDT library once per process; it is cleaned up at exit.
void StartUDT();

// Lays a UDT stream onto the punched UDP socket `udp` (taken over in every
// case) and runs the start handshake. The side with the greater endpoint
// connects (Master), the other accepts (Slave). Empty on any failure.
Transport::Ptr CreateUDTTransport(Net::SOCKET udp, const boost::asio::ip::address_v4& own_address,
                                  unsigned short own_port,
                                  const boost::asio::ip::address_v4& peer_address,
                                  unsigned short peer_port);

}  // namespace corvane::IO
