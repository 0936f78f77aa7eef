#include "net/tls_acceptor.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/net/held_call.h"
#include "tests/net/tls_load.h"
#include "tests/net/tls_support.h"
#include "tests/peers/netns.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace corvane::Net {
namespace {

using Clock = std::chrono::steady_clock;

struct LoadCase {
  const char* name;
  int silent;
  int per_source;
  bool reopen;
};

TEST(TLSAcceptor, SilentConnectionsNeverStarveAGoodClient) {
  const LoadCase cases[] = {
      {"64 silent, capped per source", 64, 8, false},
      {"256 silent, capped per source", 256, 8, false},
      {"256 silent, no cap", 256, 0, false},
      {"64 re-opened as they are cut", 64, 8, true},
  };
  for (const LoadCase& load : cases) {
    SCOPED_TRACE(load.name);
    TLSAcceptor::Limits limits;
    limits.silent_ms = 300;  // so the re-opening flood really churns
    limits.per_source = load.per_source;
    // Every loopback source shares one /24: the uncapped row has no cap at all.
    if (load.per_source == 0) limits.per_prefix = 0;
    testing::EchoTlsListener listener(limits);
    ASSERT_TRUE(listener.listening);
    testing::SilentFlood flood(listener.port, load.silent, load.reopen);
    // A client that is not served ends its case: each one waits up to a
    // handshake's bound.
    bool served = true;
    for (int i = 0; i < 3 && served; ++i)
      served = testing::GoodTlsClient("127.0.0.2", listener.port);
    if (!served) {
      ADD_FAILURE() << "a good client beside the flood was not served";
      continue;
    }
    if (load.reopen) {
      // The flood goes on while the good client is served again.
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (flood.Reopened() < load.silent && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(flood.Reopened(), load.silent);
      EXPECT_TRUE(testing::GoodTlsClient("127.0.0.2", listener.port));
    }
  }
}

TEST(TLSAcceptor, SilentPeerIsCutEarlyAndAProgressingOneLater) {
  TLSAcceptor::Limits limits;
  limits.silent_ms = 200;
  limits.handshake_ms = 1500;
  testing::EchoTlsListener listener(limits);
  ASSERT_TRUE(listener.listening);

  const auto start = Clock::now();
  const int silent = testing::ConnectLoopback(listener.port);
  const int crawling = testing::ConnectLoopback(listener.port);
  // The first bytes of a TLS record, then nothing: a handshake under way.
  const unsigned char record_head[] = {0x16, 0x03, 0x01, 0x00, 0x80};
  ASSERT_EQ(::send(crawling, record_head, sizeof record_head, 0), 5);

  ASSERT_TRUE(testing::ClosedByServer(silent, 20000));
  ASSERT_TRUE(testing::ClosedByServer(crawling, 30000));
  const auto crawling_closed = Clock::now() - start;
  // Never before its bound: it had sent something.
  EXPECT_GE(crawling_closed, std::chrono::milliseconds(1400));
  ::close(silent);
  ::close(crawling);
  EXPECT_EQ(listener.served_count->load(), 0);
}

TEST(TLSAcceptor, UnfinishedHandshakesAreCappedPerSource) {
  TLSAcceptor::Limits limits;
  limits.silent_ms = 60000;  // only the cap can close anything here
  limits.per_source = 8;
  testing::EchoTlsListener listener(limits);
  ASSERT_TRUE(listener.listening);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(testing::ConnectLoopback(listener.port));
  int closed = 0;
  for (int fd : fds) closed += testing::ClosedByServer(fd, 100) ? 1 : 0;
  // Those past the cap are closed at once; poll the rest once more.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (closed < 12 && Clock::now() < until) {
    closed = 0;
    for (int fd : fds) closed += testing::ClosedByServer(fd, 0) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closed, 12);
  EXPECT_EQ(listener.acceptor->Unfinished(), 8);
  // Another source is not affected.
  EXPECT_TRUE(testing::GoodTlsClient("127.0.0.3", listener.port));
  for (int fd : fds) ::close(fd);
  // Closed by the peers, the slots free up again: a ninth from the same
  // address succeeds.
  const auto freed = Clock::now() + std::chrono::seconds(20);
  while (listener.acceptor->Unfinished() > 0 && Clock::now() < freed)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener.acceptor->Unfinished(), 0);
  EXPECT_TRUE(testing::GoodTlsClient("127.0.0.1", listener.port));
}

