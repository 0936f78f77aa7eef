/*
 * Runs SSDP searches against scripted devices on the loopback of a network namespace, and checks
 * the request and header text helpers without any network. A search test binds one or more Device
 * objects, each with a thread waiting for one datagram, then calls ResolveService at their port.
 * It judges the result by the filled Service, the time the call took and the log lines caught by a
 * writer shared by the tests. The devices have to exist before the search starts, as the request
 * goes out to sockets already bound.
 */
#include "peers/ssdp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "peers/ssdp_text.h"
#include "tests/peers/netns.h"
#include "tests/support/capture_writer.h"

namespace corvane::Net::SSDP {
namespace {

using corvane::testing::Netns;
using corvane::testing::NetnsEnter;
using Clock = std::chrono::steady_clock;

// The writer is created and registered on the first call and never deleted, so the pointer handed
// to the logger stays valid until the process ends. Its lines pile up across tests, hence the
// Clear calls before a check.
corvane::testing::CaptureWriter& Log() {
  static auto* writer = [] {
    auto* w = new corvane::testing::CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(Core::Logging::kVerbose, 0);
    return w;
  }();
  return *writer;
}

// Address and port are taken in host byte order. Port 0 lets the kernel choose, and PortOf then
// tells which one it took.
int UdpSocket(uint32_t address, uint16_t port, bool reuse = false) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // This has to come before bind. It lets two devices share one port, so that one multicast
  // datagram reaches both.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// A device on loopback that answers one search with scripted datagrams; a
// reply marked foreign goes out from another address of the loopback.
class Device {
 public:
  struct Reply {
    // May be empty: an empty datagram is then sent, which UDP allows.
    std::string bytes;
    bool foreign = false;
  };
  Device(uint32_t address, std::vector<Reply> replies, uint16_t port = 0, uint32_t group = 0,
         int delay_ms = 0)
      : fd_(UdpSocket(group ? INADDR_ANY : address, port, group != 0)),
        foreign_(UdpSocket(0x7f000002, 0)) {
    if (group) {
      // The interface stays zero, so the kernel picks it by its route to the group, which SetUp
      // points at lo.
      ip_mreq membership{};
      membership.imr_multiaddr.s_addr = htonl(group);
      ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }
    // Read before the thread starts, so Port needs no lock.
    port_ = PortOf(fd_);
    // The replies are copied into the thread because the parameter is gone once the constructor
    // returns.
    thread_ = std::thread([this, replies, delay_ms] {
      char buffer[2048];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      // Ends the thread after 5 s if no search comes, so the join in the destructor cannot hang.
      timeval wait{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) return;
      {
        // The search's return follows this only through the datagrams, which
        // the thread sanitizer cannot see.
        std::lock_guard<std::mutex> lock(request_mutex_);
        request_.assign(buffer, static_cast<size_t>(got));
      }
      // The delay counts from the arrival of the search, which lets a test fix the order in which
      // two devices answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      for (const auto& r : replies)
        ::sendto(r.foreign ? foreign_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), size);
    });
  }
  ~Device() {
    // The thread uses both sockets, so it has to end before they are closed.
    thread_.join();
    ::close(fd_);
    ::close(foreign_);
  }
  uint16_t Port() const { return port_; }
  // Complete once the search has returned.
  std::string Request() const {
    std::lock_guard<std::mutex> lock(request_mutex_);
    return request_;
  }

 private:
  int fd_;
  int foreign_;
  uint16_t port_ = 0;
  mutable std::mutex request_mutex_;
  std::string request_;
  std::thread thread_;
};

// The ST line is fixed to IGD whatever was searched for, so a test can tell a value read from the
// answer from one copied out of the request.
std::string Answer(const std::string& usn, const std::string& location = "http://10.0.0.1:5000/d") {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + std::string(Types::IGD) +
         "\r\nUSN: " + usn + "\r\nLOCATION: " + location + "\r\nSERVER: box/1.0\r\n\r\n";
}

class SsdpSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    ASSERT_TRUE(inside_.Ok());
    ASSERT_TRUE(ns_.Ip({"link", "set", "lo", "multicast", "on"}));
    ASSERT_TRUE(ns_.Ip({"addr", "add", "127.0.0.2/8", "dev", "lo"}));
    ASSERT_TRUE(ns_.Ip({"route", "add", "239.0.0.0/8", "dev", "lo"}));
  }
  // Declared before inside_, so the namespace exists when it is entered and is left before it is
  // destroyed.
  Netns ns_{"ssdp"};
  NetnsEnter inside_{ns_};
};

