/*
 * Checks and assembles the endpoints of link orders. ParseOrderUDPEndpoint reads a single UDP
 * endpoint, while the two list builders put "tcp_addr" texts behind the visible endpoints, with
 * OrderAddresses limiting how many are taken.
 */
#include "service/order_endpoints.h"

#include <arpa/inet.h>

#include <set>
#include <vector>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/tcp_endpoint.h"
#include "net/socket_tools.h"

namespace corvane {

namespace {

// The order's "tcp_addr" entries as texts, bounded; anything but an array
// gives none.
std::vector<std::string> OrderAddresses(const Json::Value& tcp_addr) {
  std::vector<std::string> texts;
  if (!tcp_addr.isArray()) return texts;
  for (const auto& entry : tcp_addr) {
    // Tested before adding, so exactly 64 entries pass without a warning and the 65th triggers it.
    if (texts.size() == kMaxOrderTcpAddresses) {
      CV_LOGGER(0).Warning("Only the first %zu of %u \"tcp_addr\" entries are tried",
                           kMaxOrderTcpAddresses, tcp_addr.size());
      break;
    }
    texts.push_back(Core::JsonText(entry));
  }
  return texts;
}

Json::Value Visible(const Json::Value& visible) {
  // Anything but an array becomes an empty one, so the callers can append to it.
  return visible.isArray() ? visible : Json::Value(Json::arrayValue);
}

}  // namespace

bool ParseOrderUDPEndpoint(const std::string& text, uint32_t& address, unsigned short& port) {
  std::string host, digits;
  Net::Tools::SplitHostPort(text, host, digits);
  in_addr raw{};
  if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &raw) != 1) return false;
  const auto value = Core::ParsePort(digits);
  if (!value) return false;
  address = ntohl(raw.s_addr);
  port = *value;
  return true;
}

Json::Value ConnectionEndpoints(const Json::Value& visible, const Json::Value& tcp_addr) {
  Json::Value list = Visible(visible);
  for (const auto& text : OrderAddresses(tcp_addr)) list.append(text);
  return list;
}

Json::Value ChannelEndpoints(const Json::Value& visible, const Json::Value& tcp_addr) {
  Json::Value list = Visible(visible);
  std::set<std::string> seen;
  // Seeded with the visible texts, which filters "tcp_addr" entries against them and each other;
  // repeats within `visible` itself remain.
  for (const auto& entry : list) seen.insert(Core::JsonText(entry));
  for (const auto& text : OrderAddresses(tcp_addr))
    if (seen.insert(text).second) list.append(text);
  return list;
}

}  // namespace corvane