// A peer that sent its ClientHello and nothing after the answer is cut at
// the hello bound, long before the handshake bound; one that goes on is
// served.
TEST(TLSAcceptor, AHandshakeStuckAfterItsHelloGetsTheShortBound) {
  TLSAcceptor::Limits limits;
  limits.hello_ms = 300;
  limits.handshake_ms = 60000;
  testing::EchoTlsListener listener(limits);
  ASSERT_TRUE(listener.listening);
  SSL::Context context = SSL::CreateContextDH();
  ASSERT_TRUE(context) << "no anonymous client context";
  ::SSL* hello = SSL_new(context.get());
  ASSERT_NE(hello, nullptr) << "no client connection";
  const int fd = testing::ConnectLoopback(listener.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SSL_set_fd(hello, fd), 1);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(SSL_connect(hello), -1);  // the ClientHello is out; it waits for the answer
  // The answer is read and dropped until the end of the stream.
  bool closed = false;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!closed && Clock::now() < until) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char bytes[4096];
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    closed = got == 0 || (got < 0 && errno != EAGAIN);
  }
  EXPECT_TRUE(closed) << "not cut within half the handshake bound";
  SSL_free(hello);
  ::close(fd);
  EXPECT_TRUE(testing::GoodTlsClient("127.0.0.1", listener.port));
}

// Each row opens silent connections in order; each is either admitted (it
// is counted as unfinished) or refused (closed at once). The rows refuse by
// the total, the per-source and the per-prefix caps, also for an address
// that holds no unfinished handshake yet.
TEST(TLSAcceptor, AdmissionFollowsEveryCap) {
  struct Open {
    const char* source;
    bool admitted;
  };
  struct Case {
    const char* name;
    int per_source;
    int per_prefix;
    int total;
    std::vector<Open> opens;
  };
  const Case cases[] = {
      {"total full, then a new address", 8, 0, 4,
       {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true},
        {"127.0.0.2", false}, {"127.0.0.1", false}}},
      {"total full from two addresses, no per-source cap", 0, 0, 4,
       {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.1", true}, {"127.0.0.2", true},
        {"127.0.0.3", false}, {"127.0.0.2", false}}},
      {"per source, then the total", 2, 0, 4,
       {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false}, {"127.0.0.2", true},
        {"127.0.0.2", true}, {"127.0.0.3", false}}},
      {"per /24, another /24 still admitted", 8, 3, 16,
       {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false},
        {"127.0.0.1", false}, {"127.0.1.1", true}, {"127.0.2.1", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSAcceptor::Limits limits;
    limits.silent_ms = 60000;  // only a cap closes anything here
    limits.per_source = c.per_source;
    limits.per_prefix = c.per_prefix;
    limits.total = c.total;
    testing::EchoTlsListener listener(limits);
    ASSERT_TRUE(listener.listening);
    std::vector<int> fds;
    int admitted = 0;
    // The first connection that is not taken as it should be ends its case:
    // each later one would wait its 20 s too.
    bool as_expected = true;
    for (const Open& open : c.opens) {
      const int fd = testing::ConnectLoopbackFrom(open.source, listener.port);
      if (fd < 0) {
        ADD_FAILURE() << "no connection from " << open.source;
        as_expected = false;
        break;
      }
      fds.push_back(fd);
      if (open.admitted) {
        ++admitted;
        as_expected = testing::Eventually(
            [&] { return listener.acceptor->Unfinished() >= admitted; });
        EXPECT_EQ(listener.acceptor->Unfinished(), admitted)
            << "waited 20 s for the connection from " << open.source << " to count as unfinished";
      } else {
        as_expected = testing::ClosedByServer(fd, 20000);
        EXPECT_TRUE(as_expected)
            << "waited 20 s for the connection from " << open.source << " to be refused";
      }
      if (!as_expected) break;
    }
    if (as_expected) {
      EXPECT_EQ(listener.acceptor->Unfinished(), admitted);
    }
    for (int fd : fds) ::close(fd);
  }
}