TEST(SsdpText, RequestIsExactlyTheFiveLinesAndAnEmptyOne) {
  EXPECT_EQ(FormatRequest(Types::ROOT, 1),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: upnp:rootdevice\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n");
}

// Names match as a whole and in either case, the first match wins, and a lone CR or LF ends a
// line. Spaces before the value are dropped, those after it are kept.
TEST(SsdpText, HeaderValues) {
  struct Case {
    std::string text;
    std::string name;
    std::string value;
  } cases[] = {
      {"LOCATION:http://10.0.0.1:5000/rootDesc.xml\r\n", "location",
       "http://10.0.0.1:5000/rootDesc.xml"},
      {"usn:   uuid:1  \r\n", "usn", "uuid:1  "},
      {"Usn: a\nUSN: b\n", "usn", "a"},
      {"ST: x\r\n", "st", "x"},
      {"STATUS: busy\r\nST: y\r\n", "st", "y"},
      {"ST: cut", "st", ""},  // no line end: not examined
      {"ST x\r\n", "st", ""},
      {":ST: x\r\n", "st", ""},
      {"\r\n\r\nSERVER: s\r", "server", "s"},
      {"", "st", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeaderValue(c.text.data(), c.text.size(), c.name), c.value) << c.text;
}

TEST_F(SsdpSearch, UnicastAnswerInUpperCaseEndsTheSearchEarly) {
  Device device(0x7f000001, {{"", false}, {Answer("uuid:gw::igd"), false}});
  Service service;
  const auto start = Clock::now();
  ASSERT_TRUE(ResolveService(Types::ROOT, "127.0.0.1", device.Port(), service, 3));
  // The search may wait 3 s, so a return within 2 s shows that the answer ended it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(service.usn, "uuid:gw::igd");
  EXPECT_EQ(service.st, Types::IGD);
  EXPECT_EQ(service.location, "http://10.0.0.1:5000/d");
  EXPECT_EQ(service.server, "box/1.0");
  EXPECT_EQ(service.address, "127.0.0.1");
  EXPECT_TRUE(Log().Contains("Got last packet"));
  EXPECT_TRUE(Log().Contains("Waiting for another answer"));  // the empty datagram
  EXPECT_EQ(device.Request(), FormatRequest(Types::ROOT, 3));
}

TEST_F(SsdpSearch, SilenceOrUnusableAnswersGiveFalseAfterTheWait) {
  struct Case {
    const char* name;
    std::vector<Device::Reply> replies;
  } cases[] = {
      {"silent", {}},
      {"no usn", {{"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://127.0.0.1/\r\n\r\n", false}}},
      {"another sender", {{Answer("uuid:foreign"), true}}},
  };
  for (const auto& c : cases) {
    Log().Clear();
    Device device(0x7f000001, c.replies);
    Service service;
    const auto start = Clock::now();
    EXPECT_FALSE(ResolveService(Types::IGD, "127.0.0.1", device.Port(), service, 1)) << c.name;
    // 50 ms short of the full second, to leave room for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950)) << c.name;
    EXPECT_TRUE(Log().Contains("Timed out while waiting for answer")) << c.name;
    EXPECT_TRUE(service.usn.empty()) << c.name;
  }
}

TEST_F(SsdpSearch, TheTargetsAnswerIsTakenAfterAForeignOne) {
  Device device(0x7f000001, {{Answer("uuid:foreign"), true}, {Answer("uuid:gw"), false}});
  Service service;
  ASSERT_TRUE(ResolveService(Types::IGD, "127.0.0.1", device.Port(), service, 2));
  EXPECT_EQ(service.usn, "uuid:gw");
}

TEST_F(SsdpSearch, LongAnswersAreReadAsTheirFirst1500Bytes) {
  // The ST line ends inside the first 1500 bytes, the SERVER line after them.
  std::string head = "HTTP/1.1 200 OK\r\nUSN: uuid:long\r\nX-PAD: ";
  // Padding brings the text to 1400 bytes and the line end to 1402.
  std::string answer = head + std::string(1400 - head.size(), 'p') + "\r\n";
  // The 6 bytes are "ST: " and the line end, so the value gets 1500 - 1402 - 6 = 92 characters and
  // the line stops exactly at byte 1500.
  answer += "ST: " + std::string(1500 - answer.size() - 6, 's') + "\r\n";
  ASSERT_EQ(answer.size(), 1500u);
  answer += "SERVER: beyond\r\n\r\n";
  Device device(0x7f000001, {{answer, false}});
  Service service;
  ASSERT_TRUE(ResolveService(Types::IGD, "127.0.0.1", device.Port(), service, 2));
  EXPECT_EQ(service.usn, "uuid:long");
  EXPECT_EQ(service.st.size(), 1500u - 1400u - 2u - 6u);
  EXPECT_TRUE(service.server.empty());
}

TEST_F(SsdpSearch, MulticastSearchHearsEveryDeviceAndKeepsTheLast) {
  const uint32_t group = 0xeffffffa;  // 239.255.255.250
  Device first(0, {{Answer("uuid:first"), false}}, 0, group);
  // Joins on the first device's port and answers 300 ms later, so its answer is the last one.
  // Unlike a unicast search, this one runs its full 2 s.
  Device second(0, {{Answer("uuid:second"), false}}, first.Port(), group, 300);
  Service service;
  const auto start = Clock::now();
  ASSERT_TRUE(ResolveService(Types::IGD, "239.255.255.250", first.Port(), service, 2));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(service.usn, "uuid:second");
  EXPECT_FALSE(Log().Contains("Got last packet"));
}

// Each target fails at another step: ff02::c when joining the group, ::1 when sending. For the
// host name only the result is checked.
TEST_F(SsdpSearch, BadTargetsFailWithTheirErrorLines) {
  Service service;
  EXPECT_FALSE(ResolveService(Types::IGD, "ff02::c", 1900, service, 1));
  EXPECT_TRUE(Log().Contains("Failed to set join_group option on M-SEARCH socket"));
  EXPECT_FALSE(ResolveService(Types::IGD, "::1", 1900, service, 1));
  EXPECT_TRUE(Log().Contains("Failed to send M-SEARCH to ::1"));
  EXPECT_FALSE(ResolveService(Types::IGD, "gateway.example", 1900, service, 1));
}

}  // namespace
}  // namespace corvane::Net::SSDP
