/*
 * Drives UDPHolePuncherImpl over real loopback sockets, with plain Peer sockets playing the far
 * end, strangers and decoys. The fixture binds a puncher whose addresses are given rather than
 * probed. Tests then launch it at a peer, mostly through Punch, and look at the socket and name
 * passed to the completion, the datagrams the peers received and the log. A socket handed over
 * belongs to the test, which closes it; after a failure the tests check that the port is free
 * again.
 */
#include "peers/udp_hole_puncher_impl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "core/settings_global.h"
#include "tests/net/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace corvane::Net::NATT {
namespace {

using boost::asio::ip::address_v4;
using corvane::testing::LogCapture;

const address_v4 kLocal = address_v4::loopback();
// No interface needs this address: CreateProbed takes it as already found, and Bind hands it back
// unchanged.
const address_v4 kExternal = address_v4::from_string("10.20.0.11");

// A UDP socket on loopback that plays the peer (or a decoy).
struct Peer {
  // With want 0 the kernel picks the port. A wanted port that is still in use fails the
  // expectation, which is how tests prove that the puncher closed its socket.
  explicit Peer(const std::string& host = "127.0.0.1", unsigned short want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(want);
    address.sin_addr.s_addr = htonl(address_v4::from_string(host).to_uint());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Peer() { ::close(fd); }
  // Sends from the peer's own bound port, so the puncher sees the address and port it was launched
  // at.
  void SendTo(unsigned short to) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char block[4] = {};
    ::sendto(fd, block, sizeof block, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // One datagram's size, -1 on time-out.
  ssize_t Receive() const {
    // Larger than the 4 bytes of a punch block, so a longer datagram would show up as another
    // size.
    unsigned char buffer[16];
    return ::recv(fd, buffer, sizeof buffer, 0);
  }
  std::string Port() const { return std::to_string(port); }
  int fd;
  unsigned short port = 0;
};

struct Result {
  std::promise<std::pair<SOCKET, std::string>> promise;
  int calls = 0;
  UDPHolePuncher::Completion Completion() {
    return [this](SOCKET socket, std::string name) {
      // Setting a promise twice throws, so a second report is only counted and then fails the
      // check on calls.
      if (++calls == 1) promise.set_value({socket, name});
    };
  }
};

class Puncher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static state that outlives a test, so it is set anew each time; the shutdown test raises it
    // to 20 s.
    UDPHolePuncherImpl::SetTiming({50, 200});
    LogCapture::Get().Clear();
    puncher = UDPHolePuncherImpl::CreateProbed(kLocal, kExternal, 0);
    address_v4 external;
    ASSERT_TRUE(puncher->Bind(external, port));
    EXPECT_EQ(external, kExternal);
    EXPECT_NE(port, 0);
  }
  // Good for one call per test, as a promise gives out its future only once. Calls is read after
  // Wait, so that a second report made before the worker ends is counted too.
  std::pair<SOCKET, std::string> Punch(const std::string& host, const std::string& to) {
    puncher->Launch(host, to, result.Completion());
    auto got = result.promise.get_future().get();
    puncher->Wait();
    EXPECT_EQ(result.calls, 1);
    return got;
  }

