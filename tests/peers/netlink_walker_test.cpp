/*
 * Builds netlink datagrams byte by byte and checks how the walker counts messages, reads one route
 * body and searches a route dump for a default route. Attributes go into a route body, the body
 * into a message, and messages are joined with padding into a datagram. Broken lengths are made by
 * stating a size that differs from the real one. The dump test passes one search object through
 * several datagrams in order, as a reader of a real dump would.
 */
#include "peers/netlink_walker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvane::Net::Info::Netlink {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value in the host's byte order, which netlink headers use. It adds no padding; the
// caller keeps the layout aligned.
template <typename T>
void Put(Bytes& bytes, T value) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// Each netlink message starts at a multiple of 4, and the fill is not part of the stated length:
// 19 bytes grow to 20.
void Pad(Bytes& bytes) {
  while (bytes.size() % 4) bytes.push_back(0);
}

Bytes Attribute(uint16_t type, uint32_t value) {
  Bytes bytes;
  // The stated length counts the attribute's own header: 2 + 2 + 4 = 8, a multiple of 4, so no
  // padding follows.
  Put<uint16_t>(bytes, 8);
  Put<uint16_t>(bytes, type);
  Put<uint32_t>(bytes, value);
  return bytes;
}

// One netlink message; `length` overrides the stated length when non-zero.
Bytes Message(uint16_t type, const Bytes& body, uint32_t sequence = 1, uint32_t port = 77,
              uint32_t length = 0) {
  Bytes bytes;
  // The length includes the 16 header bytes, so a 20-byte body states 36. An override of 12 or 400
  // changes the claim but not the bytes that follow.
  Put<uint32_t>(bytes, length ? length : static_cast<uint32_t>(16 + body.size()));
  Put<uint16_t>(bytes, type);
  Put<uint16_t>(bytes, 2);
  Put<uint32_t>(bytes, sequence);
  Put<uint32_t>(bytes, port);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A route message body: family, destination length, table, then attributes.
Bytes Route(uint8_t family, uint8_t destination_length, uint8_t table,
            const std::vector<Bytes>& attributes) {
  // These are the 12 fixed bytes, with the table at offset 4; the attributes start right after
  // them.
  Bytes body{family, destination_length, 0, 0, table, 3, 0, 1, 0, 0, 0, 0};
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  return body;
}

// Keeps the four bytes in memory order, so the result equals an address read from an attribute on
// either kind of byte order.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// The last part is padded too, so a part appended later would again start at a multiple of 4.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
    Pad(all);
  }
  return all;
}

