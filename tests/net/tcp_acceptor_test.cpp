/*
 * Drives TCPAcceptor with real loopback clients. Launch binds an address and starts an accept
 * thread, which passes each accepted socket and its peer text to a callback on a detached
 * hand-off; the callback owns the socket and must close it. Terminate joins the accept thread and
 * may be repeated. Because a hand-off can still be running when a test body ends, state it touches
 * late is shared by pointer or kept alive by waiting. Two tests replace the accept call to inject
 * errors or count calls.
 */
#include "net/tcp_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "core/tools.h"
#include "tests/net/held_call.h"
#include "tests/net/log_capture.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace corvane::Net {
namespace {

using testing::LogCapture;

// Owns one client socket and closes it on destruction. An object is good for one successful
// Connect, since a connected TCP socket cannot connect again.
struct Client {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Client() { ::close(fd); }
  bool Connect(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // After Connect this is the port the kernel picked for the client, the same one the acceptor
  // sees as the peer's port. Before that it is 0.
  int LocalPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
};

// A failed read leaves -1, which matches none of the values expected below, so it surfaces in the
// test thread's checks.
int IntOption(int socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(socket, level, name, &value, &size);
  return value;
}

// A snapshot taken inside the callback and passed through a promise, so the comparisons run on the
// test thread. The initializer in the callback fills the fields by position, so the two orders
// must agree.
struct Accepted {
  int socket;
  std::string peer;
  std::thread::id thread;
  int nodelay, keepalive, idle, interval, count, user_timeout;
};

TEST(TCPAcceptor, HandsOverPreparedSocketsWithThePeerText) {
  LogCapture::Get().Clear();
  std::promise<Accepted> accepted;
  auto acceptor = TCPAcceptor::Create();
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [&](int s, std::string peer) {
        // A promise takes one value and throws on a second, so just one client may connect while
        // this callback is installed.
        accepted.set_value({s, peer, std::this_thread::get_id(),
                            IntOption(s, IPPROTO_TCP, TCP_NODELAY),
                            IntOption(s, SOL_SOCKET, SO_KEEPALIVE),
                            IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE),
                            IntOption(s, IPPROTO_TCP, TCP_KEEPINTVL),
                            IntOption(s, IPPROTO_TCP, TCP_KEEPCNT),
                            IntOption(s, IPPROTO_TCP, TCP_USER_TIMEOUT)});
      },
      std::to_string(port), "127.0.0.1", false));
  Client client;
  ASSERT_TRUE(client.Connect(port));
  // Blocks without a time limit until the callback has run.
  const Accepted a = accepted.get_future().get();
  EXPECT_EQ(a.peer, "[127.0.0.1]:" + std::to_string(client.LocalPort()));
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.nodelay, 1);
  EXPECT_EQ(a.keepalive, 1);
  EXPECT_EQ(a.idle, 5);
  EXPECT_EQ(a.interval, 1);
  EXPECT_EQ(a.count, 9);
  EXPECT_EQ(a.user_timeout, 10000);
  // The socket is the callee's and carries the client's bytes.
  ASSERT_EQ(::send(client.fd, "ping", 4, 0), 4);
  char buffer[4] = {};
  ASSERT_TRUE(testing::BoundReads(a.socket));
  // TCP may deliver the four bytes in pieces; MSG_WAITALL keeps one recv waiting for all of them.
  EXPECT_EQ(::recv(a.socket, buffer, 4, MSG_WAITALL), 4);
  ::close(a.socket);

  // Has to come before the log checks: the accept thread writes its stop entry as it ends, and the
  // join makes sure it is there.
  acceptor->Terminate();
  const std::string thread = "accept:127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(LogCapture::Get().Contains("|" + thread + "|Thread started"));
  EXPECT_TRUE(LogCapture::Get().Contains("|" + thread + "|Thread stopped"));
  EXPECT_TRUE(LogCapture::Get().Contains("Connection from '" + a.peer + "'"));
  // Joined: the listener is gone.
  Client late;
  EXPECT_FALSE(late.Connect(port));
}