  corvane::testing::TempRoot root;
  std::shared_ptr<UDPHolePuncherImpl> puncher;
  unsigned short port = 0;
  Result result;
};

TEST_F(Puncher, DatagramQueuedEarlierWinsTheFirstTryAndIsEchoed) {
  Peer peer;
  // Bind has already opened the socket, so this datagram waits in its buffer until the first try
  // reads it.
  peer.SendTo(port);
  auto [socket, name] = Punch("127.0.0.1", peer.Port());
  ASSERT_NE(socket, kNoSocket);
  EXPECT_EQ(name, "[127.0.0.1]:" + peer.Port());
  EXPECT_EQ(LogCapture::Get().Count("UDP hole punched with 127.0.0.1:" + peer.Port() +
                                    " at 1 retry"), 1);
  // The punch block, then the echo.
  EXPECT_EQ(peer.Receive(), 4);
  EXPECT_EQ(peer.Receive(), 4);
  // The socket is the receiver's now and still reaches the peer.
  EXPECT_EQ(::send(socket, "x", 1, 0), -1);  // not connected: sendto only
  peer.SendTo(port);
  unsigned char buffer[4];
  ASSERT_TRUE(corvane::testing::BoundReads(socket));
  EXPECT_EQ(::recv(socket, buffer, sizeof buffer, 0), 4);
  ::close(socket);
}

TEST_F(Puncher, WrongPortFailsATryAndTheThirdTryStillHandsOver) {
  Peer peer;
  Peer stranger;  // same address, another port
  stranger.SendTo(port);
  // The peer answers only the third punch block.
  std::thread script([&] {
    // Three blocks mean three tries. If one fails to come within 5 s the thread returns without
    // answering, so the join still ends.
    for (int seen = 0; seen < 3;) {
      if (peer.Receive() == 4) ++seen;
      else return;
    }
    peer.SendTo(port);
  });
  auto [socket, name] = Punch("127.0.0.1", peer.Port());
  script.join();
  ASSERT_NE(socket, kNoSocket);
  EXPECT_EQ(LogCapture::Get().Count(" at 3 retry"), 1);
  ::close(socket);
}

TEST_F(Puncher, ThreeFailuresReportNoSocketAndTheNextBindTakesANewPort) {
  Peer peer;
  auto [socket, name] = Punch("127.0.0.1", peer.Port());
  EXPECT_EQ(socket, kNoSocket);
  EXPECT_EQ(LogCapture::Get().Count("Failed to punch UDP hole to 127.0.0.1:" + peer.Port()), 1);
  for (int block = 0; block < 3; ++block) EXPECT_EQ(peer.Receive(), 4);
  // The old port is free again (its socket closed) and a new bind works.
  Peer reuse("127.0.0.1", port);
  // While reuse holds the old port, the kernel cannot give it to the next Bind, which makes the
  // last check certain.
  EXPECT_EQ(reuse.port, port);
  address_v4 external;
  unsigned short again = 0;
  ASSERT_TRUE(puncher->Bind(external, again));
  EXPECT_NE(again, 0);
  EXPECT_NE(again, port);
}

TEST_F(Puncher, DecoyGetsOneBlockPerTryOnPorts30000UpAtItsOwnAddress) {
  std::mt19937 random(std::random_device{}());
  // Both random parts lie between 1 and 250, which makes a clash with another run on these fixed
  // ports unlikely.
  const std::string decoy = "127.77." + std::to_string(random() % 250 + 1) + "." +
                            std::to_string(random() % 250 + 1);
  ASSERT_TRUE(Settings::Global::Set(UDPHolePuncherImpl::kDecoyKey, decoy));
  Peer d0(decoy, 30000), d1(decoy, 30001), d2(decoy, 30002);
  // Silent, so all three tries run: the first sends to the decoy's port 30000, the second to
  // 30001, the third to 30002.
  Peer peer;
  auto [socket, name] = Punch("127.0.0.1", peer.Port());
  EXPECT_EQ(socket, kNoSocket);
  for (const Peer* d : {&d0, &d1, &d2}) EXPECT_EQ(d->Receive(), 4) << d->port;
}

TEST_F(Puncher, UnresolvableDecoyCancelsEachTry) {
  ASSERT_TRUE(Settings::Global::Set(UDPHolePuncherImpl::kDecoyKey, "not an address"));
  Peer peer;
  // This would win the first try if the try got as far as reading, so the failure shows that the
  // decoy is resolved first.
  peer.SendTo(port);
  auto [socket, name] = Punch("127.0.0.1", peer.Port());
  EXPECT_EQ(socket, kNoSocket);
  EXPECT_EQ(LogCapture::Get().Count("Canceling probe due to resolving failure."), 3);
}

TEST_F(Puncher, IPv6HostFailsEveryTry) {
  auto [socket, name] = Punch("::1", "4000");
  EXPECT_EQ(socket, kNoSocket);
  EXPECT_EQ(name, "[::1]:4000");
}

TEST_F(Puncher, ShutdownMidTryReportsOnceAndReturnsPromptly) {
  UDPHolePuncherImpl::SetTiming({20000, 20000});
  Peer peer;
  puncher->Launch("127.0.0.1", peer.Port(), result.Completion());
  ASSERT_EQ(peer.Receive(), 4);  // the worker is inside its first try
  const auto started = std::chrono::steady_clock::now();
  puncher->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto future = result.promise.get_future();
  // A zero wait: the report has to be made before Shutdown returns.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get().first, kNoSocket);
  EXPECT_EQ(result.calls, 1);
  // Closed once: the port is free.
  Peer reuse("127.0.0.1", port);
  EXPECT_EQ(reuse.port, port);
}

TEST_F(Puncher, LastReferenceDroppedInsideTheCompletion) {
  Peer peer;
  peer.SendTo(port);
  std::promise<SOCKET> done;
  std::weak_ptr<UDPHolePuncherImpl> weak = puncher;
  // A pointer to a pointer, because the captures of the lambda are const while the inner reference
  // has to be dropped from inside it.
  auto held = std::make_shared<std::shared_ptr<UDPHolePuncherImpl>>(puncher);
  puncher->Launch("127.0.0.1", peer.Port(), [held, &done](SOCKET socket, std::string) {
    // Dropped before the promise is set, so the test goes on only once the reference is gone. The
    // socket must outlive the puncher.
    held->reset();
    done.set_value(socket);
  });
  puncher.reset();
  const SOCKET socket = done.get_future().get();
  EXPECT_NE(socket, kNoSocket);
  ::close(socket);
}

}  // namespace
}  // namespace corvane::Net::NATT