TEST(NetlinkWalker, CountsWholeMessagesAndStopsAtTheFirstBrokenOne) {
  const Bytes good = Message(16, Bytes(20, 0));
  struct Case {
    const char* name;
    Bytes datagram;
    size_t expected;
  } cases[] = {
      {"empty", {}, 0},
      {"three whole", Concat({good, good, good}), 3},
      {"shorter than a header", Bytes(15, 0), 0},
      {"stated length below 16", Message(16, {}, 1, 1, 12), 0},
      {"stated length past the end", Concat({good, Message(16, Bytes(4, 0), 1, 1, 400)}), 1},
      {"trailing partial header", [&] {
         Bytes b = good;
         // Ten extra bytes cannot hold a 16-byte header, so counting stops there and keeps the
         // message before them.
         b.resize(b.size() + 10, 0);
         return b;
       }(), 1},
      {"misaligned length runs into garbage", [&] {
         Bytes b = Message(16, Bytes(3, 0));  // length 19, next at 20
         // Adds a single 0xff byte as padding. Its value must not matter: the walker steps over it
         // to offset 20 and counts the second message.
         b.resize(20, 0xff);
         Bytes tail = good;
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(), 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CountMessages(c.datagram.data(), c.datagram.size()), c.expected) << c.name;
}

TEST(NetlinkWalker, ReadsIPv4MainRoutesOnly) {
  Netlink::Route route;
  // Family 2 with table 254 is what the reader accepts; attribute 4 carries the output interface
  // and 5 the gateway.
  const Bytes v4 = Route(2, 0, 254, {Attribute(4, 3), Attribute(5, Ip(10, 0, 0, 1))});
  ASSERT_TRUE(ReadIPv4MainRoute(v4.data(), v4.size(), route));
  EXPECT_EQ(route.output_interface, 3);
  EXPECT_EQ(route.gateway, Ip(10, 0, 0, 1));
  EXPECT_FALSE(route.has_destination);

  const Bytes v6 = Route(10, 0, 254, {Attribute(4, 3)});
  EXPECT_FALSE(ReadIPv4MainRoute(v6.data(), v6.size(), route));
  const Bytes local = Route(2, 0, 255, {Attribute(4, 3)});
  EXPECT_FALSE(ReadIPv4MainRoute(local.data(), local.size(), route));
  // A table attribute overrides the header's byte (tables above 255).
  const Bytes big_table = Route(2, 0, 254, {Attribute(15, 1000), Attribute(4, 3)});
  EXPECT_FALSE(ReadIPv4MainRoute(big_table.data(), big_table.size(), route));
  // Eleven bytes are one short of the fixed part, so even a body that is otherwise good is
  // refused.
  EXPECT_FALSE(ReadIPv4MainRoute(v4.data(), 11, route));

  // An attribute that states more than is left ends the list; what came
  // before it stays.
  Bytes truncated = Route(2, 0, 254, {Attribute(4, 9)});
  // States 40 bytes where only 8 are left, so the gateway in it must not be taken.
  Put<uint16_t>(truncated, 40);
  Put<uint16_t>(truncated, 5);
  Put<uint32_t>(truncated, Ip(1, 2, 3, 4));
  ASSERT_TRUE(ReadIPv4MainRoute(truncated.data(), truncated.size(), route));
  EXPECT_EQ(route.output_interface, 9);
  EXPECT_EQ(route.gateway, 0u);
  // An attribute shorter than its own header ends the list too.
  Bytes tiny = Route(2, 0, 254, {});
  // A stated length of 2 is less than the 4-byte attribute header. The interface number after it
  // is not read, and -1 stands for none given.
  Put<uint16_t>(tiny, 2);
  Put<uint16_t>(tiny, 4);
  Put<uint32_t>(tiny, 3);
  ASSERT_TRUE(ReadIPv4MainRoute(tiny.data(), tiny.size(), route));
  EXPECT_EQ(route.output_interface, -1);
}

TEST(NetlinkWalker, RouteDumpFindsTheFirstDefaultRouteOfTheInterface) {
  const auto route = [](int oif, uint8_t dst_len, uint32_t dst, uint32_t gw) {
    std::vector<Bytes> attributes{Attribute(4, static_cast<uint32_t>(oif)), Attribute(5, gw)};
    // A default route has no destination attribute, so it is added only for a non-zero prefix
    // length or address.
    if (dst_len || dst) attributes.push_back(Attribute(1, dst));
    return Message(24, Route(2, dst_len, 254, attributes));
  };
  const Bytes done = Message(3, Bytes(4, 0));

  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    DumpStep last;
    bool found;
    uint32_t gateway;
  } cases[] = {
      {"default after other routes, over two datagrams",
       {Concat({route(3, 24, Ip(10, 1, 0, 0), 0), route(4, 0, 0, Ip(9, 9, 9, 9))}),
        Concat({route(3, 0, 0, Ip(10, 0, 0, 1)), route(3, 0, 0, Ip(10, 0, 0, 99)), done})},
       DumpStep::kDone, true, Ip(10, 0, 0, 1)},
      {"0.0.0.0/1 is not a default route",
       {Concat({route(3, 1, 0, Ip(10, 0, 0, 7)), done})}, DumpStep::kDone, false, 0},
      {"another request's messages are passed over",
       {Concat({Message(24, Route(2, 0, 254, {Attribute(4, 3), Attribute(5, Ip(6, 6, 6, 6))}),
                        2, 77),
                Message(2, Bytes(20, 0), 1, 78), done})},
       DumpStep::kDone, false, 0},
      {"error message fails", {Concat({Message(2, Bytes(20, 0))})}, DumpStep::kFailed, false, 0},
      {"broken tail fails", {Concat({route(4, 0, 0, 1), Bytes(7, 1)})}, DumpStep::kFailed, false,
       0},
      {"dump without end wants more", {Concat({route(4, 0, 0, 1)})}, DumpStep::kMore, false, 0},
  };
  for (const auto& c : cases) {
    DefaultRouteSearch search;
    search.sequence = 1;
    search.port_id = 77;
    search.interface_index = 3;
    DumpStep step = DumpStep::kMore;
    // The search carries its result from one datagram to the next; `step` keeps the answer for the
    // last one only.
    for (const auto& d : c.datagrams) step = WalkRouteDump(d.data(), d.size(), search);
    EXPECT_EQ(step, c.last) << c.name;
    EXPECT_EQ(search.found, c.found) << c.name;
    EXPECT_EQ(search.gateway, c.gateway) << c.name;
  }
}

}  // namespace
}  // namespace corvane::Net::Info::Netlink