TEST(TCPAcceptor, PortInUseIsRefusedThenAnotherPortWorks) {
  auto first = TCPAcceptor::Create();
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(first->Launch([](int s, std::string) { ::close(s); }, std::to_string(port),
                            "127.0.0.1", false));
  // Cleared after the first Launch, so the entries found below come from the second acceptor.
  LogCapture::Get().Clear();
  auto second = TCPAcceptor::Create();
  EXPECT_FALSE(second->Launch([](int s, std::string) { ::close(s); }, std::to_string(port),
                              "127.0.0.1", false));
  // 98 is EADDRINUSE on Linux.
  EXPECT_TRUE(LogCapture::Get().Contains("bind(): 98"));
  EXPECT_TRUE(LogCapture::Get().Contains("Terminating..."));
  EXPECT_TRUE(LogCapture::Get().Contains("Terminated."));
  // The same object is launched again, which shows that a failed Launch leaves it usable.
  EXPECT_TRUE(second->Launch([](int s, std::string) { ::close(s); },
                             std::to_string(testing::FreeLoopbackPort()), "127.0.0.1", false));
  // A host that does not resolve leaves nothing behind.
  EXPECT_FALSE(second->Launch([](int s, std::string) { ::close(s); }, "no-such-service-here",
                              "127.0.0.1", false));
  second->Terminate();
  first->Terminate();
}

TEST(TCPAcceptor, RelaunchClosesTheFirstListener) {
  auto acceptor = TCPAcceptor::Create();
  const int one = testing::FreeLoopbackPort();
  const int two = testing::FreeLoopbackPort();
  // Hand-offs are detached and may run after the test returns: nothing of
  // the test's stack for them.
  auto close_it = [](int s, std::string) { ::close(s); };
  ASSERT_TRUE(acceptor->Launch(close_it, std::to_string(one), "127.0.0.1", true));
  ASSERT_TRUE(acceptor->Launch(close_it, std::to_string(two), "127.0.0.1", true));
  Client a, b;
  // The second Launch has already closed the first listener, so this connect is refused without
  // any Terminate.
  EXPECT_FALSE(a.Connect(one));
  EXPECT_TRUE(b.Connect(two));
  acceptor->Terminate();
  acceptor->Terminate();  // any number of times
  TCPAcceptor::Create()->Terminate();  // and before any Launch
}

TEST(TCPAcceptor, SurvivesAbortedConnectionsAndEndsOnlyOnTerminate) {
  // The kernel does not abort pending connections on demand: the first
  // accept calls report what it would.
  std::atomic<int> calls{0};
  // The lambda uses the counter by reference from the accept thread. The counter is declared
  // before the acceptor and therefore destroyed after it.
  auto acceptor = TCPAcceptor::Create([&](int s, sockaddr* address, socklen_t* length) {
    // Call 0 fails with ECONNABORTED, call 1 with EPROTO, and later calls reach the real accept4.
    // An accept loop that gave up on either error would never serve the client.
    const int n = calls++;
    if (n == 0) {
      errno = ECONNABORTED;
      return -1;
    }
    if (n == 1) {
      errno = EPROTO;
      return -1;
    }
    return ::accept4(s, address, length, SOCK_CLOEXEC);
  });
  // Signal still runs in the detached hand-off when Wait returns.
  const auto got = std::make_shared<Core::Semaphore>();
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [got](int s, std::string) {
        ::close(s);
        got->Signal();
      },
      std::to_string(port), "127.0.0.1", false));
  Client client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_TRUE(got->Wait(10000));
  // Two failures and one success make three. The loop may already have entered a fourth call,
  // hence at least and not exactly.
  EXPECT_GE(calls.load(), 3);
  acceptor->Terminate();
}

TEST(TCPAcceptor, TerminateFromACallbackAndCallbacksOutliveTheAcceptor) {
  auto acceptor = TCPAcceptor::Create();
  const int port = testing::FreeLoopbackPort();
  std::promise<void> terminated;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto state = std::make_shared<std::string>("alive");
  std::promise<std::string> seen;
  // The callback gets a raw pointer to the acceptor, so it neither owns it nor reads the variable
  // that the test thread resets.
  ASSERT_TRUE(acceptor->Launch(
      [&, acceptor_ptr = acceptor.get(), state, released](int s, std::string) {
        ::close(s);
        acceptor_ptr->Terminate();  // joins the accept thread from a hand-off
        terminated.set_value();
        released.wait();
        seen.set_value(*state);  // runs after the acceptor is gone
      },
      std::to_string(port), "127.0.0.1", false));
  // Drops the test's own reference. The text now lives only as long as a copy of the callback
  // does, so reading "alive" later proves that the hand-off holds one.
  state.reset();
  Client client;
  ASSERT_TRUE(client.Connect(port));
  // The callback's use of the raw pointer must be over before the acceptor is destroyed.
  terminated.get_future().get();
  // The callback is still parked here, because its release is set only afterwards. Destruction on
  // this path must therefore return by itself; an endless wait for hand-offs would hang the test.
  acceptor.reset();
  release.set_value();
  EXPECT_EQ(seen.get_future().get(), "alive");
}

