/*
 * Exercises TCPConnector, whose worker thread tries a list of endpoints in order and then reports
 * once, with a connected socket and its description or with kNoSocket. The mode passed to Create
 * chooses between direct connections, the configured proxy, or direct first and proxy second;
 * proxy settings are read at that moment, so tests configure them before creating the connector.
 * Scripted loopback peers play targets and proxies, and their connection counts show which route
 * was taken. The remaining tests cover IPv6 and how Terminate waits for workers and callbacks.
 */
#include "net/tcp_connector.h"
#include "net/tcp_acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "tests/net/connector_fixture.h"
#include "tests/net/held_call.h"
#include "tests/net/log_capture.h"
#include "testing/proxies/daemon.h"
#include "testing/proxies/scripted_peer.h"
#include "tests/support/loopback.h"

namespace corvane::Net {
namespace {

using testing::ConfigureProxy;
using testing::ConnectAndWait;
using testing::FreeLoopbackPort;
using testing::LogCapture;
using testing::RoundTrip;
using testing::ScriptedPeer;

// A scripted HTTP proxy that grants every tunnel and then echoes.
void GrantAndEcho(int s) {
  // The request head is taken off the stream first; otherwise the echo would send it back as
  // tunnel data.
  ScriptedPeer::ReadHead(s);
  ScriptedPeer::Write(s, "HTTP/1.1 200 Connection established\r\n\r\n");
  ScriptedPeer::Echo(s);
}

// Gives the port as text for connects that are meant to be refused.
std::string Closed() { return std::to_string(FreeLoopbackPort()); }

// The log is shared by the whole process and several tests count exact entries, so it is emptied
// before each one. The echo peer serves as a target that accepts and answers.
class TCPConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
  testing::TempRoot root_;
  ScriptedPeer echo_{ScriptedPeer::Echo};
};

TEST_F(TCPConnectorTest, BadArgumentsNeverCallBack) {
  auto connector = TCPConnector::Create(TCPConnector::kDirectOnly);
  std::atomic<int> calls{0};
  EXPECT_FALSE(connector->Connect(TCPConnector::Endpoints{}, [&](int, std::string) { ++calls; }));
  EXPECT_FALSE(connector->Connect("127.0.0.1", echo_.PortText(), nullptr));
  // Terminate waits for workers, so a callback started by mistake would have been counted before
  // the check below.
  connector->Terminate();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(LogCapture::Get().Contains("Bad arguments: no endpoints"));
  EXPECT_TRUE(LogCapture::Get().Contains("Bad arguments: no callback"));
}

TEST_F(TCPConnectorTest, TriesEndpointsInOrderUntilOneConnects) {
  const std::string one = Closed(), two = Closed();
  // No proxy is configured here, and in that case even the proxy-only mode connects directly.
  const auto result = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                                     {{"127.0.0.1", one}, {"127.0.0.1", two},
                                      {"127.0.0.1", echo_.PortText()}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(RoundTrip(result.socket, "abc"), "abc");
  // Handed over blocking, with the options every TCP socket gets.
  EXPECT_FALSE(::fcntl(result.socket, F_GETFL) & O_NONBLOCK);
  const std::tuple<int, int, int> options[] = {
      {IPPROTO_TCP, TCP_NODELAY, 1},   {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, 5}, {IPPROTO_TCP, TCP_KEEPINTVL, 1},
      {IPPROTO_TCP, TCP_KEEPCNT, 9},   {IPPROTO_TCP, TCP_USER_TIMEOUT, 10000}};
  // Compares every option with the value the acceptor's sockets carry too, so both ends of a
  // connection behave alike.
  for (const auto& [level, name, value] : options) {
    int actual = -1;
    socklen_t size = sizeof actual;
    ASSERT_EQ(::getsockopt(result.socket, level, name, &actual, &size), 0);
    EXPECT_EQ(actual, value) << name;
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(result.socket, reinterpret_cast<sockaddr*>(&local), &size);
  EXPECT_EQ(result.description,
            "[127.0.0.1]:" + echo_.PortText() + ":" + std::to_string(ntohs(local.sin_port)));
  ::close(result.socket);
  // Two of the three endpoints are closed, so there are two failures and two moves to a next
  // endpoint; the third attempt succeeds and adds neither.
  EXPECT_EQ(LogCapture::Get().Count("Failed to connect directly to '127.0.0.1:"), 2);
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(LogCapture::Get().Count(": 111."), 2);
  EXPECT_EQ(LogCapture::Get().Count("Going to retry another ep..."), 2);
  // The worker's name in the log follows the endpoint being tried: the first and the last endpoint
  // both appear in it.
  EXPECT_TRUE(LogCapture::Get().Contains("|c:[127.0.0.1]:" + one + "|Connecting directly to"));
  EXPECT_TRUE(LogCapture::Get().Contains("|c:[127.0.0.1]:" + echo_.PortText() + "|Connected to"));
}

TEST_F(TCPConnectorTest, AllEndpointsFailing) {
  const std::string last = Closed();
  const auto result = ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectOnly),
                                     {{"127.0.0.1", Closed()}, {"127.0.0.1", last}});
  EXPECT_EQ(result.socket, kNoSocket);
  // Two endpoints fail, yet the callback runs once, after the last of them.
  EXPECT_EQ(result.calls, 1);
  // Names the endpoint tried last and has no local port at the end, as no connection exists.
  EXPECT_EQ(result.description, "[127.0.0.1]:" + last);
}

TEST_F(TCPConnectorTest, ConnectBoundEndsWithCode110AndMovesOn) {
  testing::FullListener full;
  TCPConnector::Limits limits;
  // This peer leaves the connect pending, so the limit is what ends the attempt. A short one keeps
  // the test quick; the default is checked at the end.
  limits.connect_ms = 300;
  const auto result = ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectOnly, limits),
                                     {{"127.0.0.1", full.PortText()},
                                      {"127.0.0.1", echo_.PortText()}});
  ASSERT_GE(result.socket, 0);
  ::close(result.socket);
  // The timeout is reported like any other connect error, with 110, which is ETIMEDOUT on Linux,
  // and the next endpoint is then tried.
  EXPECT_TRUE(LogCapture::Get().Contains("Timed out connecting to '[127.0.0.1]:" +
                                         full.PortText() + "' using TCP"));
  EXPECT_TRUE(LogCapture::Get().Contains("Failed to connect directly to '127.0.0.1:" +
                                         full.PortText() + "': 110."));
  EXPECT_EQ(TCPConnector::Limits{}.connect_ms, 30000);
}

