/*
 * Turns announced "address:port" texts into a fixed binary form, and that form back into text or a
 * socket address. Parse splits the text, lets inet_pton accept literals only, and fills family,
 * address bytes, scope and port, or returns nothing. Host rebuilds the address text that Label and
 * Text extend with the port, while ToSockaddr fills the structure that socket calls take. Address
 * bytes stay in network order throughout.
 */
#include "peers/probe_endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "net/socket_tools.h"

namespace corvane::Peers {

namespace {

bool ParseNumber(const std::string& text, uint32_t limit, uint32_t& value) {
  // Ten digits are enough for UINT32_MAX (4294967295), so the value cannot overflow the 64-bit
  // number; leading zeros pass, "0080" gives 80.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number > limit) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// fe80::/10 and link-local multicast (ffx2::/16) take interface names.
bool LinkLocal(const std::array<uint8_t, 16>& address) {
  // The mask 0xc0 keeps the top two bits, so fe80 up to febf match; 0x0f drops the multicast
  // flags, so ff02 and ff12 both match.
  return (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) ||
         (address[0] == 0xff && (address[1] & 0x0f) == 0x02);
}

}  // namespace

std::optional<ProbeEndpoint> ProbeEndpoint::Parse(const std::string& text) {
  std::string host, port_text;
  Net::Tools::SplitHostPort(text, host, port_text);
  ProbeEndpoint endpoint;
  uint32_t port = 0;
  if (!ParseNumber(port_text, 65535, port) || port == 0) return std::nullopt;
  endpoint.port = static_cast<uint16_t>(port);
  if (host.find(':') != std::string::npos) {
    endpoint.family = AF_INET6;
    std::string scope;
    const auto percent = host.find('%');
    if (percent != std::string::npos) {
      scope = host.substr(percent + 1);
      // inet_pton knows no "%scope", so the host is cut before the call.
      host.resize(percent);
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    std::memcpy(endpoint.address.data(), &address, 16);
    if (percent != std::string::npos) {
      if (LinkLocal(endpoint.address)) {
        // IF_NAMESIZE counts the closing NUL, so a name must be shorter. The lookup uses this
        // machine's interfaces: a name unknown here makes the whole text fail.
        if (scope.empty() || scope.size() >= IF_NAMESIZE) return std::nullopt;
        endpoint.scope = ::if_nametoindex(scope.c_str());
        if (endpoint.scope == 0) return std::nullopt;
      } else if (!ParseNumber(scope, UINT32_MAX, endpoint.scope)) {
        return std::nullopt;
      }
    }
    return endpoint;
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  // The other 12 bytes stay zero, so equal IPv4 endpoints also compare equal.
  std::memcpy(endpoint.address.data(), &address, 4);
  return endpoint;
}

std::string ProbeEndpoint::Host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  std::string host = text;
  if (scope != 0) {
    char name[IF_NAMESIZE] = {};
    // An interface can vanish after parsing; its index is then printed as a number.
    if (LinkLocal(address) && ::if_indextoname(scope, name))
      host += std::string("%") + name;
    else
      host += "%" + std::to_string(scope);
  }
  return host;
}

std::string ProbeEndpoint::Label() const {
  return Net::Tools::Describe(Host(), std::to_string(port));
}

std::string ProbeEndpoint::Text() const {
  return family == AF_INET ? Host() + ":" + std::to_string(port) : Label();
}

socklen_t ProbeEndpoint::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // The address is already in network order; only the port needs htons.
    std::memcpy(&v4->sin_addr, address.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  std::memcpy(&v6->sin6_addr, address.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace corvane::Peers
