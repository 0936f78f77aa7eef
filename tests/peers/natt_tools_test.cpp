#include "peers/natt_tools.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/net/log_capture.h"

namespace corvane::Net::NATT::Tools {
namespace {

using corvane::testing::LogCapture;

const address_v4 kLoopback = address_v4::loopback();

unsigned short BoundPort(SOCKET socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

TEST(ProbeWire, RequestAndReplyBytes) {
  EXPECT_EQ(ProbeRequest(40123), (ProbeBytes{0x08, 0xE1, 0xBB, 0x9C, 0, 0, 0, 0}));
  EXPECT_EQ(ProbeRequest(1), (ProbeBytes{0x08, 0xE1, 0x01, 0x00, 0, 0, 0, 0}));

  address_v4 external;
  unsigned short port = 0;
  ParseProbeReply({0x55, 0xAA, 0xBB, 0x9C, 0x0A, 0x14, 0x00, 0x0B}, external, port);
  EXPECT_EQ(external.to_string(), "10.20.0.11");
  EXPECT_EQ(port, 40123);
}

TEST(CreateBoundUDPSocket, RandomPortIsInRangeAndReported) {
  for (int round = 0; round < 20; ++round) {
    SOCKET socket = kNoSocket;
    unsigned short port = 0;
    ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, socket, port));
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(BoundPort(socket), port);
    ::close(socket);
  }
}

TEST(CreateBoundUDPSocket, FixedPortInUseGivesAnotherReportedPort) {
  SOCKET first = kNoSocket;
  unsigned short taken = 0;
  ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, first, taken));

  SOCKET second = kNoSocket;
  unsigned short port = taken;
  ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, second, port));
  EXPECT_NE(port, taken);
  EXPECT_EQ(BoundPort(second), port);

  // A free fixed port is kept.
  ::close(first);
  SOCKET third = kNoSocket;
  port = taken;
  ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, third, port));
  EXPECT_EQ(port, taken);
  ::close(second);
  ::close(third);
}

TEST(CreateBoundUDPSocket, AddressNotLocalFailsCleanly) {
  LogCapture::Get().Clear();
  SOCKET socket = 12345;
  unsigned short port = 40000;
  EXPECT_FALSE(CreateBoundUDPSocket(address_v4::from_string("192.0.2.77"), socket, port));
  EXPECT_EQ(socket, kNoSocket);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(LogCapture::Get().Count("Failed to bind socket: " + std::to_string(EADDRNOTAVAIL)),
            1);
}

TEST(PollEIPD, NoReplyLeavesEmptyVerdict) {
  // A local address that cannot be bound: nothing is sent, the verdict is empty.
  address_v4 external = address_v4::from_string("1.2.3.4");
  bool preserved = true;
  EXPECT_FALSE(PollEIPD(address_v4::from_string("192.0.2.77"), external, preserved));
  EXPECT_EQ(external, address_v4::any());
  EXPECT_FALSE(preserved);
}

}  // namespace
}  // namespace corvane::Net::NATT::Tools
