#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::Core {

// One end of a TCP connection: the address as 16 bytes in network order
// (IPv4 in its IPv4-mapped IPv6 form) and the port.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// IPv4 address (network order bytes) in its IPv4-mapped IPv6 form.
std::array<uint8_t, 16> MappedAddress(const std::array<uint8_t, 4>& v4);

// Whether the address is an IPv4-mapped one; its four octets when it is.
bool IsMapped(const std::array<uint8_t, 16>& address);

// An AF_INET or AF_INET6 socket address; false for any other (or none).
bool ToTcpEndpoint(const sockaddr* address, TcpEndpoint& endpoint);

// A port typed or stored as text: decimal digits only (no sign, no white
// space), 1 to 65535, at most five digits.
std::optional<uint16_t> ParsePort(const std::string& text);

}  // namespace corvane::Core
