#pragma once

// The reachable endpoints a node reports to the central server: its
// interfaces' addresses with the peer port, the routers' port mappings and the
// endpoints configured by hand, as {endpoint text: true/false} objects.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <json/value.h>

#include "peers/net_info_interface.h"
#include "peers/port_mapper.h"

namespace corvane::NodeEndpoints {

using NetInfoIfaces = Net::Info::Interfaces;
using NATTMappings = std::set<Net::NATT::MappedEndpoint>;

// "a.b.c.d:port", or "[v6]:port" where a scoped IPv6 address carries "%" and
// its interface name (link-local) or scope number. `scope_name` names the
// scope `scope_index` when it is not empty: the interface record knows its own
// name, also in a namespace this process does not see.
std::string Text(const boost::asio::ip::address& address, unsigned short port,
                 int scope_index = 0, const std::string& scope_name = "");
// The address part of `Text`, without brackets and port.
std::string AddressText(const boost::asio::ip::address& address, int scope_index = 0,
                        const std::string& scope_name = "");

// {"addr": {...}, "udp": ...}: each address of `removed` false, then each of
// `added` true (an address kept by a changed record ends up true); "udp" only
// when given. An empty object when the node has no peer port.
Json::Value Interfaces(unsigned short peer_port, const NetInfoIfaces* added,
                       const NetInfoIfaces* removed, const bool* udp);
// {"addr": {...}}: `added` true, then `removed` false; 0.0.0.0 passed over.
Json::Value Mappings(const NATTMappings* added, const NATTMappings* removed);
// Adds the values of "add_port_mapping_0", "_1", ... up to the first empty one
// whose host is an IPv4 address other than 0.0.0.0; true when any was added.
bool AddConfigured(Json::Value& addr);

// The members of `a` that `b` lacks, by the set's own order.
template <class Set>
Set Difference(const Set& a, const Set& b) {
  Set out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()),
                      a.value_comp());
  return out;
}

}  // namespace corvane::NodeEndpoints
