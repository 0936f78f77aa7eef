// A whole simulated node in the test program's own network namespace: its
// interface watcher follows addresses set with ip, its scripted udev source
// plugs devices, and the stand-in central server sees the reports.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "tests/peers/netns.h"
#include "tests/service/central_stand_in.h"
#include "tests/service/control_client.h"
#include "tests/service/private_network.h"
#include "tests/service/service_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), testing::IpProgram());
  return testing::RunProgram(args) == 0;
}

TEST(SimNodeReportsTest, AddressesAndDevicesOfARunningNodeReachTheServer) {
  // The skip has to come before any ip command, since those change the interfaces of whatever
  // namespace the process runs in.
  if (!testing::InPrivateNetwork()) GTEST_SKIP() << "needs a network namespace (root)";
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  const int peer_port = testing::FreeLoopbackPort();
  Json::Value users;
  users["root"]["email"] = "sim@example.test";
  // A reference into users, so the fields set through it are part of the JSON handed to the node
  // below.
  Json::Value& record = users["root"]["sim@example.test"];
  record["email"] = "sim@example.test";
  record["ident"] = testing::NodeIdentity("42", "hw-sim-1", 7001);
  record["p2p_port"] = peer_port;

  testing::ServiceRoot service_root{Json::Value(Json::objectValue)};
  const std::filesystem::path root = service_root.Path();
  const std::filesystem::path output = root / "output.txt";
  const std::vector<std::string> argv = {
      SIM_LAUNCHER, SIM_PROGRAM, root.string(), "--device", "plug 1-1 1 2 product=Demo",
      "server_port=" + std::to_string(central.Port()),
      "server_port_alt=" + std::to_string(testing::FreeLoopbackPort()),
      "users=" + Core::JsonCompact(users)};
  testing::ServiceProcess node(argv, service_root, output);

  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull()) << testing::ReadFile(output);
  // The device present at start is in the login, or follows it when the
  // hot-plug watcher's first map came later.
  Json::Value devs = login["x_node"]["node"]["devs"];
  if (devs.empty()) devs = central.NextMessage("inf_nod")["x_node"]["node"]["devs"];
  ASSERT_EQ(devs.size(), 1u) << Core::JsonCompact(devs);
  const std::string demo = devs.getMemberNames()[0];
  EXPECT_EQ(devs[demo]["info"]["name"], "Demo");

  const std::string port = std::to_string(peer_port);
  ASSERT_TRUE(Ip({"link", "add", "cvs0", "type", "veth", "peer", "name", "cvs1"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.77.2.1/24", "dev", "cvs0"}));
  Json::Value diff = central.NextMessage("inf_nod");
  EXPECT_EQ(Core::JsonCompact(diff["x_node"]),
            R"({"diff":true,"node":{"addr":{"10.77.2.1:)" + port + R"(":true}}})")
      << testing::ReadFile(output);
  ASSERT_TRUE(Ip({"addr", "del", "10.77.2.1/24", "dev", "cvs0"}));
  diff = central.NextMessage("inf_nod");
  EXPECT_EQ(Core::JsonCompact(diff["x_node"]),
            R"({"diff":true,"node":{"addr":{"10.77.2.1:)" + port + R"(":false}}})");

  {
    // The inner scope closes the stream, which flushes the buffered line to the node before the
    // test starts waiting for its report.
    std::ofstream pipe(root / "udev-commands");
    pipe << "plug 1-2 1 3 product=Second serial=SIM0002\n";
  }
  diff = central.NextMessage("inf_nod");
  const Json::Value added = diff["x_node"]["node"]["devs"];
  // One entry, not two: the report is a difference, so the first device, still plugged, is not
  // repeated.
  ASSERT_EQ(added.size(), 1u) << Core::JsonCompact(diff) << testing::ReadFile(output);
  EXPECT_EQ(added[added.getMemberNames()[0]]["info"]["name"], "Second");
  {
    std::ofstream pipe(root / "udev-commands");
    pipe << "unplug 1-1\n";
  }
  diff = central.NextMessage("inf_nod");
  // A removed device is named by the same key the node first reported it under, with only "st" set
  // to "del".
  EXPECT_EQ(Core::JsonCompact(diff["x_node"]),
            R"({"diff":true,"node":{"devs":{")" + demo + R"(":{"st":"del"}}}})");
  // Removing one end of a veth pair removes its peer cvs1 too.
  Ip({"link", "del", "cvs0"});
  ::kill(node.Pid(), SIGTERM);
  node.WaitExit();
}

}  // namespace
}  // namespace corvane
