// Two simulated nodes of one account, each in its own network namespace,
// logged in to the central stand-in that brokers their links.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/service/two_nodes_helpers.h"

namespace corvane {
namespace {

using testing::CentralWorld;
using ms = std::chrono::milliseconds;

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

// Whether a TCP connection from node `from` to host:port is answered
// (accepted or refused) within a second.
bool Reaches(const CentralWorld& world, size_t from, const std::string& host, int port) {
  const std::string command =
      "ip netns exec '" + world.At(from).ns +
      "' /usr/bin/python3 -c 'import socket, sys\ntry:\n socket.create_connection((\"" +
      host + "\", " + std::to_string(port) +
      "), 1).close()\nexcept ConnectionRefusedError: pass\nexcept OSError: sys.exit(1)'";
  return std::system(command.c_str()) == 0;
}

// ... to the other node's peer port.
bool Reaches(const CentralWorld& world, size_t from, size_t to) {
  return Reaches(world, from, world.At(to).ip, 5000);
}

TEST(TwoNodesTest, ARelayWorldHasItsRelayInTheHubForEveryNode) {
  CentralWorld::Options options;
  options.relay = true;
  options.nodes = 3;
  CentralWorld world(options);
  START_WORLD(world);
  const std::string relay = world.Relay();
  const size_t colon = relay.find(':');
  ASSERT_NE(colon, std::string::npos) << relay;
  EXPECT_EQ(relay.substr(0, colon), "10.78.0.254");
  // Three nodes, three addresses, one account; each reaches the relay.
  EXPECT_EQ(world.Central().Lines("NODE ").size(), 3u);
  for (size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(world.At(k).ip, "10.78.0." + std::to_string(k));
    EXPECT_TRUE(Reaches(world, k, relay.substr(0, colon), std::stoi(relay.substr(colon + 1))));
  }
}

TEST(TwoNodesTest, PartitionCutAndRestartOfANode) {
  CentralWorld world({});
  START_WORLD(world);
  auto& central = world.Central();
  central.Skip();
  EXPECT_TRUE(Reaches(world, 1, 2));
  ASSERT_TRUE(world.Partition(true));
  EXPECT_FALSE(Reaches(world, 1, 2));
  EXPECT_FALSE(Reaches(world, 2, 1));
  ASSERT_TRUE(world.Partition(false));
  EXPECT_TRUE(Reaches(world, 2, 1));
  // Neither node lost its server link meanwhile.
  EXPECT_TRUE(central.QuietFor("EOF ", ms(200)));
  // A cut of node 1's server link: the stand-in sees it end, and the node
  // logs in again.
  ASSERT_TRUE(world.Cut(1, "dst 10.78.0.254"));
  EXPECT_FALSE(central.Next("EOF ", ms(20000)).empty());
  EXPECT_FALSE(central.Next("NODE ", ms(60000)).empty());
  // Node 2 stopped: its link ends, the service exits as on SIGTERM; started
  // again on its root, it logs in as the same node.
  central.Skip();
  EXPECT_EQ(world.Stop(2), 15);
  EXPECT_FALSE(central.Next("EOF ", ms(20000)).empty());
  ASSERT_TRUE(world.Start(2));
  const std::string link = central.Next("LINK ", ms(60000));
  EXPECT_NE(link.find("cn node 2"), std::string::npos) << link;
  EXPECT_NE(central.Next("NODE ", ms(60000)).find(" nid 2"), std::string::npos);
}

}  // namespace
}  // namespace corvane
