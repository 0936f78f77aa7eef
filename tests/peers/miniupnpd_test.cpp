// The port mapper against a real gateway: miniupnpd in router A of the gateway
// world, the mapper test driver on hosts A and A2 of its LAN, and the outside
// namespace reaching the driver's echo listener through the router.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <ctime>

#include "core/json_text.h"
#include "testing/gateway/miniupnpd.h"
#include "tests/peers/line_process.h"
#include "tests/peers/netns.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

// kExternal is the address the router is told to report for itself; kRouterWan is the one the
// outside namespace connects to.
constexpr const char* kExternal = "11.26.0.1";
constexpr const char* kRouterWan = "10.26.2.1";

// An update without endpoints does not count, so waiting with this passes over it until a port is
// really mapped.
bool IsMappings(const Json::Value& line) {
  return line["event"].asString() == "mappings" && !line["endpoints"].empty();
}

std::function<bool(const Json::Value&)> LogLine(const std::string& needle) {
  // `needle` is copied, since the returned function outlives the argument.
  return [needle](const Json::Value& line) {
    return line["event"].asString() == "log" &&
           line["text"].asString().find(needle) != std::string::npos;
  };
}

class GatewayWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart. Ns adds the role, as in cvpw-1234-1-RA.
    tag_ = "cvpw-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-";
    Netns sweep("sweep");  // clears namespaces of dead test processes
    up_ = RunProgram({"/bin/bash", CORVANE_GATEWAY_WORLD, "up", tag_}) == 0;
    ASSERT_TRUE(up_);
  }
  void TearDown() override {
    // The drivers and the router run inside the namespaces, so they are stopped before the script
    // takes these down. GoogleTest calls TearDown even when SetUp failed, hence the check of
    // `up_`.
    for (auto& driver : drivers_) driver.Stop();
    router_.Stop();
    if (up_) RunProgram({"/bin/bash", CORVANE_GATEWAY_WORLD, "down", tag_});
  }

  std::string Ns(const char* role) const { return tag_ + role; }

  bool StartRouter(bool upnp) {
    Miniupnpd::Options options;
    options.router_namespace = Ns("RA");
    options.directory = dir_.Path().string();
    options.external_address = kExternal;
    options.upnp = upnp;
    return router_.Start(options);
  }

  LineProcess& StartDriver(const char* role, unsigned short port) {
    // A list, because the returned reference must stay valid when a second driver is added, and a
    // LineProcess can be neither copied nor moved.
    drivers_.emplace_back();
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed start
    // the caller's WaitFor finds nothing and returns null.
    EXPECT_TRUE(drivers_.back().Start({IpProgram(), "netns", "exec", Ns(role),
                                       CORVANE_MAPPER_DRIVER, "--port", std::to_string(port)}));
    return drivers_.back();
  }

  std::string NatRules() {
    std::string out;
    RunProgram({IpProgram(), "netns", "exec", Ns("RA"), "/usr/sbin/nft", "list", "chain", "inet",
                "cv_nat", "cv_prerouting"},
               &out);
    return out;
  }

  std::string tag_;
  bool up_ = false;
  TempDir dir_;
  Miniupnpd router_;
  std::list<LineProcess> drivers_;
};

