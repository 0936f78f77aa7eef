/*
 * Builds the JSON objects that announce endpoints as reachable (true) or gone (false). Interfaces
 * and Mappings turn change sets into such objects through the Write helpers, which use Text for
 * the keys. The same address, port and scope must give the same text each time, or a later false
 * would not meet the earlier true.
 */
#include "service/node_endpoints.h"

#include <boost/asio/ip/address_v6.hpp>

#include "core/settings_global.h"
#include "net/socket_tools.h"

namespace corvane::NodeEndpoints {

std::string AddressText(const boost::asio::ip::address& address, int scope_index,
                        const std::string& scope_name) {
  if (address.is_v4()) return address.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  const bool named = v6.is_link_local() || v6.is_multicast_link_local();
  // When the scope is this record's own interface, the address is rebuilt from its bytes to drop
  // the scope number, and the name is added instead: fe80::1 with scope 3, index 3 and name "eth0"
  // gives "fe80::1%eth0".
  if (v6.scope_id() != 0 && named && !scope_name.empty() &&
      v6.scope_id() == static_cast<unsigned long>(scope_index))
    return boost::asio::ip::address_v6(v6.to_bytes()).to_string() + "%" + scope_name;
  return v6.to_string();
}

std::string Text(const boost::asio::ip::address& address, unsigned short port, int scope_index,
                 const std::string& scope_name) {
  const std::string host = AddressText(address, scope_index, scope_name);
  if (address.is_v4()) return host + ":" + std::to_string(port);
  return "[" + host + "]:" + std::to_string(port);
}

namespace {

void Write(Json::Value& addr, const NetInfoIfaces& interfaces, unsigned short port, bool value) {
  for (const auto& record : interfaces)
    for (const auto& address : record.addresses) {
      if (address.is_unspecified()) continue;
      addr[Text(address, port, record.index, record.name)] = value;
    }
}

void Write(Json::Value& addr, const NATTMappings& mappings, bool value) {
  for (const auto& mapping : mappings) {
    if (mapping.ip.is_unspecified()) continue;
    addr[Text(mapping.ip, mapping.port)] = value;
  }
}

}  // namespace

Json::Value Interfaces(unsigned short peer_port, const NetInfoIfaces* added,
                       const NetInfoIfaces* removed, const bool* udp) {
  if (peer_port == 0) return Json::Value(Json::objectValue);
  Json::Value out(Json::objectValue);
  Json::Value& addr = out["addr"] = Json::Value(Json::objectValue);
  if (removed) Write(addr, *removed, peer_port, false);
  if (added) Write(addr, *added, peer_port, true);
  if (udp) out["udp"] = *udp;
  return out;
}

Json::Value Mappings(const NATTMappings* added, const NATTMappings* removed) {
  Json::Value out(Json::objectValue);
  Json::Value& addr = out["addr"] = Json::Value(Json::objectValue);
  if (added) Write(addr, *added, true);
  // Here removed is written last, so an endpoint in both sets ends up false, the reverse of
  // Interfaces.
  if (removed) Write(addr, *removed, false);
  return out;
}

bool AddConfigured(Json::Value& addr) {
  bool any = false;
  for (int n = 0;; ++n) {
    const std::string key = "add_port_mapping_" + std::to_string(n);
    const std::string value = Settings::Global::Get(key.c_str(), std::string());
    // The numbering must have no gaps: with _0 and _2 set, _2 is not reached. An entry with an
    // unusable host is merely skipped, and the search goes on.
    if (value.empty()) break;
    std::string host, port;
    Net::Tools::SplitHostPort(value, host, port);
    boost::system::error_code error;
    const auto v4 = boost::asio::ip::make_address_v4(host, error);
    if (error || v4.is_unspecified()) continue;
    addr[value] = true;
    any = true;
  }
  return any;
}

}  // namespace corvane::NodeEndpoints