TEST(TCPAcceptor, HandOffsInFlightAreCapped) {
  std::atomic<int> accept_calls{0};
  auto acceptor = TCPAcceptor::Create([&](int s, sockaddr* address, socklen_t* length) {
    // Counted on entry, before accept4 can block. An accept thread already waiting for the extra
    // client would thus show up as one call above the cap.
    ++accept_calls;
    return ::accept4(s, address, length, SOCK_CLOEXEC);
  });
  // Hand-offs are detached and may still wake after the test returns: what
  // they wait on is theirs as much as the test's.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int released = 0;
  };
  const auto gate = std::make_shared<Gate>();
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [gate](int s, std::string) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Each callback takes a ticket and leaves once released exceeds it: released = 1 frees
        // ticket 0 and keeps ticket 1 waiting.
        const int mine = gate->started++;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released > mine; });
        ::close(s);
      },
      std::to_string(port), "127.0.0.1", false));
  // One client at a time, so the listener's short queue never overflows.
  std::vector<std::unique_ptr<Client>> clients;
  std::unique_lock<std::mutex> lock(gate->mutex);
  // Makes one connection more than the cap. With a cap of 2, rounds 0 and 1 wait for their
  // callbacks to start, while round 2 only connects, since its callback cannot start yet.
  for (int i = 0; i <= TCPAcceptor::kMaxHandOffs; ++i) {
    clients.push_back(std::make_unique<Client>());
    lock.unlock();
    ASSERT_TRUE(clients.back()->Connect(port));  // the last one waits in the kernel's queue
    lock.lock();
    if (i < TCPAcceptor::kMaxHandOffs) {
      ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return gate->started > i; }));
    }
  }
  // With every slot taken the accept thread waits before accepting again.
  EXPECT_EQ(accept_calls.load(), TCPAcceptor::kMaxHandOffs);
  EXPECT_EQ(gate->started, TCPAcceptor::kMaxHandOffs);
  // Lets ticket 0 go. Its slot passes to the client left in the queue, which brings started to one
  // above the cap.
  gate->released = 1;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return gate->started == TCPAcceptor::kMaxHandOffs + 1;
  }));
  // The highest ticket equals the cap, so this value lets every callback out.
  gate->released = TCPAcceptor::kMaxHandOffs + 1;
  gate->changed.notify_all();
  // The callbacks need this mutex to leave their wait, so it is given up before the acceptor is
  // taken down.
  lock.unlock();
  acceptor->Terminate();
}


// The last owner lets go while a hand-off still runs: the acceptor waits for
// it, so no callback runs on past its owner (or into the process's exit).
TEST(TCPAcceptor, EndingTheAcceptorWaitsForACallbackStillRunning) {
  auto held = std::make_shared<testing::HeldCall>();
  auto acceptor = TCPAcceptor::Create();
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor->Launch(
      [held](int s, std::string) {
        held->Run();
        ::close(s);
      },
      std::to_string(port), "127.0.0.1", false));
  Client client;
  ASSERT_TRUE(client.Connect(port));
  // Makes sure the callback is running; otherwise the count below could be taken before the
  // hand-off began.
  ASSERT_TRUE(held->entered.Wait(20000));
  EXPECT_EQ(acceptor->AwaitThreads(0), 1);
  // The release needs a thread of its own, because the test thread is about to block in the
  // teardown.
  std::thread releaser = testing::HeldCall::ReleaseSoon(held);
  acceptor->Terminate();
  acceptor.reset();
  // Read straight after the reset, so it holds only if the teardown waited for the callback to
  // end.
  EXPECT_TRUE(held->ended) << "the acceptor went while its callback still ran";
  releaser.join();
  held->done.Wait(20000);
}

}  // namespace
}  // namespace corvane::Net
