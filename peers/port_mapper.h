#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

// The process-wide router port mapper: every manageable gateway (UPnP IGD or
// NAT-PMP) forwards a TCP port to each registered local port; the "natt:mapper"
// worker keeps the forwardings alive and tells the clients their external
// endpoints.
namespace corvane::Net::NATT {

struct MappedEndpoint {
  boost::asio::ip::address_v4 ip;
  uint16_t port = 0;

  bool operator<(const MappedEndpoint& other) const {
    if (ip.to_uint() != other.ip.to_uint()) return ip.to_uint() < other.ip.to_uint();
    return port < other.port;
  }
  bool operator==(const MappedEndpoint& other) const {
    return ip == other.ip && port == other.port;
  }
};

using ClientCallback =
    std::function<void(const std::set<MappedEndpoint>& endpoints, const std::string& mappings)>;

// Probes a new (local, gateway) pair once, under the gateway lock; a known pair
// is left alone.
void AddGateway(const boost::asio::ip::address_v4& local,
                const boost::asio::ip::address_v4& gateway);
// Registers `port` with the records of `saved` that are still usable; the
// first id is 2. The callback runs on the worker with the mapper's locks held:
// it must not call back into the mapper.
int AddPortMapperClient(unsigned short port, const std::string& saved, ClientCallback callback);
// Forgets a client and deletes its permanent mappings on the routers; leased
// ones end with their lease.
void RemovePortMapperClient(int id);

}  // namespace corvane::Net::NATT
