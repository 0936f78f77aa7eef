#pragma once

#include <cstddef>
#include <cstdint>

#include "core/netlink_message.h"

// Walkers over netlink datagrams as the kernel hands them over. No I/O: they
// take bytes and give values, so every length the kernel states is checked
// against the bytes actually present.
namespace corvane::Net::Info::Netlink {

using Core::Netlink::Header;
using Core::Netlink::kHeaderSize;
using Core::Netlink::kTypeDone;
using Core::Netlink::kTypeError;
using Core::Netlink::ReadHeader;

inline constexpr size_t kRouteHeaderSize = 12;  // rtmsg
inline constexpr uint16_t kTypeNewRoute = 24;
inline constexpr uint8_t kMainTable = 254;

// Whole messages at the start of a datagram; the walk ends at the first short,
// oversized or misaligned one.
size_t CountMessages(const uint8_t* data, size_t size);

// One IPv4 route of the main table, read from a route message's body.
struct Route {
  bool has_destination = false;
  uint32_t destination = 0;  // network byte order, as on the wire
  uint8_t destination_length = 0;
  int output_interface = -1;
  uint32_t gateway = 0;  // network byte order; 0 when the route has none
};

// False for other families or tables and for a body shorter than the route
// header; attributes that are short or overrun end the attribute list.
bool ReadIPv4MainRoute(const uint8_t* body, size_t size, Route& route);

enum class DumpStep { kMore, kDone, kFailed };

struct DefaultRouteSearch {
  uint32_t sequence = 0;
  uint32_t port_id = 0;
  int interface_index = 0;
  bool found = false;
  uint32_t gateway = 0;  // network byte order
};

// Walks one datagram of a route dump reply: messages of another request are
// passed over, an error message fails the search, the end-of-dump message or
// the first default route through the interface ends it.
DumpStep WalkRouteDump(const uint8_t* data, size_t size, DefaultRouteSearch& search);

}  // namespace corvane::Net::Info::Netlink
