// The server's connection and channel orders: the endpoint texts they carry,
// and each order's answer from a logged-in session against the stand-in
// central server.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/json_text.h"
#include "service/order_endpoints.h"

namespace corvane::testing {
namespace {

TEST(OrderEndpoints, OnlyADottedIPv4HostWithAPortInRangeIsAPunchEndpoint) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"10.1.2.3:4000", "10.1.2.3", 4000},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:70000", nullptr, 0},
      {"127.0.0.1:99999999999999999999", nullptr, 0},
      {"127.0.0.1:http", nullptr, 0},
      {"127.0.0.1:-5", nullptr, 0},
      {"127.0.0.1: 5", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"relay.example.test:4000", nullptr, 0},
      {"[::1]:4000", nullptr, 0},
      {"::1:4000", nullptr, 0},
      {"10.1.2:4000", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    unsigned short port = 0;
    const bool parsed = ParseOrderUDPEndpoint(c.text, address, port);
    ASSERT_EQ(parsed, c.host != nullptr);
    if (!parsed) continue;
    in_addr raw{};
    raw.s_addr = htonl(address);
    EXPECT_STREQ(inet_ntoa(raw), c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(OrderEndpoints, AConnectionTriesRepeatsAndAChannelSkipsThem) {
  struct Case {
    const char* visible;
    const char* tcp_addr;
    const char* connection;
    const char* channel;
  };
  const Case cases[] = {
      {R"(["a:1","b:2"])", R"(["b:2","c:3","c:3"])", R"(["a:1","b:2","b:2","c:3","c:3"])",
       R"(["a:1","b:2","c:3"])"},
      // Repeats inside the visible endpoints stay in both.
      {R"(["a:1","a:1"])", R"(["a:1"])", R"(["a:1","a:1","a:1"])", R"(["a:1","a:1"])"},
      {"[]", "null", "[]", "[]"},
      {"null", R"(["x:9"])", R"(["x:9"])", R"(["x:9"])"},
      // Anything but an array adds nothing.
      {R"(["a:1"])", R"("b:2")", R"(["a:1"])", R"(["a:1"])"},
      {"[]", R"({"0":"b:2"})", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.visible) + " + " + c.tcp_addr);
    Json::Value visible, tcp_addr;
    ASSERT_TRUE(Core::ParseJson(c.visible, visible));
    ASSERT_TRUE(Core::ParseJson(c.tcp_addr, tcp_addr));
    EXPECT_EQ(Core::JsonCompact(ConnectionEndpoints(visible, tcp_addr)), c.connection);
    EXPECT_EQ(Core::JsonCompact(ChannelEndpoints(visible, tcp_addr)), c.channel);
  }
}

TEST(OrderEndpoints, AnOrderTriesAtMostItsFirstSixtyFourAddresses) {
  Json::Value tcp_addr(Json::arrayValue);
  for (int i = 0; i < 1000; ++i) tcp_addr.append("127.0.0.1:" + std::to_string(1000 + i));
  const Json::Value connection = ConnectionEndpoints(Json::Value(Json::arrayValue), tcp_addr);
  const Json::Value channel = ChannelEndpoints(Json::Value(Json::arrayValue), tcp_addr);
  ASSERT_EQ(connection.size(), kMaxOrderTcpAddresses);
  ASSERT_EQ(channel.size(), kMaxOrderTcpAddresses);
  EXPECT_EQ(connection[63].asString(), "127.0.0.1:1063");
  EXPECT_EQ(channel[0].asString(), "127.0.0.1:1000");
}

}  // namespace
}  // namespace corvane::testing
