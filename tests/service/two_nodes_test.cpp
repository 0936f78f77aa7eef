// Two simulated nodes of one account, each in its own network namespace,
// logged in to the central stand-in that brokers their links.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/service/central_world.h"

namespace corvane {
namespace {

using testing::CentralWorld;
using ms = std::chrono::milliseconds;

#define START_WORLD(world)                                    \
  do {                                                        \
    if ((world).Skipped()) GTEST_SKIP() << (world).Why();     \
    ASSERT_TRUE((world).Started()) << (world).Why();          \
  } while (0)

bool NamespaceExists(const std::string& ns) {
  const std::string command = "ip netns list | grep -q '^" + ns + "\\b'";
  return std::system(command.c_str()) == 0;
}

TEST(TwoNodesTest, TheWorldLogsEveryNodeInWithItsOwnIdentityAndRemovesEverything) {
  std::vector<std::string> names;
  {
    CentralWorld world({});
    START_WORLD(world);
    ASSERT_EQ(world.Nodes().size(), 2u);
    // Each node logged in over its own namespace's link, under its own
    // certificate, and was given the node id of its common name.
    const auto links = world.Central().Lines("LINK ");
    ASSERT_EQ(links.size(), 2u);
    for (size_t k = 1; k <= 2; ++k) {
      const auto& node = world.At(k);
      names.push_back(node.ns);
      EXPECT_TRUE(NamespaceExists(node.ns));
      bool found = false;
      for (const auto& link : links)
        found |= link.find("serial 0" + node.serial + " cn node " + node.nid) != std::string::npos;
      EXPECT_TRUE(found) << node.serial;
      // A control client inside the node's namespace reaches its service.
      auto client = world.Client(k);
      const Json::Value status = client->WaitFor("service_status");
      EXPECT_TRUE(status.isObject()) << world.Output(k);
      // Its test port answers; nothing is attached yet.
      EXPECT_EQ(world.TestPort(k, "enumerated 1 0"), "enumerated timeout");
    }
    EXPECT_NE(world.At(1).ip, world.At(2).ip);
  }
  for (const auto& ns : names) EXPECT_FALSE(NamespaceExists(ns)) << ns;
}

}  // namespace
}  // namespace corvane
