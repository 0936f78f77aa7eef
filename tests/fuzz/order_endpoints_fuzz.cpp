// The server's link orders carry endpoint texts, and so do the addresses other
// nodes announce, which the node model probes. A punch endpoint or a probe
// endpoint that is taken has a port in range and reads back the same from
// its own text; the endpoint lists built from any JSON stay within their
// bound.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "peers/probe_endpoint.h"
#include "service/order_endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t address = 0;
  unsigned short port = 0;
  if (corvane::ParseOrderUDPEndpoint(text, address, port)) {
    if (port == 0) std::abort();
    in_addr raw{};
    raw.s_addr = htonl(address);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, host, sizeof host);
    uint32_t again = 0;
    unsigned short port_again = 0;
    if (!corvane::ParseOrderUDPEndpoint(std::string(host) + ":" + std::to_string(port), again,
                                        port_again) ||
        again != address || port_again != port)
      std::abort();
  }
  if (const auto endpoint = corvane::Peers::ProbeEndpoint::Parse(text)) {
    const auto again = corvane::Peers::ProbeEndpoint::Parse(endpoint->Text());
    if (endpoint->port == 0 || !again || *again != *endpoint) std::abort();
    sockaddr_storage raw{};
    const socklen_t length = endpoint->ToSockaddr(raw);
    if (raw.ss_family != endpoint->family ||
        length != (endpoint->family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)))
      std::abort();
  }
  Json::Value value;
  if (!corvane::Core::ParseJson(text, value)) return 0;
  const Json::Value& visible = value.isObject() && value.isMember("v") ? value["v"] : value;
  const Json::Value& tcp_addr = value.isObject() && value.isMember("t") ? value["t"] : value;
  const size_t base = visible.isArray() ? visible.size() : 0;
  const Json::Value connection = corvane::ConnectionEndpoints(visible, tcp_addr);
  const Json::Value channel = corvane::ChannelEndpoints(visible, tcp_addr);
  if (!connection.isArray() || connection.size() > base + corvane::kMaxOrderTcpAddresses)
    std::abort();
  if (!channel.isArray() || channel.size() > connection.size()) std::abort();
  return 0;
}
