#include "core/tcp_endpoint.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace corvane::Core {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::array<uint8_t, 16> MappedAddress(const std::array<uint8_t, 4>& v4) {
  std::array<uint8_t, 16> address{};
  std::memcpy(address.data(), kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(address.data() + 12, v4.data(), 4);
  return address;
}

bool IsMapped(const std::array<uint8_t, 16>& address) {
  return std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool ToTcpEndpoint(const sockaddr* address, TcpEndpoint& endpoint) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copied, not cast, so the caller's storage needs no special alignment; it must hold a whole
    // sockaddr_in, as no length is passed.
    std::memcpy(&v4, address, sizeof v4);
    std::array<uint8_t, 4> octets;
    std::memcpy(octets.data(), &v4.sin_addr, 4);
    endpoint.address = MappedAddress(octets);
    endpoint.port = ntohs(v4.sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  // Five digits reach 99999 at most, so the value cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first non-digit: "80x" leaves ptr short of the end and is refused, while
  // "00080" gives 80.
  if (ec != std::errc() || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace corvane::Core
