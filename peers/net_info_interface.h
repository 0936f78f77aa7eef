#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <set>
#include <string>

namespace corvane::Net::Info {

// Orders IPv4 before IPv6; IPv4 by value, IPv6 by bytes then scope id.
struct AddressLess {
  bool operator()(const boost::asio::ip::address& a, const boost::asio::ip::address& b) const;
};

// One record per (interface, address) pair.
struct Interface {
  int index = 0;
  std::string name;
  std::string mac;
  std::set<boost::asio::ip::address, AddressLess> addresses;
  // The record's own IPv4 address: the local side from which `gateway` is seen.
  boost::asio::ip::address_v4 local_address;
  boost::asio::ip::address_v4 gateway;
  // "00-00-00-00-00-00" until looked up; empty when the lookup failed.
  std::string gateway_mac = "00-00-00-00-00-00";

  // `mac`, then the addresses; index, name and the gateway take no part.
  bool operator<(const Interface& other) const;
  bool operator==(const Interface& other) const;
};

using Interfaces = std::set<Interface>;
using ClientCallback = std::function<void(const Interfaces&)>;

}  // namespace corvane::Net::Info
