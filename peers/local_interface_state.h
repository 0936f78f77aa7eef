#pragma once

#include <boost/asio/ip/address_v4.hpp>

namespace corvane::Net::NATT {

// What the probe host tells about one local IPv4 address.
class InterfaceState {
 public:
  virtual ~InterfaceState() = default;

  // 0.0.0.0 while no probe got a reply.
  boost::asio::ip::address_v4 external_address;
  // No address translation between the local address and the probe host.
  bool publicly_visible = false;
  // The router kept the source port: hole punching can work from here.
  bool natt_possible = false;
};

// The cached verdict for `local`, probed (up to three times) on the first
// request. Entries live for the whole process; callers wait for one another.
const InterfaceState& LocalInterfaceState(const boost::asio::ip::address_v4& local);

}  // namespace corvane::Net::NATT
