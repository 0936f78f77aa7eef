#pragma once

// The endpoint texts of the server's link orders: the peer's hole-punching
// endpoint and the lists of TCP endpoints a connection or channel tries.

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

namespace corvane {

// At most this many "tcp_addr" entries of one order are tried; the rest is
// ignored with one warning.
inline constexpr size_t kMaxOrderTcpAddresses = 64;

// "a.b.c.d:port": a dotted IPv4 host and a decimal port in 1..65535.
// `address` is in host byte order. False for anything else (a host name, an
// IPv6 literal, a port that is not a number or out of range).
bool ParseOrderUDPEndpoint(const std::string& text, uint32_t& address, unsigned short& port);

// A connection's list: `visible` (the peer's visible endpoints, for a direct
// link) followed by every "tcp_addr" entry in its order, repeats included.
Json::Value ConnectionEndpoints(const Json::Value& visible, const Json::Value& tcp_addr);

// A channel's list: `visible` as it is, then each "tcp_addr" entry whose
// text is not yet in the list.
Json::Value ChannelEndpoints(const Json::Value& visible, const Json::Value& tcp_addr);

}  // namespace corvane
