/*
 * Starts two simulated nodes in parallel and checks that they stay apart: each has its own root,
 * control port and hardware id, and a device plugged into one does not show on the other. The
 * small fixture struct holds what one node needs and launches it on request. The test follows
 * progress through each node's output file, so it waits for a line there before checking what
 * depends on it. Both nodes are finally stopped by signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/service/control_client.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::ServiceProcess;
using testing::ServiceRoot;
using testing::WaitForText;

struct Node {
  int port = testing::FreeLoopbackPort();
  ServiceRoot root{Json::Value(Json::objectValue)};
  // Declared after root so that it is destroyed first: the process object goes before the root it
  // was started on.
  std::unique_ptr<ServiceProcess> process;
  std::filesystem::path Output() const { return root.Path() / "output.txt"; }
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {SIM_LAUNCHER, SIM_PROGRAM, root.Path().string(),
                                     "gui_port=" + std::to_string(port)};
    // Extra arguments go last, after the launcher, program, root and port.
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<ServiceProcess>(argv, root, Output());
  }
};

TEST(SimNodeTest, TwoNodesRunSideBySideWithTheirOwnRootsPortsAndIds) {
  Node a, b;
  a.Start({"--device", "plug 1-1 1 2 product=Demo"});
  b.Start();
  std::string hids[2];
  int index = 0;
  for (Node* node : {&a, &b}) {
    ASSERT_TRUE(WaitForText(node->Output(), "Control::Host successfully launched"))
        << ReadFile(node->Output());
    const std::string output = ReadFile(node->Output());
    // The stand-in controller takes the place of the kernel driver.
    EXPECT_EQ(output.find("Failed to launch USB::Driver"), std::string::npos);
    EXPECT_EQ(node->root.Config("gui_port"), std::to_string(node->port));
    testing::ControlClient client;
    ASSERT_TRUE(client.Connect(node->port));
    const Json::Value request = client.WaitForCommand("request_login");
    hids[index] = request["hid"].asString();
    // An exact match, so even a trailing newline in the machine-id file would fail it.
    EXPECT_EQ(hids[index], ReadFile(node->root.Path() / "var/lib/dbus/machine-id"));
    ++index;
  }
  EXPECT_NE(hids[0], hids[1]);
  // The device present at start reaches the daemon's map; one plugged later
  // through the node's pipe follows, and on the other node neither shows.
  EXPECT_TRUE(WaitForText(a.Output(), "  Demo (USB/VID_")) << ReadFile(a.Output());
  {
    std::ofstream pipe(a.root.Path() / "udev-commands");
    pipe << "plug 1-2 1 3 product=Second\n";
  }
  EXPECT_TRUE(WaitForText(a.Output(), "  Second (USB/VID_"));
  EXPECT_TRUE(WaitForText(b.Output(), "Looks like there are no USB devices attached"));
  // Checked only after b has logged that it has no devices, so the absence is not just output that
  // had yet to be written.
  EXPECT_EQ(ReadFile(b.Output()).find("Demo ("), std::string::npos);
  for (Node* node : {&a, &b}) {
    ::kill(node->process->Pid(), SIGTERM);
    // WIFEXITED is false for a process killed by the signal itself, so the node must handle
    // SIGTERM and exit with code 15 on its own.
    const int status = node->process->WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 15);
  }
}

}  // namespace
}  // namespace corvane
