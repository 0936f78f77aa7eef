// Datagrams of NAT traversal come from anyone who can reach the socket: the
// probe host's reply and the source address of a punch datagram. The first
// byte picks which; the rest is the datagram (even) or, after six bytes of
// the peer's port and address, the source address the kernel reported (odd).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peers/natt_tools.h"
#include "peers/punch_datagram.h"

using namespace corvane::Net::NATT;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode % 2 == 0) {
    // An exact-size copy: a read past it is a finding.
    std::vector<unsigned char> datagram(data, data + size);
    boost::asio::ip::address_v4 external;
    unsigned short port = 0;
    const bool read = Tools::ReadProbeReply(datagram.data(), datagram.size(), external, port);
    if (read != (size == 8)) __builtin_trap();
    if (read) {
      const auto request = Tools::ProbeRequest(port);
      const auto bytes = external.to_bytes();
      if (request[2] != data[2] || request[3] != data[3]) __builtin_trap();
      if (std::memcmp(bytes.data(), data + 4, 4) != 0) __builtin_trap();
    }
    return 0;
  }
  if (size < 6) return 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::memcpy(&peer.sin_port, data, 2);
  std::memcpy(&peer.sin_addr.s_addr, data + 2, 4);
  const std::vector<unsigned char> from(data + 6, data + size);
  const long received = static_cast<long>(size % 5) - 1;
  const bool accepted = IsPeerDatagram(from.data(), from.size(),
                                       reinterpret_cast<const sockaddr*>(&peer), sizeof peer,
                                       received);
  if (accepted) {
    sockaddr_in seen;
    if (from.size() < sizeof seen || received < 1) __builtin_trap();
    std::memcpy(&seen, from.data(), sizeof seen);
    if (seen.sin_family != AF_INET || seen.sin_port != peer.sin_port ||
        seen.sin_addr.s_addr != peer.sin_addr.s_addr)
      __builtin_trap();
  }
  return 0;
}