TEST_F(TCPConnectorTest, ProxyUseMatrix) {
  ScriptedPeer proxy(GrantAndEcho);
  // A target that only counts: with the proxy in between it sees nobody.
  ScriptedPeer target([](int) {});
  // Set once for the whole test, since every connector below is created after it.
  ConfigureProxy("http", proxy.Port());

  // 2: direct only, the proxy is never touched.
  auto r = ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectOnly),
                          {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.socket, 0);
  ::close(r.socket);
  EXPECT_EQ(proxy.Connections(), 0);
  // A connect can complete before the peer has accepted it, so the target's count is waited for
  // and not just read.
  EXPECT_EQ(target.WaitConnections(1), 1);

  // 0: through the proxy only; the tunnel carries data both ways.
  r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                     {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.socket, 0);
  // The scripted proxy itself returns these bytes. The target's count staying at 1 below confirms
  // that it was not contacted again.
  EXPECT_EQ(RoundTrip(r.socket, "through"), "through");
  ::close(r.socket);
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_EQ(target.WaitConnections(1), 1);

  // 1: a reachable target is connected directly...
  r = ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectThenProxy),
                     {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.socket, 0);
  ::close(r.socket);
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_EQ(target.WaitConnections(2), 2);
  // ...an unreachable one falls back to the proxy for the same endpoint.
  r = ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectThenProxy),
                     {{"127.0.0.1", Closed()}});
  // Nothing listens at this endpoint, but the scripted proxy grants a tunnel without dialling the
  // target, so a valid socket proves that the proxy was used.
  ASSERT_GE(r.socket, 0);
  ::close(r.socket);
  EXPECT_EQ(proxy.Connections(), 2);
}

TEST_F(TCPConnectorTest, UnreachableProxyNeverMeansDirect) {
  ScriptedPeer target([](int) {});
  // Points the proxy settings at a port where nothing listens, while the target itself could be
  // reached directly.
  ConfigureProxy("socks5", FreeLoopbackPort());
  const auto r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                                {{"127.0.0.1", target.PortText()}});
  EXPECT_EQ(r.socket, kNoSocket);
  // Zero connections is the point of the test: falling back to a direct connect would bypass the
  // proxy the user configured.
  EXPECT_EQ(target.Connections(), 0);
  EXPECT_TRUE(LogCapture::Get().Contains("Failed to connect to socks5 Proxy '127.0.0.1:"));
}

