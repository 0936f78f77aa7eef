#include "net/tls_acceptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace corvane::Net {
namespace {

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 (anonymous TLS) whose owner echoes one 4-byte
// request per connection.
struct EchoListener {
  explicit EchoListener(TLSAcceptor::Limits limits) {
    SSL::Initialize();
    acceptor = TLSAcceptor::Create("test ", SSL::CreateContextDH(), limits);
    port = testing::FreeLoopbackPort();
    auto served = served_count;
    listening = acceptor->Launch(
        [served](TLSAcceptor::Accepted accepted) {
          auto transport = accepted.transport;
          auto done = std::make_shared<Core::Semaphore>();
          transport->RecvExact(4, [transport, done](const uint8_t* data, size_t count, int error) {
            if (error == 0 && count == 4) transport->Send(data, count, [done](size_t, int) {
              done->Signal();
            });
            else done->Signal();
          });
          done->Wait(20000);
          ++*served;
          transport->Shutdown();
        },
        std::to_string(port), "127.0.0.1", false);
  }
  ~EchoListener() { acceptor->Terminate(); }

  TLSAcceptor::Ptr acceptor;
  int port = 0;
  bool listening = false;
  std::shared_ptr<std::atomic<int>> served_count = std::make_shared<std::atomic<int>>(0);
};

// A client from `source`: TLS, one request, its echo. True when all of it
// happened.
bool GoodClient(const char* source, int port) {
  const int fd = testing::ConnectLoopbackFrom(source, port);
  if (fd < 0) return false;
  auto transport = IO::CreateSSLTransport("good", fd, SSL::CreateContextDH(), false);
  if (!transport) {
    ::close(fd);
    return false;
  }
  std::string echoed;
  Core::Semaphore got;
  if (transport->Send("ping", 4) != 4) return false;
  transport->RecvExact(4, [&](const uint8_t* data, size_t count, int error) {
    if (error == 0) echoed.assign(reinterpret_cast<const char*>(data), count);
    got.Signal();
  });
  got.Wait(20000);
  transport->Shutdown();
  return echoed == "ping";
}

// True once the server has closed the connection (end of stream or reset).
bool ClosedByServer(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Connections from 127.0.0.1 that send nothing, reopened as soon as the
// server cuts one, until stopped.
class SilentFlood {
 public:
  SilentFlood(int port, int count, bool reopen) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(testing::ConnectLoopback(port_));
    if (reopen) thread_ = std::thread([this] { Run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int Reopened() const { return reopened_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> entries;
      for (int fd : fds_) entries.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].revents) continue;
        ::close(fds_[i]);
        fds_[i] = testing::ConnectLoopback(port_);
        ++reopened_;
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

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
    EchoListener listener(limits);
    ASSERT_TRUE(listener.listening);
    SilentFlood flood(listener.port, load.silent, load.reopen);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(GoodClient("127.0.0.2", listener.port));
    if (load.reopen) {
      // The flood goes on while the good client is served again.
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (flood.Reopened() < load.silent && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(flood.Reopened(), load.silent);
      EXPECT_TRUE(GoodClient("127.0.0.2", listener.port));
    }
  }
}

TEST(TLSAcceptor, SilentPeerIsCutEarlyAndAProgressingOneLater) {
  TLSAcceptor::Limits limits;
  limits.silent_ms = 200;
  limits.handshake_ms = 1500;
  EchoListener listener(limits);
  ASSERT_TRUE(listener.listening);

  const auto start = Clock::now();
  const int silent = testing::ConnectLoopback(listener.port);
  const int crawling = testing::ConnectLoopback(listener.port);
  // The first bytes of a TLS record, then nothing: a handshake under way.
  const unsigned char record_head[] = {0x16, 0x03, 0x01, 0x00, 0x80};
  ASSERT_EQ(::send(crawling, record_head, sizeof record_head, 0), 5);

  ASSERT_TRUE(ClosedByServer(silent, 20000));
  ASSERT_TRUE(ClosedByServer(crawling, 30000));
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
  EchoListener listener(limits);
  ASSERT_TRUE(listener.listening);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(testing::ConnectLoopback(listener.port));
  int closed = 0;
  for (int fd : fds) closed += ClosedByServer(fd, 100) ? 1 : 0;
  // Those past the cap are closed at once; poll the rest once more.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (closed < 12 && Clock::now() < until) {
    closed = 0;
    for (int fd : fds) closed += ClosedByServer(fd, 0) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closed, 12);
  EXPECT_EQ(listener.acceptor->Unfinished(), 8);
  // Another source is not affected.
  EXPECT_TRUE(GoodClient("127.0.0.3", listener.port));
  for (int fd : fds) ::close(fd);
  // Closed by the peers, the slots free up again: a ninth from the same
  // address succeeds.
  const auto freed = Clock::now() + std::chrono::seconds(20);
  while (listener.acceptor->Unfinished() > 0 && Clock::now() < freed)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener.acceptor->Unfinished(), 0);
  EXPECT_TRUE(GoodClient("127.0.0.1", listener.port));
}

TEST(TLSAcceptor, GarbageFailsOnlyItsOwnHandshakeAndTerminateCutsTheRest) {
  TLSAcceptor::Limits limits;
  limits.silent_ms = 60000;
  EchoListener listener(limits);
  ASSERT_TRUE(listener.listening);
  const int garbage = testing::ConnectLoopback(listener.port);
  const char text[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(garbage, text, sizeof text - 1, 0), static_cast<ssize_t>(sizeof text - 1));
  EXPECT_TRUE(ClosedByServer(garbage, 20000));
  ::close(garbage);
  EXPECT_TRUE(GoodClient("127.0.0.1", listener.port));
  const auto served = Clock::now() + std::chrono::seconds(20);
  while (listener.served_count->load() == 0 && Clock::now() < served)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener.served_count->load(), 1);

  const int waiting = testing::ConnectLoopback(listener.port);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (listener.acceptor->Unfinished() == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  listener.acceptor->Terminate();
  EXPECT_TRUE(ClosedByServer(waiting, 20000));
  ::close(waiting);
  EXPECT_LT(testing::ConnectLoopback(listener.port), 0);  // the port is closed
}

}  // namespace
}  // namespace corvane::Net
