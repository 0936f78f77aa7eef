#include "peers/udt_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "peers/natt_tools.h"
#include "peers/udt_socket.h"
#include "tests/net/log_capture.h"
#include "tests/peers/netns.h"

namespace corvane::IO {
namespace {

using boost::asio::ip::address_v4;
using corvane::testing::LogCapture;

struct Endpoint {
  Net::SOCKET udp = Net::kNoSocket;
  address_v4 address;
  unsigned short port = 0;
  explicit Endpoint(const std::string& host) : address(address_v4::from_string(host)) {
    EXPECT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(address, udp, port));
  }
};

std::pair<Transport::Ptr, Transport::Ptr> Link(Endpoint& a, Endpoint& b) {
  auto far = std::async(std::launch::async, [&] {
    return CreateUDTTransport(b.udp, b.address, b.port, a.address, a.port);
  });
  auto near = CreateUDTTransport(a.udp, a.address, a.port, b.address, b.port);
  return {near, far.get()};
}

// What `transport` receives next, `size` bytes.
std::future<std::vector<uint8_t>> Receive(const Transport::Ptr& transport, size_t size) {
  auto got = std::make_shared<std::promise<std::vector<uint8_t>>>();
  transport->RecvExact(size, [got](const uint8_t* data, size_t count, int error) {
    EXPECT_EQ(error, 0);
    got->set_value(std::vector<uint8_t>(data, data + count));
  });
  return got->get_future();
}

// Links that must come up get waits a loaded machine cannot outlast; the
// tests of giving up shorten them to what they time.
constexpr UDTTiming kGenerous{20000, 100, 100, 20000};
constexpr UDTTiming kShort{3000, 30, 100, 5000};

class UDTLink : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUDTTiming(kGenerous);
    LogCapture::Get().Clear();
  }
};

TEST_F(UDTLink, RolesFollowTheGreaterEndpoint) {
  // Equal addresses: the greater port is the Master.
  Endpoint a("127.0.0.1"), b("127.0.0.1");
  auto [near, far] = Link(a, b);
  ASSERT_TRUE(near && far) << LogCapture::Get().All();
  EXPECT_EQ(LogCapture::Get().Count("UDT-specific Master handshake complete"), 1);
  EXPECT_EQ(LogCapture::Get().Count("UDT-specific Slave handshake complete"), 1);
  const std::string master_line =
      "Establishing UDT Master connection: 127.0.0.1:" +
      std::to_string(std::max(a.port, b.port));
  EXPECT_EQ(LogCapture::Get().Count(master_line), 1);
  EXPECT_EQ(near->GetType(), 2);
  EXPECT_EQ(near->GetDescription(), "127.0.0.1:" + std::to_string(b.port));
  near->Shutdown();
  far->Shutdown();

  // Greater address wins even with the smaller port.
  LogCapture::Get().Clear();
  Endpoint c("127.0.0.2"), d("127.0.0.3");
  auto [low, high] = Link(c, d);
  ASSERT_TRUE(low && high) << LogCapture::Get().All();
  EXPECT_EQ(LogCapture::Get().Count("Establishing UDT Master connection: 127.0.0.3:"), 1);
  low->Shutdown();
  high->Shutdown();
}

TEST_F(UDTLink, EqualEndpointsFailAtOnce) {
  Endpoint a("127.0.0.1");
  EXPECT_FALSE(CreateUDTTransport(a.udp, a.address, a.port, a.address, a.port));
  // The UDP socket was taken over and closed: its port is free again.
  Net::SOCKET again = Net::kNoSocket;
  unsigned short port = a.port;
  ASSERT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(a.address, again, port));
  EXPECT_EQ(port, a.port);
  ::close(again);
}

TEST_F(UDTLink, SlaveGivesUpWhenNoMasterComes) {
  SetUDTTiming(kShort);
  Endpoint a("127.0.0.1");
  // Make `a` the Slave: the peer endpoint is the greater one.
  const unsigned short peer_port = 65000;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(CreateUDTTransport(a.udp, a.address, 1, a.address, peer_port));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(LogCapture::Get().Count("UDT::accept() failed"), 1);
}

