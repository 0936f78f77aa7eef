#include "net/monit_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace corvane::Net {
namespace {

// Milliseconds until the host closes the connection; -1 when it did not
// within `limit_ms`.
int64_t WaitForClose(int fd, int limit_ms, int64_t since) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, limit_ms) <= 0) return -1;
  char byte;
  if (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) return -1;
  return Core::Tools::SteadyTime() - since;
}

TEST(MONITHost, HoldsEachConnectionForTwoSecondsSideBySide) {
  const int port = testing::FreeLoopbackPort();
  MONITHost::Ptr host;
  ASSERT_TRUE(LaunchMONITHost(std::to_string(port), &host));
  ASSERT_TRUE(host);
  const int64_t start = Core::Tools::SteadyTime();
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(testing::ConnectLoopback(port));
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
    const int64_t closed_after = WaitForClose(fd, 20000, start);
    EXPECT_GE(closed_after, 1900);
    // Held one after another, the last would wait 8 s.
    EXPECT_LT(closed_after, 6000);
    ::close(fd);
  }
  host->Stop();
}

TEST(MONITHost, StopWhileAClientWaitsIsPromptAndFreesThePort) {
  const int port = testing::FreeLoopbackPort();
  MONITHost::Ptr host;
  ASSERT_TRUE(LaunchMONITHost(std::to_string(port), &host));
  // The port is taken while it runs.
  MONITHost::Ptr second;
  EXPECT_FALSE(LaunchMONITHost(std::to_string(port), &second));
  EXPECT_FALSE(second);

  const int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const int64_t before = Core::Tools::SteadyTime();
  host->Stop();
  EXPECT_LT(Core::Tools::SteadyTime() - before, 1500);
  EXPECT_GE(WaitForClose(fd, 5000, before), 0);
  ::close(fd);
  host->Stop();  // a second stop does nothing
  EXPECT_LT(testing::ConnectLoopback(port), 0);
  // Free again: a new host takes the same port.
  ASSERT_TRUE(LaunchMONITHost(std::to_string(port), &second));
  second.reset();  // the last reference stops it too
  EXPECT_LT(testing::ConnectLoopback(port), 0);
}

}  // namespace
}  // namespace corvane::Net