// 150 addresses of one /24, 7 silent connections each, fill the total
// without the per-prefix cap; with it they hold 64 slots and a client from
// another network is served. Inside a namespace of the test's own, where lo
// carries the networks.
TEST(TLSAcceptor, OneNetworkCannotFillTheTotal) {
  testing::Netns netns("tls-prefix");
  ASSERT_TRUE(netns.Ip({"addr", "add", "10.71.5.1/24", "dev", "lo"}));
  ASSERT_TRUE(netns.Ip({"addr", "add", "10.71.6.1/24", "dev", "lo"}));
  struct Case {
    int per_prefix;
    bool served;
  };
  for (const Case c : {Case{0, false}, Case{64, true}}) {
    SCOPED_TRACE(c.per_prefix);
    std::thread inside([&] {
      testing::NetnsEnter enter(netns);
      ASSERT_TRUE(enter.Ok());
      TLSAcceptor::Limits limits;
      limits.silent_ms = 60000;
      limits.per_prefix = c.per_prefix;
      testing::EchoTlsListener listener(limits);
      ASSERT_TRUE(listener.listening);
      std::vector<std::unique_ptr<testing::SilentFlood>> floods;
      std::vector<std::string> sources;
      for (int host = 1; host <= 150; ++host) sources.push_back("10.71.5." + std::to_string(host));
      for (const std::string& source : sources)
        floods.push_back(
            std::make_unique<testing::SilentFlood>(listener.port, 7, false, source.c_str()));
      const int expected = c.per_prefix > 0 ? c.per_prefix : limits.total;
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (listener.acceptor->Unfinished() < expected && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(listener.acceptor->Unfinished(), expected);
      EXPECT_EQ(testing::GoodTlsClient("10.71.6.1", listener.port), c.served);
      floods.clear();
    });
    inside.join();
  }
}

// The handshake thread ends on a failed poll(): the handshakes it held and
// every connection admitted after it are closed, none is kept open.
TEST(TLSAcceptor, AFailedPollLeavesNoSocketOpen) {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  TLSAcceptor::Limits limits;
  limits.silent_ms = 60000;
  SSL::Initialize();
  auto acceptor = TLSAcceptor::Create(
      "test ", SSL::CreateContextDH(), limits, [&](pollfd* fds, nfds_t count, int timeout) {
        ++calls;
        if (failing) {
          errno = ENOMEM;
          return -1;
        }
        return ::poll(fds, count, std::min(timeout < 0 ? 50 : timeout, 50));
      });
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch([](TLSAcceptor::Accepted) {}, std::to_string(port), "127.0.0.1",
                               false));
  const int held = testing::ConnectLoopback(port);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (acceptor->Unfinished() < 1 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(acceptor->Unfinished(), 1);
  failing = true;
  EXPECT_TRUE(testing::ClosedByServer(held, 20000));
  // Connections that arrive once the thread has gone are closed too.
  std::vector<int> later;
  for (int i = 0; i < 4; ++i) later.push_back(testing::ConnectLoopback(port));
  for (int fd : later) EXPECT_TRUE(testing::ClosedByServer(fd, 20000));
  // A socket is closed a moment before its count is released.
  EXPECT_TRUE(testing::Eventually([&] { return acceptor->Unfinished() == 0; }))
      << acceptor->Unfinished();
  acceptor->Terminate();
  ::close(held);
  for (int fd : later) ::close(fd);
}

TEST(TLSAcceptor, GarbageFailsOnlyItsOwnHandshakeAndTerminateCutsTheRest) {
  TLSAcceptor::Limits limits;
  limits.silent_ms = 60000;
  testing::EchoTlsListener listener(limits);
  ASSERT_TRUE(listener.listening);
  const int garbage = testing::ConnectLoopback(listener.port);
  const char text[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(garbage, text, sizeof text - 1, 0), static_cast<ssize_t>(sizeof text - 1));
  EXPECT_TRUE(testing::ClosedByServer(garbage, 20000));
  ::close(garbage);
  EXPECT_TRUE(testing::GoodTlsClient("127.0.0.1", listener.port));
  const auto served = Clock::now() + std::chrono::seconds(20);
  while (listener.served_count->load() == 0 && Clock::now() < served)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener.served_count->load(), 1);

  const int waiting = testing::ConnectLoopback(listener.port);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (listener.acceptor->Unfinished() == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  listener.acceptor->Terminate();
  EXPECT_TRUE(testing::ClosedByServer(waiting, 20000));
  ::close(waiting);
  EXPECT_LT(testing::ConnectLoopback(listener.port), 0);  // the port is closed
}

// A node identity under the test authority, as a context that verifies peers.
SSL::Context NodeContext(const std::string& common_name, const std::string& serial_hex) {
  const testing::Issued authority = testing::TestAuthority();
  testing::Request request;
  request.subject = {{"CN", common_name}};
  request.serial_hex = serial_hex;
  return SSL::CreateContext(
      testing::Issue(authority, request).Identity(authority.certificate), "", true);
}

// The owner learns who the peer's certificate names and the connection's
// descriptor; a listener without a context closes connections until it gets
// one.
TEST(TLSAcceptor, HandsOverThePeerIdentityAndTakesALaterContext) {
  SSL::Initialize();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TLSAcceptor::Accepted> accepted;
  std::vector<int> peer_ports;
  auto acceptor = TLSAcceptor::Create("test ", SSL::Context());
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [&](TLSAcceptor::Accepted one) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int got = ::getpeername(one.descriptor, reinterpret_cast<sockaddr*>(&address),
                                      &length) == 0
                            ? ntohs(address.sin_port)
                            : -1;
        std::lock_guard<std::mutex> lock(mutex);
        peer_ports.push_back(got);
        accepted.push_back(std::move(one));
        changed.notify_all();
      },
      std::to_string(port), "127.0.0.1", false));

  const int early = testing::ConnectLoopback(port);
  EXPECT_TRUE(testing::ClosedByServer(early, 20000));
  ::close(early);

  acceptor->SetContext(NodeContext("node 42", "1F00000000000000A5"));
  // The client's key is made before it connects: on a loaded machine an RSA
  // key takes longer than the acceptor grants a connection that says nothing.
  const SSL::Context client_context = NodeContext("node 7", "7B");
  const int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  auto client = IO::CreateSSLTransport("client", fd, client_context, false);
  ASSERT_TRUE(client);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].identity.serial, "7B");
    EXPECT_EQ(accepted[0].identity.node_id, 7u);
    EXPECT_EQ(accepted[0].peer_serial, 0x7B);
    EXPECT_EQ(peer_ports[0], ntohs(local.sin_port));
    ASSERT_TRUE(accepted[0].transport);
    EXPECT_EQ(accepted[0].transport->GetDirection(), 1);
  }
  acceptor->Terminate();
  client->Shutdown();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& one : accepted) one.transport->Shutdown();
}


