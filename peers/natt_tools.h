#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

#include "net/socket_tools.h"

namespace corvane::Net::NATT::Tools {

using boost::asio::ip::address_v4;

// The probe host answers a probe with the source address and port it saw.
// Its name is fixed in the service (outside the configuration) and not moved
// by the server setting; tests point it into their own namespaces.
inline constexpr const char* kProbeHost = "accounts.corvane.example";
inline constexpr const char* kProbePort = "5002";
// Binds that keep failing with EADDRINUSE/EACCES give up after this many
// fresh random ports instead of spinning for ever.
inline constexpr int kBindRetries = 100;
inline constexpr int kProbeTimeoutMs = 1000;

using ProbeBytes = std::array<unsigned char, 8>;

// 08 E1, the port least significant byte first, four zero bytes.
ProbeBytes ProbeRequest(unsigned short port);
// An 8-byte reply: the seen port (same order as the request) and address.
void ParseProbeReply(const ProbeBytes& reply, address_v4& external, unsigned short& port);
// A received datagram as a reply: false unless it is exactly 8 bytes.
bool ReadProbeReply(const unsigned char* data, size_t size, address_v4& external,
                    unsigned short& port);

// A UDP socket bound to `local`; `port` 0 asks for a random one in 20000..49999.
// A port in use (or not allowed) is replaced by a random one; `port` returns
// the bound port.
bool CreateBoundUDPSocket(const address_v4& local, SOCKET& socket, unsigned short& port);

// One probe from a fresh random port of `local`. True when a reply came from
// the probe host's address and port.
bool PollEIPD(const address_v4& local, address_v4& external, bool& port_preserved);

}  // namespace corvane::Net::NATT::Tools