TEST_F(UDTLink, MasterTimingOutRetriesOnceWithoutErrorLines) {
  SetUDTTiming(kShort);
  Endpoint a("127.0.0.3"), nobody("127.0.0.1");
  // Nobody runs UDT behind `nobody`: both connects time out.
  EXPECT_FALSE(CreateUDTTransport(a.udp, a.address, a.port, nobody.address, nobody.port));
  EXPECT_EQ(LogCapture::Get().Count("Performing UDT's connect: 127.0.0.1:"), 2);
  EXPECT_EQ(LogCapture::Get().Count("UDT::connect("), 0);
  ::close(nobody.udp);
}

TEST_F(UDTLink, BytesCrossExactlyBothWays) {
  // One start block from the Master: surplus blocks would precede the data.
  SetUDTTiming({kGenerous.accept_ms, 1, 10000, 10000});
  Endpoint a("127.0.0.1"), b("127.0.0.1");
  auto [near, far] = Link(a, b);
  ASSERT_TRUE(near && far) << LogCapture::Get().All();
  // The punched sockets, UDT's now, queue a whole flow window, far past the
  // system's default ceiling (the kernel reports twice what was set); as
  // root, the ceiling does not bound them.
  for (const Net::SOCKET udp : {a.udp, b.udp}) {
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    if (::geteuid() == 0) {
      EXPECT_GE(size, 64 << 20);
    }
  }
  std::mt19937 random(7);
  std::vector<uint8_t> one(3 << 20), two(1 << 20);
  for (auto& byte : one) byte = static_cast<uint8_t>(random());
  for (auto& byte : two) byte = static_cast<uint8_t>(random());
  // The Slave answers the start twice; its second block leads its stream.
  const Transport::Ptr& master = a.port > b.port ? near : far;
  EXPECT_TRUE(Receive(master, 8).get() == std::vector<uint8_t>(8, 0));
  auto at_far = Receive(far, one.size());
  auto at_near = Receive(near, two.size());
  ASSERT_EQ(near->Send(one.data(), one.size()), static_cast<int>(one.size()));
  ASSERT_EQ(far->Send(two.data(), two.size()), static_cast<int>(two.size()));
  EXPECT_TRUE(at_far.get() == one);
  EXPECT_TRUE(at_near.get() == two);
  near->Shutdown();
  far->Shutdown();
}

// The Slave's first answer lost on the way, in a namespace of the test's own
// whose loopback drops it: the start still completes, and nothing after it is
// lost or out of order.
TEST_F(UDTLink, ALostAnswerOfTheSlaveStillCompletesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  corvane::testing::Netns netns("udt");
  std::optional<Endpoint> slave, master;
  {
    corvane::testing::NetnsEnter inside(netns);
    ASSERT_TRUE(inside.Ok());
    slave.emplace("127.0.0.2");
    master.emplace("127.0.0.3");
  }
  // A UDT data packet carrying 8 bytes is 32 bytes of UDP: the Slave sends
  // no other before its answers.
  for (const std::string command :
       {"add table inet cvudt", "add chain inet cvudt out { type filter hook output priority 0 ; }",
        "add rule inet cvudt out ip saddr 127.0.0.2 ip daddr 127.0.0.3 udp length 32 "
        "numgen inc mod 1000000 == 0 counter drop"})
    ASSERT_EQ(netns.Exec({"/usr/sbin/nft", command}), 0) << command;
  auto [low, high] = Link(*slave, *master);
  ASSERT_TRUE(low && high) << LogCapture::Get().All();
  std::string listing;
  netns.Exec({"/usr/sbin/nft", "list chain inet cvudt out"}, &listing);
  EXPECT_NE(listing.find("counter packets 1 "), std::string::npos) << listing;
  EXPECT_TRUE(Receive(high, 8).get() == std::vector<uint8_t>(8, 0));
  auto at_master = Receive(high, 5);
  ASSERT_EQ(low->Send("hello", 5), 5);
  EXPECT_TRUE(at_master.get() == std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  low->Shutdown();
  high->Shutdown();
}

TEST(UDTSocket, ZeroLengthReadAndClosedSocket) {
  auto socket = Net::UDTSocket::Create("x", -1);
  EXPECT_FALSE(socket->IsOpen());
  int error = 0;
  char buffer[4];
  EXPECT_EQ(socket->Read(buffer, 0, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(socket->GetType(), 2);
  socket->Close();
  EXPECT_LT(socket->Write("a", 1, &error), 0);
  EXPECT_NE(error, 0);
}

}  // namespace
}  // namespace corvane::IO
