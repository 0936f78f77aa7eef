/*
 * Takes two connectors, or one connector and a scripted peer, from UDP hole punching to a finished
 * UDT link on loopback. A session runs in a fixed order: register a connection or channel,
 * PrepareUDP2 to bind a puncher, then ConnectWithUDP with the other side's port. The outcome
 * arrives on other threads, so tests wait for delegate reports or log lines before they check.
 * Connections and channels differ in how a failed punch ends, and cancelling and terminating
 * differ in whether anything is reported.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "peers/natt_tools.h"
#include "peers/udp_hole_puncher_impl.h"
#include "peers/udt_transport.h"
#include "tests/peers/connector_rig.h"

namespace corvane::testing {
namespace {

using boost::asio::ip::address_v4;
// In host byte order, 0x7f000001, the form the connector calls take.
const Session::DeviceConnector::IPv4 kLoopback = address_v4::loopback().to_uint();

// UDT's collector thread lives from the first link to the end of the process.
// Started before the test environment counts its threads, so the end of the
// run waits only for the threads of the links themselves.
[[maybe_unused]] const bool udt_started = (IO::StartUDT(), true);

// A port the kernel just had free on loopback.
unsigned short FreeUDPPort() {
  // The socket serves only to learn a port. It is closed before the return because the puncher has
  // to bind that port itself.
  Net::SOCKET socket = Net::kNoSocket;
  unsigned short port = 0;
  EXPECT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(address_v4::loopback(), socket, port));
  ::close(socket);
  return port;
}

// Punchers on loopback that skip the probe and bind a port the test knows.
Session::DeviceConnector::Options WithPuncher(unsigned short port) {
  auto options = Node::ShortLimits();
  // Every puncher made from these options asks for the same port first, so a test keeps to one
  // session per node. The local address doubles as the external one, since on loopback both sides
  // reach each other directly.
  options.make_puncher = [port](Session::DeviceConnector::IPv4 local) {
    return std::shared_ptr<Net::NATT::UDPHolePuncher>(Net::NATT::UDPHolePuncherImpl::CreateProbed(
        address_v4(local), address_v4(local), port));
  };
  return options;
}

class UDPLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both timings are shared by the whole process. They are set before each test because some
    // tests raise the punch waits to 20 s.
    Net::NATT::UDPHolePuncherImpl::SetTiming({50, 200});
    IO::SetUDTTiming({3000, 30, 100, 3000});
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
  // The first call left a session under this id, and a second one is refused rather than replacing
  // it.
  EXPECT_FALSE(a.connector.PrepareUDP2("1234", kLoopback, true));
  // The ports go crosswise: each side punches towards the port the other one bound.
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
  // Without PrepareUDP2 there is no bound puncher to punch with, so the call fails at once and
  // reports nothing to wait for.
  EXPECT_FALSE(a.connector.ConnectWithUDP("1234", kLoopback, 4000));
}

TEST_F(UDPLinks, CancelDuringAPunchReportsOnceAndReturnsPromptly) {
  Net::NATT::UDPHolePuncherImpl::SetTiming({20000, 20000});
  Node a("17", "7", WithPuncher(FreeUDPPort()));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.PrepareUDP2("1234", kLoopback, true));
  // Nobody listens on this port, so the punch is still running when Cancel comes.
  ASSERT_TRUE(a.connector.ConnectWithUDP("1234", kLoopback, FreeUDPPort()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.connector.Cancel("1234"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The cancelled punch still delivers its outcome, which then finds no session. Waiting for that
  // line before counting makes sure that a wrong second report would be seen.
  ASSERT_TRUE(WaitLogCount("Unable to find UDP session of connection #1234", 1));
  a.delegate.Drain();
  EXPECT_EQ(a.delegate.Reports().size(), 1u);
}

// A UDP peer on loopback that answers every punch block and then stays
// silent: the other side gets a punched socket but no UDT partner.
class PunchOnlyPeer {
 public:
  PunchOnlyPeer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The highest free port of a few: the connector's side is then the
    // UDT Slave and waits for a Master that never comes.
    for (unsigned short port = 65000; port > 64000; --port) {
      // Tries 65000 down to 64001. The port must be higher than the connector's, which holds as
      // long as the kernel's own picks lie below that range.
      address.sin_port = htons(port);
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        port_ = port;
        break;
      }
    }
    // Wakes the thread every 50 ms, so it sees stop_ soon even when nothing arrives.
    timeval wake{0, 50000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    thread_ = std::thread([this] {
      while (!stop_) {
        unsigned char block[64];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(socket_, block, sizeof block, 0,
                                       reinterpret_cast<sockaddr*>(&from), &size);
        // Only 4-byte punch blocks are echoed. UDT's handshake packets are longer and get no
        // reply, so the set-up after the punch finds no partner.
        if (got == 4) {
          ::sendto(socket_, block, 4, 0, reinterpret_cast<sockaddr*>(&from), size);
          ++blocks_;
        }
      }
    });
  }
  ~PunchOnlyPeer() {
    // The flag comes first, or the join would never end, and the socket is closed only after the
    // thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  // Stays 0 if no port in the range could be bound, so callers check it first.
  unsigned short port() const { return port_; }
  int blocks() const { return blocks_; }

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
  // Written by the test's thread and read by the peer's; blocks_ goes the other way. Hence both
  // are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> blocks_{0};
  std::thread thread_;
};

TEST_F(UDPLinks, TerminateEndsARunningPunchWithoutAReport) {
  Net::NATT::UDPHolePuncherImpl::SetTiming({20000, 20000});
  Log().Clear();  // earlier punches logged the same lines
  Node a("17", "7", WithPuncher(FreeUDPPort()));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.PrepareUDP2("1234", kLoopback, true));
  ASSERT_TRUE(a.connector.ConnectWithUDP("1234", kLoopback, FreeUDPPort()));
  // Makes sure that Terminate meets a punch under way and not one still to start.
  ASSERT_TRUE(WaitLog({"Trying UDP with 127.0.0.1"}));
  a.Terminate();
  // Well before the try's own 20 s wait ends.
  ASSERT_TRUE(WaitLog({"Failed to punch UDP hole to 127.0.0.1"}, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitLog({"Unable to find UDP session of connection #1234"}));
  a.delegate.Drain();
  // Unlike Cancel, which reports the failure once, Terminate leaves the delegate without any
  // report.
  EXPECT_TRUE(a.delegate.Reports().empty());
}

TEST_F(UDPLinks, ChannelEndpointsAreReportedAsChannelsAndThePunchedLinkGoesToChat) {
  const unsigned short pa = FreeUDPPort(), pb = FreeUDPPort();
  Node a("17", "7", WithPuncher(pa)), b("42", "2A", WithPuncher(pb));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  ASSERT_TRUE(a.connector.RegisterChannel("77", ChannelCommand("77", "42", "2A")));
  ASSERT_TRUE(b.connector.RegisterChannel("77", ChannelCommand("77", "17", "7")));
  // The last argument is true for a connection and false for a channel, and comes back as the
  // connection flag of the bound endpoint.
  ASSERT_TRUE(a.connector.PrepareUDP2("77", kLoopback, false));
  ASSERT_TRUE(b.connector.PrepareUDP2("77", kLoopback, false));
  for (auto [n, port] : {std::pair{&a, pa}, std::pair{&b, pb}}) {
    // The ports are known here in advance, but the delegate has to learn them too: it is the
    // delegate that hears where a channel was bound.
    ASSERT_TRUE(n->delegate.WaitBound(1));
    const auto bound = n->delegate.BoundEndpoints();
    EXPECT_EQ(bound[0].id, "77");
    EXPECT_EQ(bound[0].address, kLoopback);
    EXPECT_EQ(bound[0].port, port);
    EXPECT_FALSE(bound[0].connection);
  }
  ASSERT_TRUE(a.connector.ConnectWithUDP("77", kLoopback, pb));
  ASSERT_TRUE(b.connector.ConnectWithUDP("77", kLoopback, pa));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  ASSERT_TRUE(b.delegate.WaitReports(1));
  IO::Transport::Ptr links[2];
  int i = 0;
  for (Node* n : {&a, &b}) {
    const auto reports = n->delegate.Reports();
    ASSERT_EQ(reports[0].kind, "chan_ok") << n->node;
    EXPECT_EQ(reports[0].id, "77");
    EXPECT_EQ(reports[0].transport->GetType(), 2);
    Json::Value use;
    use["chid"] = "77";
    use["use"] = "chat";
    // Turns the idle channel into a chat link, which arrives as a second report. It carries the
    // other side's id, so a sees 42 and b sees 17, and it must hold the very transport of the
    // first report.
    ASSERT_TRUE(n->connector.UseChannel(use));
    ASSERT_TRUE(n->delegate.WaitReports(2));
    const auto chat = n->delegate.Reports()[1];
    EXPECT_EQ(chat.kind, "chat");
    EXPECT_EQ(chat.id, n == &a ? "42" : "17");
    EXPECT_EQ(chat.transport, reports[0].transport);
    links[i++] = chat.transport;
  }
  // The chat link carries bytes past the handshake.
  std::promise<std::string> got;
  ASSERT_TRUE(links[1]->RecvExact(5, [&got](const uint8_t* data, size_t size, int code) {
    // An error gives an empty string, so it fails the comparison below instead of leaving the test
    // waiting.
    got.set_value(code == 0 ? std::string(reinterpret_cast<const char*>(data), size) : "");
  }));
  // The receiver is already waiting on b's end, links[1], when a sends on links[0].
  EXPECT_EQ(links[0]->Send("hello", 5), 5);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), "hello");
  for (auto& link : links) link->Shutdown();
}

TEST_F(UDPLinks, AFailedChannelPunchRebindsOnANewPortAndTheNextPunchLinks) {
  const unsigned short pa = FreeUDPPort(), pb = FreeUDPPort();
  Node a("17", "7", WithPuncher(pa)), b("42", "2A", WithPuncher(pb));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  ASSERT_TRUE(a.connector.RegisterChannel("78", ChannelCommand("78", "42", "2A")));
  ASSERT_TRUE(b.connector.RegisterChannel("78", ChannelCommand("78", "17", "7")));
  ASSERT_TRUE(a.connector.PrepareUDP2("78", kLoopback, false));
  ASSERT_TRUE(b.connector.PrepareUDP2("78", kLoopback, false));
  // Nobody answers there: three tries, then a new endpoint instead of a failure.
  ASSERT_TRUE(a.connector.ConnectWithUDP("78", kLoopback, FreeUDPPort()));
  // The first endpoint came from PrepareUDP2, the second from the rebind after the failed punch.
  ASSERT_TRUE(a.delegate.WaitBound(2));
  const auto again = a.delegate.BoundEndpoints()[1];
  EXPECT_EQ(again.id, "78");
  EXPECT_FALSE(again.connection);
  EXPECT_NE(again.port, pa);
  EXPECT_NE(again.port, 0);
  a.delegate.Drain();
  // The failed punch stays inside the connector: the channel is still usable, so only the new
  // endpoint is announced.
  EXPECT_TRUE(a.delegate.Reports().empty());

  ASSERT_TRUE(a.connector.ConnectWithUDP("78", kLoopback, pb));
  // b has to aim at the new port, as a no longer listens on pa.
  ASSERT_TRUE(b.connector.ConnectWithUDP("78", kLoopback, again.port));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  ASSERT_TRUE(b.delegate.WaitReports(1));
  for (Node* n : {&a, &b}) {
    const auto reports = n->delegate.Reports();
    ASSERT_EQ(reports[0].kind, "chan_ok") << n->node;
    reports[0].transport->Shutdown();
  }
}

TEST_F(UDPLinks, NoPuncherMeansNoSessionAndNothingReported) {
  auto options = Node::ShortLimits();
  options.make_puncher = [](Session::DeviceConnector::IPv4) {
    // An empty pointer stands for a puncher that could not be made.
    return std::shared_ptr<Net::NATT::UDPHolePuncher>();
  };
  Node a("17", "7", options);
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterChannel("79", ChannelCommand("79", "42", "2A")));
  EXPECT_FALSE(a.connector.PrepareUDP2("79", kLoopback, false));
  EXPECT_FALSE(a.connector.ConnectWithUDP("79", kLoopback, 4000));
  // No session was left behind to refuse a second preparation with.
  EXPECT_FALSE(a.connector.PrepareUDP2("79", kLoopback, false));
  // Tells the two possible refusals apart: the second call too must fail for want of a puncher,
  // not because the first left a session behind.
  EXPECT_FALSE(Log().Contains("Puncher of channel #79 already exists"));
  a.delegate.Drain();
  EXPECT_TRUE(a.delegate.Reports().empty());
  EXPECT_TRUE(a.delegate.BoundEndpoints().empty());
}

TEST_F(UDPLinks, CancelDuringUDTSetUpReportsOnceAndDropsTheLateOutcome) {
  PunchOnlyPeer peer;
  ASSERT_NE(peer.port(), 0);
  Log().Clear();  // earlier links logged their UDT set-up too
  Node a("17", "7", WithPuncher(FreeUDPPort()));
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterChannel("80", ChannelCommand("80", "42", "2A")));
  ASSERT_TRUE(a.connector.PrepareUDP2("80", kLoopback, false));
  ASSERT_TRUE(a.connector.ConnectWithUDP("80", kLoopback, peer.port()));
  // The punch is over once this line appears, so Cancel hits the UDT set-up and not the punch.
  ASSERT_TRUE(WaitLog({"Establishing UDT Slave connection"}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.connector.Cancel("80"));
  // Not held up by the Slave's wait (3 s here).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  // The set-up ends on its own; its outcome finds no ticket and reports nothing.
  ASSERT_TRUE(WaitLog({"Unable to switch UDP connection with"}));
  a.delegate.Drain();
  const auto reports = a.delegate.Reports();
  // Checked only after the late outcome was logged and the delegate drained, so the single report
  // is the one made by Cancel.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "chan_fail");
  EXPECT_EQ(reports[0].code, 0);
  // Shows that the peer really took part in a punch before the set-up was cancelled.
  EXPECT_GT(peer.blocks(), 0);
}

}  // namespace
}  // namespace corvane::testing
