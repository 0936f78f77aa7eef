// Netlink datagrams as the kernel hands them to the interface watcher.
#include <cstddef>
#include <cstdint>

#include "peers/netlink_walker.h"

using namespace corvane::Net::Info::Netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountMessages(data, size);
  Route route;
  ReadIPv4MainRoute(data, size, route);
  DefaultRouteSearch search;
  search.sequence = 1;
  search.interface_index = 2;
  WalkRouteDump(data, size, search);
  // The walk also runs from any message boundary a datagram may hold.
  Header header;
  if (ReadHeader(data, size, 0, header) && header.length > kHeaderSize)
    ReadIPv4MainRoute(data + kHeaderSize, header.length - kHeaderSize, route);
  return 0;
}
