// An idle TCP link with the options every socket of the system gets, its
// keep-alive probes crossing a lossy path: a loopback inside a network
// namespace made for the test, where nftables drops the client's probes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "net/socket_tools.h"
#include "tests/peers/netns.h"

namespace corvane::Net {
namespace {

using corvane::testing::Netns;
using corvane::testing::NetnsEnter;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class IdleLinkOnLossyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    netns_ = std::make_unique<Netns>("ka");
    NetnsEnter inside(*netns_);
    ASSERT_TRUE(inside.Ok());
    listener_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener_.fd, 1), 0);
    ASSERT_EQ(::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // Only the client carries keep-alive, so the only packets it sends
    // while the link is idle are its probes.
    client_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Tools::PrepareTcpSocket(client_.fd);
    ASSERT_EQ(::connect(client_.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    server_.fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_.fd, 0);
  }

  // Client-to-server packets from now on meet `verdict`, after a counter;
  // the client's reset, when it gives up, passes uncounted.
  void Filter(const std::string& verdict) {
    const std::string port = std::to_string(port_);
    for (const std::string& command :
         {std::string("add table inet cvka"),
          std::string("add chain inet cvka out { type filter hook output priority 0 ; }"),
          "add rule inet cvka out tcp dport " + port + " tcp flags & rst == rst accept",
          "add rule inet cvka out tcp dport " + port + " counter " + verdict})
      ASSERT_EQ(netns_->Exec({"/usr/sbin/nft", command}), 0) << command;
  }

  long Counted() {
    std::string listing;
    netns_->Exec({"/usr/sbin/nft", "list chain inet cvka out"}, &listing);
    std::smatch found;
    if (!std::regex_search(listing, found, std::regex("counter packets (\\d+)"))) return -1;
    return std::stol(found[1]);
  }

  // Until `count` probes went out or the client's link ended.
  void AwaitProbes(long count) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Counted() < count && !Ended(0) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  bool Ended(int wait_ms) {
    pollfd event{client_.fd, POLLIN, 0};
    return ::poll(&event, 1, wait_ms) > 0;
  }

  std::unique_ptr<Netns> netns_;
  Fd listener_, client_, server_;
  unsigned short port_ = 0;
};

TEST_F(IdleLinkOnLossyPath, OneLostProbeLeavesTheLinkUp) {
  // Every other probe is lost, the first one included.
  Filter("numgen inc mod 2 == 0 drop");
  AwaitProbes(2);
  ASSERT_EQ(netns_->Exec({"/usr/sbin/nft", "delete table inet cvka"}), 0);

  // Both ways still carry bytes.
  const timeval wait{30, 0};
  ::setsockopt(client_.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(server_.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  ASSERT_EQ(::send(server_.fd, "x", 1, MSG_NOSIGNAL), 1);
  errno = 0;
  EXPECT_EQ(::recv(client_.fd, &byte, 1, 0), 1) << "errno " << errno;
  EXPECT_EQ(byte, 'x');
  ASSERT_EQ(::send(client_.fd, "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(server_.fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'y');
}

TEST_F(IdleLinkOnLossyPath, ADeadPeerIsFoundOnceSeveralProbesWentUnanswered) {
  Filter("drop");
  // The user time-out ends the link before the probe count would.
  constexpr long kProbesBeforeTimeout = (kUserTimeoutMs - kKeepAliveIdleMs) / kKeepAliveIntervalMs;
  AwaitProbes(kProbesBeforeTimeout + 1);
  ASSERT_TRUE(Ended(1000)) << "the idle link to a silent peer never ended";
  char byte = 0;
  EXPECT_EQ(::recv(client_.fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The kernel's timers may run late on a busy machine, so the last probes
  // can fall past the time-out; the first few always go out.
  EXPECT_GE(Counted(), kProbesBeforeTimeout / 2);
}

}  // namespace
}  // namespace corvane::Net
