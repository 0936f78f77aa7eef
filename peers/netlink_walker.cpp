/*
 * Picks the default gateway of one interface out of raw netlink bytes and counts the messages in a
 * datagram. WalkRouteDump steps through the messages, passes each route body to ReadIPv4MainRoute
 * and keeps its result in the caller's DefaultRouteSearch, so a dump spread over several datagrams
 * is walked by repeated calls with the same search.
 */
#include "peers/netlink_walker.h"

namespace corvane::Net::Info::Netlink {

namespace {

constexpr uint16_t kAttributeDestination = 1;
constexpr uint16_t kAttributeOutputInterface = 4;
constexpr uint16_t kAttributeGateway = 5;
constexpr uint16_t kAttributeTable = 15;
constexpr uint8_t kFamilyIPv4 = 2;

using Core::Netlink::Align4;
using Core::Netlink::ReadField;

}  // namespace

size_t CountMessages(const uint8_t* data, size_t size) {
  size_t count = 0;
  size_t offset = 0;
  Header header;
  while (ReadHeader(data, size, offset, header)) {
    ++count;
    // Messages start on 4-byte boundaries, so one of 29 bytes moves the offset by 32.
    offset += Align4(header.length);
  }
  return count;
}

bool ReadIPv4MainRoute(const uint8_t* body, size_t size, Route& route) {
  // Clears what an earlier message left, since absent attributes set nothing.
  route = Route{};
  if (size < kRouteHeaderSize) return false;
  if (body[0] != kFamilyIPv4) return false;
  route.destination_length = body[1];
  // The header has only one byte for the table; a table attribute, when present, replaces it with
  // the full 32-bit number.
  uint32_t table = body[4];
  size_t offset = kRouteHeaderSize;
  // The offset never passes `size`, so this subtraction cannot wrap.
  while (size - offset >= 4) {
    const uint16_t length = ReadField<uint16_t>(body + offset);
    // The top two bits are flags and not part of the type: 0x8005 is read as 5.
    const uint16_t type = ReadField<uint16_t>(body + offset + 2) & 0x3fff;
    // A length under 4 would wrap value_size below and could stop the walk from advancing.
    if (length < 4 || length > size - offset) break;
    const uint8_t* value = body + offset + 4;
    const size_t value_size = length - 4u;
    if (type == kAttributeDestination && value_size >= 4) {
      route.has_destination = true;
      route.destination = ReadField<uint32_t>(value);
    } else if (type == kAttributeOutputInterface && value_size >= 4) {
      route.output_interface = ReadField<int32_t>(value);
    } else if (type == kAttributeGateway && value_size >= 4) {
      route.gateway = ReadField<uint32_t>(value);
    } else if (type == kAttributeTable && value_size >= 4) {
      table = ReadField<uint32_t>(value);
    }
    const size_t step = Align4(length);
    // The last attribute may come without its padding, so a step that reaches or passes the end
    // finishes the list.
    if (step >= size - offset) break;
    offset += step;
  }
  return table == kMainTable;
}

DumpStep WalkRouteDump(const uint8_t* data, size_t size, DefaultRouteSearch& search) {
  size_t offset = 0;
  Header header;
  while (ReadHeader(data, size, offset, header)) {
    // The offset moves on before the checks, so each `continue` lands on the next message; `here`
    // still marks the current one.
    const size_t here = offset;
    offset += Align4(header.length);
    if (header.sequence != search.sequence || header.port_id != search.port_id) continue;
    if (header.type == kTypeError) return DumpStep::kFailed;
    if (header.type == kTypeDone) return DumpStep::kDone;
    if (header.type != kTypeNewRoute) continue;
    Route route;
    if (!ReadIPv4MainRoute(data + here + kHeaderSize, header.length - kHeaderSize, route))
      continue;
    if (route.output_interface != search.interface_index) continue;
    // A default route has prefix length 0, and its destination is either left out or given as
    // 0.0.0.0.
    if (route.destination_length != 0 || (route.has_destination && route.destination != 0))
      continue;
    search.found = true;
    // The first match ends the search, and its gateway may be 0 for a route that names no router.
    search.gateway = route.gateway;
    return DumpStep::kDone;
  }
  // A datagram that ends in a broken message gives no more of this dump.
  return offset < size ? DumpStep::kFailed : DumpStep::kMore;
}

}  // namespace corvane::Net::Info::Netlink
