#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/proxies/daemon.h"
#include "tests/peers/netns.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

// A daemon that never listens is not ready, even when the readiness probe's
// own socket is handed the daemon's port and connects to itself: pinning the
// namespace's ephemeral range to that one port makes every probe do so.
TEST(DaemonStart, AProbeConnectedToItselfIsNoListener) {
  Netns ns("dmn");
  NetnsEnter inside(ns);
  ASSERT_TRUE(inside.Ok());
  constexpr int kPort = 40001;
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kPort << ' ' << kPort << '\n';
    ASSERT_TRUE(range.good());
  }
  TempDir dir;
  Daemon daemon;
  EXPECT_FALSE(daemon.Start({"/bin/sleep", "30"}, kPort, (dir.Path() / "log").string(), 300));
  EXPECT_FALSE(daemon.Running());
}

}  // namespace
}  // namespace corvane::testing
