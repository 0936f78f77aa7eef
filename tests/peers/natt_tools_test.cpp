#include "peers/natt_tools.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peers/punch_datagram.h"
#include "tests/net/log_capture.h"

namespace corvane::Net::NATT::Tools {
namespace {

using corvane::Net::NATT::IsPeerDatagram;
using corvane::testing::LogCapture;

const address_v4 kLoopback = address_v4::loopback();

unsigned short BoundPort(SOCKET socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

TEST(ProbeWire, RequestAndReplyBytes) {
  // The port goes out low byte first: 40123 is 0x9CBB, sent as BB 9C.
  EXPECT_EQ(ProbeRequest(40123), (ProbeBytes{0x08, 0xE1, 0xBB, 0x9C, 0, 0, 0, 0}));
  EXPECT_EQ(ProbeRequest(1), (ProbeBytes{0x08, 0xE1, 0x01, 0x00, 0, 0, 0, 0}));

  address_v4 external;
  unsigned short port = 0;
  // The reply carries the port low byte first as well, but the address in network order: 0A 14 00
  // 0B is 10.20.0.11.
  ParseProbeReply({0x55, 0xAA, 0xBB, 0x9C, 0x0A, 0x14, 0x00, 0x0B}, external, port);
  EXPECT_EQ(external.to_string(), "10.20.0.11");
  EXPECT_EQ(port, 40123);
}

TEST(ProbeWire, OnlyAnEightByteDatagramIsAReply) {
  // Nine bytes, so that the oversized case still reads inside the array.
  const unsigned char golden[9] = {0x55, 0xAA, 0xBB, 0x9C, 0x0A, 0x14, 0x00, 0x0B, 0x00};
  for (size_t size : {0, 1, 7, 9}) {
    address_v4 external = kLoopback;
    unsigned short port = 7;
    EXPECT_FALSE(ReadProbeReply(golden, size, external, port)) << size;
  }
  address_v4 external;
  unsigned short port = 0;
  ASSERT_TRUE(ReadProbeReply(golden, 8, external, port));
  EXPECT_EQ(external.to_string(), "10.20.0.11");
  EXPECT_EQ(port, 40123);
  EXPECT_FALSE(ReadProbeReply(nullptr, 8, external, port));
}

TEST(PunchDatagram, OnlyThePeersExactEndpointCounts) {
  // The family is a parameter so that one row can differ from the peer in nothing else.
  const auto endpoint = [](const char* address, unsigned short port, sa_family_t family) {
    sockaddr_in made{};
    made.sin_family = family;
    made.sin_port = htons(port);
    made.sin_addr.s_addr = htonl(address_v4::from_string(address).to_uint());
    return made;
  };
  const sockaddr_in peer = endpoint("203.0.113.2", 40000, AF_INET);
  const auto* peer_address = reinterpret_cast<const sockaddr*>(&peer);
  struct Case {
    const char* what;
    sockaddr_in from;
    size_t from_size;
    // As returned by a receive call: 0 is an empty datagram and -1 an error, and neither counts.
    // From the right endpoint a single byte is enough.
    long received;
    bool expected;
  } cases[] = {
      {"the peer", endpoint("203.0.113.2", 40000, AF_INET), sizeof(sockaddr_in), 4, true},
      {"any length from the peer", endpoint("203.0.113.2", 40000, AF_INET),
       sizeof(sockaddr_in), 1, true},
      {"empty datagram", endpoint("203.0.113.2", 40000, AF_INET), sizeof(sockaddr_in), 0, false},
      {"receive error", endpoint("203.0.113.2", 40000, AF_INET), sizeof(sockaddr_in), -1, false},
      {"right address, wrong port", endpoint("203.0.113.2", 40001, AF_INET),
       sizeof(sockaddr_in), 4, false},
      {"wrong address, right port", endpoint("203.0.113.3", 40000, AF_INET),
       sizeof(sockaddr_in), 4, false},
      {"another family", endpoint("203.0.113.2", 40000, AF_INET6), sizeof(sockaddr_in), 4, false},
      {"short source address", endpoint("203.0.113.2", 40000, AF_INET), 8, 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPeerDatagram(&c.from, c.from_size, peer_address, sizeof peer, c.received),
              c.expected)
        << c.what;
}

TEST(CreateBoundUDPSocket, RandomPortIsInRangeAndReported) {
  // The port is random, so one round in range would prove little.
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
  // `port` goes in as the wanted port and comes back as the bound one. `first` is still open, so
  // the wanted one is taken.
  unsigned short port = taken;
  ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, second, port));
  EXPECT_NE(port, taken);
  EXPECT_EQ(BoundPort(second), port);

  // A free fixed port is kept.
  ::close(first);
  // With `first` closed the port is free at once, as UDP has no waiting state after a close.
  SOCKET third = kNoSocket;
  port = taken;
  ASSERT_TRUE(CreateBoundUDPSocket(kLoopback, third, port));
  EXPECT_EQ(port, taken);
  ::close(second);
  ::close(third);
}

TEST(CreateBoundUDPSocket, AddressNotLocalFailsCleanly) {
  // Drops lines logged by earlier tests, so the count below covers this call alone. It must be
  // exactly 1.
  LogCapture::Get().Clear();
  // Neither this value nor port 40000 may survive the failure: the caller gets kNoSocket and 0.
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
  // Both outputs start as the opposite of the empty verdict, so the checks pass only if PollEIPD
  // writes them even when it fails.
  bool preserved = true;
  EXPECT_FALSE(PollEIPD(address_v4::from_string("192.0.2.77"), external, preserved));
  EXPECT_EQ(external, address_v4::any());
  EXPECT_FALSE(preserved);
}

}  // namespace
}  // namespace corvane::Net::NATT::Tools
