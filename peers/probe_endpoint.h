#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::Peers {

// An IP endpoint that another node announced: an address literal (IPv4, or
// IPv6 with its scope) and a TCP port. Host names are never taken, so nothing
// is resolved. Ordered by address, then port.
struct ProbeEndpoint {
  int family = AF_INET;
  std::array<uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
  uint32_t scope = 0;
  uint16_t port = 0;

  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" (a link-local scope is
  // an interface name, any other a number); nothing when it does not parse.
  static std::optional<ProbeEndpoint> Parse(const std::string& text);

  // The address in its standard text form, with "%scope" for IPv6.
  std::string Host() const;
  // "[host]:port" for both families, as log lines name a probe.
  std::string Label() const;
  // "host:port" for IPv4, "[host]:port" for IPv6.
  std::string Text() const;
  socklen_t ToSockaddr(sockaddr_storage& out) const;

  auto operator<=>(const ProbeEndpoint&) const = default;
};

}  // namespace corvane::Peers