// The acceptor goes while an owner's hand-off still runs (as the service's
// control host's does during a client's log-in): its end waits for the
// hand-off, which would otherwise run on into a destroyed owner or the exit.
// Owners are looked up beside the accepts: while every lookup is held, the
// listener still takes far more connections than its backlog holds, and
// once the lookups go on each connection is admitted under its owner.
TEST(TLSAcceptor, OwnerLookupsThatTakeTheirTimeNeverStopTheAccepts) {
  constexpr int kClients = 400;  // past the listener's backlog of 256
  SSL::Initialize();
  Core::Semaphore release;
  std::atomic<bool> released{false};
  std::atomic<int> looked_up{0};
  TLSAcceptor::Limits limits;
  limits.silent_ms = 60000;
  limits.per_source = 0;
  limits.per_prefix = 0;
  limits.per_owner = kClients;
  limits.owner_of = [&](int) {
    if (!released) {
      release.Wait(20000);
      released = true;
    }
    ++looked_up;
    return std::string("someone");
  };
  auto acceptor = TLSAcceptor::Create("test ", SSL::CreateContextDH(), limits);
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch([](TLSAcceptor::Accepted) {}, std::to_string(port), "127.0.0.1",
                               false));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << errno;
  }
  // Milliseconds until `until`, 0 once it has passed: one bound for a wait on
  // each of the connections, which would add up.
  const auto left_until = [](Clock::time_point until) {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
  };
  // A connection past a full backlog has its SYN dropped and stays unconnected.
  int connected = 0;
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (int fd : fds) {
    pollfd ready{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, left_until(until)) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      ++connected;
  }
  EXPECT_EQ(connected, kClients) << "with every owner lookup held";
  EXPECT_EQ(looked_up, 0);
  release.Signal();
  EXPECT_TRUE(testing::Eventually([&] { return acceptor->Unfinished() == kClients; }))
      << acceptor->Unfinished();
  EXPECT_EQ(looked_up, kClients);
  acceptor->Terminate();
  const auto closed_by = Clock::now() + std::chrono::seconds(20);
  int open = 0;
  for (int fd : fds) {
    open += testing::ClosedByServer(fd, left_until(closed_by)) ? 0 : 1;
    ::close(fd);
  }
  EXPECT_EQ(open, 0) << "connections the ended acceptor left open after 20 s";
}

TEST(TLSAcceptor, EndingTheAcceptorWaitsForAHandOffStillRunning) {
  SSL::Initialize();
  auto held = std::make_shared<testing::HeldCall>();
  auto acceptor = TLSAcceptor::Create("test ", SSL::CreateContextDH());
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [held](TLSAcceptor::Accepted accepted) {
        held->Run();
        accepted.transport->Shutdown();
      },
      std::to_string(port), "127.0.0.1", false));
  const SSL::Context client_context = SSL::CreateContextDH();
  const int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  auto client = IO::CreateSSLTransport("client", fd, client_context, false);
  ASSERT_TRUE(client);
  ASSERT_TRUE(held->entered.Wait(20000));
  EXPECT_EQ(acceptor->AwaitThreads(0), 1);
  std::thread releaser = testing::HeldCall::ReleaseSoon(held);
  acceptor->Terminate();
  acceptor.reset();
  EXPECT_TRUE(held->ended) << "the acceptor went while its hand-off still ran";
  releaser.join();
  held->done.Wait(20000);
  client->Shutdown();
}

}  // namespace
}  // namespace corvane::Net