TEST_F(TCPConnectorTest, RefusedTunnelMovesToTheNextEndpoint) {
  std::atomic<int> seen{0};
  ScriptedPeer proxy([&](int s) {
    ScriptedPeer::ReadHead(s);
    // Only the first tunnel request is refused. The connector has to open a new proxy connection
    // for the second endpoint, which then gets a 200.
    if (seen++ == 0) {
      ScriptedPeer::Write(s, "HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    ScriptedPeer::Write(s, "HTTP/1.1 200 OK\r\n\r\n");
    ScriptedPeer::Echo(s);
  });
  ConfigureProxy("http", proxy.Port());
  // Names under .test are reserved and do not resolve publicly, so success means the host name
  // went to the proxy as text.
  const auto r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                                {{"first.test", "1"}, {"second.test", "2"}});
  ASSERT_GE(r.socket, 0);
  // rfind with position 0 is a prefix test. The text ends in a local port that differs from run to
  // run.
  EXPECT_EQ(r.description.rfind("[second.test]:2:", 0), 0u) << r.description;
  ::close(r.socket);
  EXPECT_TRUE(LogCapture::Get().Contains("2|Net::TCPConnectorImpl::Worker|c:[first.test]:1|"
                                         "Failed to connect to 'first.test:1' via http Proxy "
                                         "'127.0.0.1:" + proxy.PortText() + "'."))
      << LogCapture::Get().All();
}

TEST_F(TCPConnectorTest, SettingsAreReadAtCreation) {
  ScriptedPeer proxy(GrantAndEcho);
  ScriptedPeer target([](int) {});
  // Created before the proxy is configured. It still connects directly afterwards, although
  // Connect itself is called later.
  auto before = TCPConnector::Create(TCPConnector::kProxyOnly);
  ConfigureProxy("http", proxy.Port());
  auto r = ConnectAndWait(before, {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.socket, 0);
  ::close(r.socket);
  EXPECT_EQ(target.WaitConnections(1), 1);
  EXPECT_EQ(proxy.Connections(), 0);

  // Not enabled, type "none", or not an object: no proxy.
  for (const char* text : {R"({"enabled":false,"type":"http","host":"127.0.0.1","port":"1"})",
                           R"({"enabled":"true","type":"none","host":"127.0.0.1","port":"1"})",
                           R"(["http"])", "not json"}) {
    // Written before the connector is created, so each round sees its own text. The object
    // variants name port "1", where a proxy attempt would be expected to fail, so a valid socket
    // points to a direct connection.
    Settings::Global::Set("proxy_settings", text);
    r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                       {{"127.0.0.1", target.PortText()}});
    EXPECT_GE(r.socket, 0) << text;
    ::close(r.socket);
  }
  EXPECT_EQ(proxy.Connections(), 0);
  // The string "true" counts as enabled.
  Settings::Global::Set("proxy_settings", R"({"enabled":"true","type":"http","host":"127.0.0.1",)"
                                          R"("port":")" + proxy.PortText() + R"("})");
  r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                     {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.socket, 0);
  ::close(r.socket);
  // The first contact with the proxy in this test, made by the one connector created with enabled
  // settings.
  EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(TCPConnectorTest, TerminateWaitsForTheCallbackUnlessCalledFromIt) {
  auto connector = TCPConnector::Create(TCPConnector::kDirectOnly);
  std::atomic<bool> ran{false};
  Core::Semaphore inside;
  // The callback uses the test's locals by reference. That holds because the Terminate below does
  // not return before the callback has finished.
  ASSERT_TRUE(connector->Connect("127.0.0.1", echo_.PortText(), [&](int s, std::string) {
    // A worker waiting for its own end would never finish, so this call must recognise its thread
    // and not join.
    connector->Terminate();  // returns at once on the worker
    inside.Signal();
    ::close(s);
    // Set as the last step, so finding it true after Terminate proves that the whole callback was
    // waited for, even though Terminate had already been called from inside it.
    ran = true;
  }));
  connector->Terminate();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(inside.GetCount(), 1);

  // The worker keeps the connector alive when its owner lets go.
  std::promise<int> done;
  auto dropped = TCPConnector::Create(TCPConnector::kDirectOnly);
  ASSERT_TRUE(dropped->Connect("127.0.0.1", echo_.PortText(), [&](int s, std::string) {
    ::close(s);
    done.set_value(1);
  }));
  // The owner may let go before the connection is made; the result must still arrive through the
  // promise.
  dropped.reset();
  EXPECT_EQ(done.get_future().get(), 1);

  // A refused attempt calls back at once, racing Connect's storing of the
  // worker's handle (a report under the thread sanitizer when unordered).
  for (int round = 0; round < 200; ++round) {
    auto quick = TCPConnector::Create(TCPConnector::kDirectOnly);
    Core::Semaphore called;
    ASSERT_TRUE(quick->Connect("127.0.0.1", Closed(), [&](int, std::string) {
      quick->Terminate();
      called.Signal();
    }));
    called.Wait();
    // The callback may still be inside Signal when Wait returns. This call waits for it to leave
    // before the semaphore and the connector variable go out of scope.
    quick->Terminate();
  }
}

}  // namespace
}  // namespace corvane::Net

