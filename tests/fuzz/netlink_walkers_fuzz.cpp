// Netlink datagrams as the kernel hands them to the interface watcher. Every
// message counted lies inside the datagram; a route is read only from a body
// that holds an IPv4 route header; a search ends once it has found its
// route. And the default route of a dump reply the kernel would send, made
// from the input's first bytes, is found with its gateway whatever bytes
// follow it in the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peers/netlink_walker.h"

using namespace corvane::Net::Info::Netlink;

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 2);
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

// One RTM_NEWROUTE of the main table: the default route through
// `interface` to `gateway`, as the kernel writes it.
std::vector<uint8_t> DefaultRoute(uint32_t sequence, uint32_t port_id, int32_t interface,
                                  uint32_t gateway) {
  std::vector<uint8_t> message;
  Put32(message, kHeaderSize + kRouteHeaderSize + 8 + 8);
  Put16(message, kTypeNewRoute);
  Put16(message, 2);  // multipart
  Put32(message, sequence);
  Put32(message, port_id);
  const uint8_t route[kRouteHeaderSize] = {2, 0, 0, 0, kMainTable, 3, 0, 1, 0, 0, 0, 0};
  message.insert(message.end(), route, route + sizeof route);
  Put16(message, 8);
  Put16(message, 4);  // output interface
  Put32(message, static_cast<uint32_t>(interface));
  Put16(message, 8);
  Put16(message, 5);  // gateway
  Put32(message, gateway);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (CountMessages(data, size) * kHeaderSize > size) __builtin_trap();
  Route route;
  if (ReadIPv4MainRoute(data, size, route) && (size < kRouteHeaderSize || data[0] != 2))
    __builtin_trap();
  DefaultRouteSearch search;
  search.sequence = 1;
  search.interface_index = 2;
  const DumpStep step = WalkRouteDump(data, size, search);
  if (search.found && step != DumpStep::kDone) __builtin_trap();
  // The walk also runs from any message boundary a datagram may hold.
  Header header;
  if (ReadHeader(data, size, 0, header) && header.length > kHeaderSize)
    ReadIPv4MainRoute(data + kHeaderSize, header.length - kHeaderSize, route);

  if (size < 12) return 0;
  uint32_t sequence, gateway;
  int32_t interface;
  std::memcpy(&sequence, data, 4);
  std::memcpy(&interface, data + 4, 4);
  std::memcpy(&gateway, data + 8, 4);
  std::vector<uint8_t> datagram = DefaultRoute(sequence, 0, interface, gateway);
  datagram.insert(datagram.end(), data + 12, data + size);
  DefaultRouteSearch mine;
  mine.sequence = sequence;
  mine.interface_index = interface;
  if (WalkRouteDump(datagram.data(), datagram.size(), mine) != DumpStep::kDone || !mine.found ||
      mine.gateway != gateway)
    __builtin_trap();
  return 0;
}
