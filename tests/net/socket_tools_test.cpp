/*
 * Runs the socket helpers against real kernel sockets and the system resolver, then compares what
 * comes back. The option tests set a value through a helper and read it again with getsockopt or
 * fcntl, so the kernel's own state decides the result. Parsing and formatting helpers are checked
 * with fixed inputs, including malformed ones. Log expectations read one shared capture object,
 * which has to be cleared before a test counts or compares entries.
 */
#include "net/socket_tools.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/net/log_capture.h"

namespace corvane::Net::Tools {
namespace {

using testing::LogCapture;

// Starts from -1 so that a failed read cannot look like one of the expected values. The check is
// an EXPECT because gtest's ASSERT macros need a function returning void.
int IntOption(int socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(socket, level, name, &value, &size), 0);
  return value;
}

// Closes the descriptor at scope end, including when an ASSERT leaves the test early. A copy would
// close the same descriptor twice.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() { ::close(fd); }
};

TEST(SplitHostPort, Table) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"192.0.2.1:8080", "192.0.2.1", "8080"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[::1]", "[", ":1]"},          // no "]:" : split at the first colon
      {"5000", "unchanged", "5000"},  // host left as it was
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {"2001:db8::1", "2001", "db8::1"},
  };
  // Both outputs begin with marker texts: "unchanged" shows that a bare port leaves the host
  // alone, and "old" shows that "host:" overwrites the port with an empty text.
  for (const auto& c : cases) {
    std::string host = "unchanged", port = "old";
    EXPECT_TRUE(SplitHostPort(c.text, host, port));
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(GetAddrInfoPtr, FamilyFollowsTheHostText) {
  auto v4 = GetAddrInfoPtr("localhost", "5000");
  ASSERT_TRUE(v4);
  // A lookup can return several entries, so the whole list is walked: one IPv6 entry for
  // "localhost" would fail the test.
  for (auto* entry = v4.get(); entry; entry = entry->ai_next) EXPECT_EQ(entry->ai_family, AF_INET);
  auto v6 = GetAddrInfoPtr("::1", "5000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ai_family, AF_INET6);
  EXPECT_EQ(v6->ai_socktype, SOCK_STREAM);

  LogCapture::Get().Clear();
  // A service name that does not exist fails without any network traffic.
  EXPECT_FALSE(GetAddrInfoPtr("127.0.0.1", "no-such-service-here"));
  EXPECT_EQ(LogCapture::Get().Count("getaddrinfo(127.0.0.1, no-such-service-here) failed"), 1);
}

TEST(MACFromBytes, Table) {
  const unsigned char six[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const unsigned char two[] = {0x0A, 0x0B};
  // Length 0 yields the all-zero text although the array holds other bytes, so the length decides
  // and not the pointer.
  EXPECT_EQ(MACFromBytes(six, 0), "00-00-00-00-00-00");
  EXPECT_EQ(MACFromBytes(two, 2), "0a-0b");
  EXPECT_EQ(MACFromBytes(six, 6), "00-1a-2b-3c-4d-5e");
}

TEST(SocketOptions, CommonTcpOptionsReadBack) {
  Socket s;
  PrepareTcpSocket(s.fd);
  EXPECT_EQ(IntOption(s.fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(s.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(s.fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(IntOption(s.fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(IntOption(s.fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(IntOption(s.fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
}

TEST(SocketOptions, KeepAliveEdgeCases) {
  LogCapture::Get().Clear();
  // The refusal shows in the return value alone: the log must stay empty.
  EXPECT_FALSE(SetSocketKeepAlive(kNoSocket, 10000, 1000));
  EXPECT_EQ(LogCapture::Get().All(), "");

  // Descriptor 0 is a socket like any other.
  Socket s;
  // Keeps a duplicate of descriptor 0 so it can be put back once the socket has stood in its
  // place.
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(s.fd, 0), 0);
  EXPECT_TRUE(SetSocketKeepAlive(0, 10000, 1000));
  EXPECT_EQ(IntOption(0, SOL_SOCKET, SO_KEEPALIVE), 1);
  ::dup2(saved, 0);
  ::close(saved);

  // Below one second both values become 0, which the kernel refuses: logged,
  // yet keep-alive is on.
  Socket t;
  // The result is true although both timing options fail, so it is no proof that the timings were
  // applied.
  EXPECT_TRUE(SetSocketKeepAlive(t.fd, 999, 999));
  EXPECT_TRUE(LogCapture::Get().Contains("setsockopt(IPPROTO_TCP, TCP_KEEPIDLE): -1"));
  EXPECT_TRUE(LogCapture::Get().Contains("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): -1"));
  EXPECT_EQ(IntOption(t.fd, SOL_SOCKET, SO_KEEPALIVE), 1);

  EXPECT_FALSE(SetSocketUserTimeout(-1, 10000));
}

TEST(SocketOptions, TimeoutsAndBlocking) {
  Socket s;
  // 1500 ms has both a whole and a fractional part: 1 second and 500000 microseconds.
  ASSERT_TRUE(SetSocketTimeouts(s.fd, 1500));
  for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval value{};
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, name, &value, &size), 0);
    EXPECT_EQ(value.tv_sec, 1);
    EXPECT_EQ(value.tv_usec, 500000);
  }
  EXPECT_TRUE(SetSocketBlocking(s.fd, false));
  EXPECT_TRUE(::fcntl(s.fd, F_GETFL) & O_NONBLOCK);
  // Runs after the flag was set, so it proves that the bit is really cleared.
  EXPECT_TRUE(SetSocketBlocking(s.fd, true));
  EXPECT_FALSE(::fcntl(s.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(SetSocketTimeouts(-1, 10));
}

TEST(SockAddrToString, NumericForms) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string host, service;
  ASSERT_TRUE(SockAddrToString(reinterpret_cast<sockaddr*>(&v4), sizeof v4, host, service));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(service, "5000");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  v6.sin6_addr = in6addr_loopback;
  // Reuses the two strings, which leaves "::1" and "443" in them for the failing call below to
  // clear.
  ASSERT_TRUE(SockAddrToString(reinterpret_cast<sockaddr*>(&v6), sizeof v6, host, service));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(service, "443");

  // A length too short for the family fails and clears both texts.
  EXPECT_FALSE(SockAddrToString(reinterpret_cast<sockaddr*>(&v6), 4, host, service));
  EXPECT_EQ(host, "");
  EXPECT_EQ(service, "");
}

}  // namespace
}  // namespace corvane::Net::Tools