namespace corvane::Net {
namespace {

TEST(TCPConnectorIPv6, AcceptorAndConnectorOverLoopback) {
  auto acceptor = TCPAcceptor::Create();
  const std::string port = std::to_string(testing::FreeLoopbackPort());
  std::promise<std::string> peer;
  ASSERT_TRUE(acceptor->Launch(
      [&](int s, std::string text) {
        // Published before the echo starts, because the echo occupies this callback while the
        // client keeps talking.
        peer.set_value(text);
        ScriptedPeer::Echo(s);
        ::close(s);
      },
      port, "::1", false));
  const auto result =
      ConnectAndWait(TCPConnector::Create(TCPConnector::kDirectOnly), {{"::1", port}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(RoundTrip(result.socket, "six"), "six");
  // An IPv6 socket reports its address in the larger sockaddr_in6, and the port is read from that
  // type's own field.
  sockaddr_in6 local{};
  socklen_t size = sizeof local;
  ::getsockname(result.socket, reinterpret_cast<sockaddr*>(&local), &size);
  const std::string local_port = std::to_string(ntohs(local.sin6_port));
  // The brackets keep the address's colons apart from the two ports, as in "[::1]:5000:40000".
  EXPECT_EQ(result.description, "[::1]:" + port + ":" + local_port);
  // Both ends must name the same port: what the acceptor sees as the peer's port is the
  // connector's local one.
  EXPECT_EQ(peer.get_future().get(), "[::1]:" + local_port);
  ::close(result.socket);
  acceptor->Terminate();
}


// A second Connect replaces the worker Terminate joins; the first one, still
// in its callback, is waited for all the same.
TEST(TCPConnectorThreads, TerminateWaitsForEveryWorkerNotOnlyTheLatest) {
  int port = 0;
  // Fills in port. The test never accepts on this listener: the kernel completes the handshakes
  // into the listen queue, which is enough for both connects to succeed.
  const int listener = testing::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  auto held = std::make_shared<testing::HeldCall>();
  auto connector = TCPConnector::Create(TCPConnector::kDirectOnly);
  ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(port), [held](int s, std::string) {
    held->Run();
    ::close(s);
  }));
  // The first worker must be inside its callback before the second Connect, so that it is no
  // longer the latest one when Terminate is called.
  ASSERT_TRUE(held->entered.Wait(20000));
  // Shared with the callback, which may still be inside Signal when the test's Wait returns.
  auto latest = std::make_shared<Core::Semaphore>();
  ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(port),
                                 [latest](int s, std::string) {
                                   ::close(s);
                                   latest->Signal();
                                 }));
  ASSERT_TRUE(latest->Wait(20000));
  // At least one and not exactly one, because the second worker may still be winding down after
  // its Signal.
  EXPECT_GE(connector->AwaitThreads(0), 1) << "the first worker is still in its callback";
  // Started before Terminate, which blocks this thread until the held callback has been let go.
  std::thread releaser = testing::HeldCall::ReleaseSoon(held);
  connector->Terminate();
  EXPECT_TRUE(held->ended) << "Terminate returned while the first worker still ran";
  // After Terminate no worker may be left, neither the held one nor the latest.
  EXPECT_EQ(connector->AwaitThreads(0), 0);
  releaser.join();
  held->done.Wait(20000);
  ::close(listener);
}

}  // namespace
}  // namespace corvane::Net
