#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "peers/natt_tools.h"
#include "peers/udp_hole_puncher_impl.h"
#include "tests/peers/connector_rig.h"

namespace corvane::testing {
namespace {

using boost::asio::ip::address_v4;
const Session::DeviceConnector::IPv4 kLoopback = address_v4::loopback().to_uint();

// A port the kernel just had free on loopback.
unsigned short FreeUDPPort() {
  Net::SOCKET socket = Net::kNoSocket;
  unsigned short port = 0;
  EXPECT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(address_v4::loopback(), socket, port));
  ::close(socket);
  return port;
}

// Punchers on loopback that skip the probe and bind a port the test knows.
Session::DeviceConnector::Options WithPuncher(unsigned short port) {
  auto options = Node::ShortLimits();
  options.make_puncher = [port](Session::DeviceConnector::IPv4 local) {
    return std::shared_ptr<Net::NATT::UDPHolePuncher>(Net::NATT::UDPHolePuncherImpl::CreateProbed(
        address_v4(local), address_v4(local), port));
  };
  return options;
}

class UDPLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    Net::NATT::UDPHolePuncherImpl::SetTiming({50, 200});
    Log();  // capture from the start: a cancelled punch reports at once
  }
};

TEST_F(UDPLinks, BothSidesPunchAndHandOverAUDTLink) {
  const unsigned short pa = FreeUDPPort(), pb = FreeUDPPort();
  Node a("17", "7", WithPuncher(pa)), b("42", "2A", WithPuncher(pb));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.PrepareUDP2("1234", kLoopback, true));
  ASSERT_TRUE(b.connector.PrepareUDP2("1234", kLoopback, true));
  EXPECT_FALSE(a.connector.PrepareUDP2("1234", kLoopback, true));
  ASSERT_TRUE(a.connector.ConnectWithUDP("1234", kLoopback, pb));
  ASSERT_TRUE(b.connector.ConnectWithUDP("1234", kLoopback, pa));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  ASSERT_TRUE(b.delegate.WaitReports(1));
  for (Node* n : {&a, &b}) {
    const auto reports = n->delegate.Reports();
    ASSERT_EQ(reports[0].kind, "conn_ok") << n->node;
    EXPECT_EQ(reports[0].transport->GetType(), 2);
    reports[0].transport->Shutdown();
  }
}

TEST_F(UDPLinks, ConnectWithoutPrepareIsRefused) {
  Node a("17", "7", WithPuncher(FreeUDPPort()));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  EXPECT_FALSE(a.connector.ConnectWithUDP("1234", kLoopback, 4000));
}

TEST_F(UDPLinks, CancelDuringAPunchReportsOnceAndReturnsPromptly) {
  Net::NATT::UDPHolePuncherImpl::SetTiming({20000, 20000});
  Node a("17", "7", WithPuncher(FreeUDPPort()));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.PrepareUDP2("1234", kLoopback, true));
  ASSERT_TRUE(a.connector.ConnectWithUDP("1234", kLoopback, FreeUDPPort()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.connector.Cancel("1234"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(WaitLogCount("Unable to find UDP session of connection #1234", 1));
  a.delegate.Drain();
  EXPECT_EQ(a.delegate.Reports().size(), 1u);
}

}  // namespace
}  // namespace corvane::testing
