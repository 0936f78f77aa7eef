#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "service/node_endpoints.h"
#include "tests/service/service_fixture.h"

namespace corvane {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using NodeEndpoints::NATTMappings;
using NodeEndpoints::NetInfoIfaces;

Net::Info::Interface Iface(const std::string& mac, std::vector<std::string> addresses,
                           int index = 0, const std::string& name = "") {
  Net::Info::Interface record;
  record.mac = mac;
  record.index = index;
  record.name = name;
  for (const auto& text : addresses) record.addresses.insert(make_address(text));
  return record;
}

Net::NATT::MappedEndpoint Mapping(const std::string& ip, uint16_t port) {
  return Net::NATT::MappedEndpoint{make_address_v4(ip), port};
}

std::string Compact(const Json::Value& value) { return Core::JsonCompact(value); }

TEST(NodeEndpointsTest, EndpointTextForEachAddressKind) {
  struct Case {
    std::string address;
    int index;
    std::string name;
    std::string text;
  } cases[] = {
      {"192.168.1.10", 0, "", "192.168.1.10:5000"},
      {"2001:db8::7", 0, "", "[2001:db8::7]:5000"},
      // The record's own name, also for an interface this process cannot see.
      {"fe80::1%7", 7, "d0", "[fe80::1%d0]:5000"},
      {"ff02::1%7", 7, "d0", "[ff02::1%d0]:5000"},
      // A scope that is not the record's own: the number when no local
      // interface has that index.
      {"fe80::1%4000", 7, "d0", "[fe80::1%4000]:5000"},
      // Only link-local scopes are named.
      {"fec0::1%7", 7, "d0", "[fec0::1%7]:5000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NodeEndpoints::Text(make_address(c.address), 5000, c.index, c.name), c.text)
        << c.address;
}

TEST(NodeEndpointsTest, InterfaceDiffsAnnounceAndWithdraw) {
  const NetInfoIfaces before = {Iface("m1", {"10.0.0.1"}), Iface("m2", {"10.0.1.1", "fe80::2%3"},
                                                                    3, "d1")};
  const NetInfoIfaces after = {Iface("m1", {"10.0.0.1", "10.0.0.9"}), Iface("m3", {"0.0.0.0"})};
  const NetInfoIfaces added = NodeEndpoints::Difference(after, before);
  const NetInfoIfaces removed = NodeEndpoints::Difference(before, after);
  const bool udp = false;
  // m1 gained an address: its old one stays true; m2 lost everything; the
  // unspecified address of m3 is never an endpoint.
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, &added, &removed, &udp)),
            R"({"addr":{"10.0.0.1:5000":true,"10.0.0.9:5000":true,"10.0.1.1:5000":false,)"
            R"("[fe80::2%d1]:5000":false},"udp":false})");
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, nullptr, nullptr, nullptr)), R"({"addr":{}})");
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, nullptr, nullptr, &udp)),
            R"({"addr":{},"udp":false})");
  // No peer port: nothing at all, not even the UDP state.
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(0, &added, nullptr, &udp)), "{}");
  EXPECT_TRUE(NodeEndpoints::Difference(after, after).empty());
}

TEST(NodeEndpointsTest, MappingDiffsSkipTheUnspecifiedAddress) {
  const NATTMappings before = {Mapping("203.0.113.5", 6000), Mapping("0.0.0.0", 6001)};
  const NATTMappings after = {Mapping("203.0.113.5", 6002), Mapping("0.0.0.0", 6003)};
  const NATTMappings added = NodeEndpoints::Difference(after, before);
  const NATTMappings removed = NodeEndpoints::Difference(before, after);
  EXPECT_EQ(Compact(NodeEndpoints::Mappings(&added, &removed)),
            R"({"addr":{"203.0.113.5:6000":false,"203.0.113.5:6002":true}})");
  EXPECT_EQ(Compact(NodeEndpoints::Mappings(nullptr, nullptr)), R"({"addr":{}})");
}

class ConfiguredEndpointsTest : public ::testing::Test, public testing::ServiceRootFixture {};

TEST_F(ConfiguredEndpointsTest, StopAtTheFirstEmptyValueAndKeepIPv4HostsOnly) {
  struct Case {
    std::vector<std::string> values;  // add_port_mapping_0, _1, ...
    std::string addr;
  } cases[] = {
      {{"198.51.100.7:7000", "[2001:db8::1]:7001", "host.test:7002", "0.0.0.0:7003",
        "198.51.100.8:any"},
       R"({"198.51.100.7:7000":true,"198.51.100.8:any":true})"},
      {{"", "198.51.100.7:7000"}, "{}"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    for (int n = 0; n < 6; ++n) {
      const std::string key = "add_port_mapping_" + std::to_string(n);
      Settings::Global::Set(key.c_str(), n < static_cast<int>(c.values.size()) ? c.values[n] : "");
    }
    Json::Value addr(Json::objectValue);
    const bool added = NodeEndpoints::AddConfigured(addr);
    EXPECT_EQ(added, !addr.empty());
    EXPECT_EQ(Compact(addr), c.addr);
  }
}

}  // namespace
}  // namespace corvane