TEST_F(GatewayWorld, UPnPMapsTheOwnPortAndTheOutsideReachesIt) {
  ASSERT_TRUE(StartRouter(true));
  LineProcess& driver = StartDriver("A", 5000);
  // Null after 20 seconds without a mapping, so the check for null comes before the first index
  // into the endpoints.
  const Json::Value update = driver.WaitFor(IsMappings);
  ASSERT_FALSE(update.isNull());
  ASSERT_EQ(update["endpoints"].size(), 1u);
  EXPECT_EQ(update["endpoints"][0]["ip"].asString(), kExternal);
  EXPECT_EQ(update["endpoints"][0]["port"].asInt(), 5000);

  Json::Value text;
  // `text` is a string that itself holds a JSON array, so it is parsed a second time.
  ASSERT_TRUE(Core::ParseJson(update["text"].asString(), text));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0]["local_ip"].asString(), "10.26.1.2");
  EXPECT_EQ(text[0]["local_port"].asInt(), 5000);
  EXPECT_EQ(text[0]["gw_ip"].asString(), "10.26.1.1");
  EXPECT_EQ(text[0]["ext_ip"].asString(), kExternal);
  EXPECT_EQ(text[0]["ext_port"].asInt(), 5000);
  // `expire_at` is an absolute time. A lease of 3600 seconds has lost a little by now, and the
  // lower bound leaves room for a slow run.
  const int64_t lease = text[0]["expire_at"].asInt64() - ::time(nullptr);
  EXPECT_GT(lease, 3500);
  EXPECT_LE(lease, 3600);

  // The watcher saw A's address with its gateway.
  const Json::Value interfaces = driver.WaitFor(
      [](const Json::Value& line) { return line["event"].asString() == "interfaces"; });
  // WaitFor starts at the first line collected, so the interfaces event is found even if it was
  // printed before the mapping.
  bool seen = false;
  for (const auto& r : interfaces["records"])
    if (r["address"].asString() == "10.26.1.2") {
      seen = true;
      EXPECT_EQ(r["local"].asString(), "10.26.1.2");
      EXPECT_EQ(r["gateway"].asString(), "10.26.1.1");
    }
  EXPECT_TRUE(seen);

  // The rules come from the router's own packet filter, so the mapping is checked where it takes
  // effect and not just in what the driver reports.
  const std::string rules = NatRules();
  EXPECT_NE(rules.find("dport 5000"), std::string::npos) << rules;
  EXPECT_NE(rules.find("10.26.1.2"), std::string::npos) << rules;
  // miniupnpd keeps the description with the rule.
  EXPECT_NE(ReadFile(dir_.Path() / "miniupnpd.leases").find("corvane at 10.26.1.2:5000"),
            std::string::npos);
  EXPECT_TRUE(EchoesFrom(Ns("Net"), kRouterWan, 5000));
}

TEST_F(GatewayWorld, AHeldPortGivesAConflictAndARandomReachablePort) {
  ASSERT_TRUE(StartRouter(true));
  LineProcess& other = StartDriver("A2", 5000);
  // A2 must hold port 5000 before the driver on A starts; otherwise either of them could win it.
  const Json::Value held = other.WaitFor(IsMappings);
  ASSERT_FALSE(held.isNull());
  EXPECT_EQ(held["endpoints"][0]["port"].asInt(), 5000);

  LineProcess& driver = StartDriver("A", 5000);
  const Json::Value update = driver.WaitFor(IsMappings);
  ASSERT_FALSE(update.isNull());
  // Seen does not wait. It relies on the conflict being logged before the mapping that WaitFor has
  // just returned.
  EXPECT_TRUE(driver.Seen(LogLine("failed 718: ConflictInMappingEntry")));
  const int port = update["endpoints"][0]["port"].asInt();
  // The replacement comes from 10000 to 49999, so it cannot be the held port 5000.
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 49999);
  EXPECT_TRUE(EchoesFrom(Ns("Net"), kRouterWan, static_cast<unsigned short>(port)));
  EXPECT_TRUE(EchoesFrom(Ns("Net"), kRouterWan, 5000));  // still A2's
}

TEST_F(GatewayWorld, WithoutUPnPNatPmpMapsThePort) {
  ASSERT_TRUE(StartRouter(false));
  LineProcess& driver = StartDriver("A", 5000);
  const Json::Value update = driver.WaitFor(IsMappings);
  ASSERT_FALSE(update.isNull());
  EXPECT_TRUE(driver.Seen(LogLine("Device '10.26.1.1' did not respond to M-SEARCH request")));
  EXPECT_TRUE(driver.Seen(LogLine("responded to NAT-PMP public address request: 11.26.0.1")));
  EXPECT_EQ(update["endpoints"][0]["ip"].asString(), kExternal);
  const int port = update["endpoints"][0]["port"].asInt();
  // A NAT-PMP gateway may grant another external port than the one asked for, so any port will do
  // as long as the echo below gets through it.
  EXPECT_GT(port, 0);
  EXPECT_TRUE(EchoesFrom(Ns("Net"), kRouterWan, static_cast<unsigned short>(port)));
}

}  // namespace
}  // namespace corvane::testing
