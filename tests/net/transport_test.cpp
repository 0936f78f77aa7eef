/*
 * Drives a transport through its public calls while the test plays the other end of the connection
 * through the pair's peer. A table of short scenarios, a two-way load test and a stalled-write
 * test run over three kinds of stream; the remaining tests use a plain pair. Receive and send
 * callbacks run on the transport's own loop threads, so their results come back to the test thread
 * through promises, and waits on them are mostly bounded so that a lost callback shows as a
 * failure. The tests share one process-wide log capture and the transport's default write
 * time-out, so a test that depends on either sets it up before it makes its pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/logging.h"
#include "core/tools.h"
#include "net/transport_impl.h"
#include "tests/support/capture_writer.h"
#include "tests/support/fd_socket.h"
#include "tests/net/tls_support.h"
#include "tests/support/transport_pairs.h"

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

// The writer is registered on the first call and stays registered for the life of the process. It
// is never deleted, so loops that log late in the run still find it. Lines logged before the first
// call are not captured, which is why tests that read the log call this before making a pair.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* w = new CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(Core::Logging::kWarning, 0);
    return w;
  }();
  return *writer;
}

struct Received {
  std::string data;
  // Starts at -1 so that the empty result returned after a time-out cannot pass a check for code
  // 0.
  int error = -1;
};

// A receive callback that fulfils a future.
struct Catch {
  // std::promise can only be moved, so sharing it makes the callback copyable. It also keeps the
  // promise alive when a callback runs after its Catch has gone out of scope. The promise must
  // stay declared before the future, because members are initialised in declaration order.
  std::shared_ptr<std::promise<Received>> promise = std::make_shared<std::promise<Received>>();
  std::future<Received> future = promise->get_future();
  IO::Transport::OnRecv Callback() {
    // Each Catch serves one receive: a second set_value on the same promise throws. The bytes are
    // copied into a string here, so the result does not depend on the transport's buffer after the
    // callback returns.
    return [p = promise](const uint8_t* data, size_t count, int error) {
      p->set_value({std::string(reinterpret_cast<const char*>(data), count), error});
    };
  }
  Received Get() {
    if (future.wait_for(10s) == std::future_status::ready) return future.get();
    ADD_FAILURE() << "no answer within 10 s";
    return {};
  }
  // For a receive that is slow by design (a byte per read, slower still under
  // a tracer or sanitizers): waits as long as the transport keeps taking
  // bytes, and fails once 10 s pass without one.
  Received GetWhileReading(IO::Transport& transport) {
    // The largest value stands for "no count seen yet", so the first expired wait does not end the
    // loop. A receive that never takes a byte fails after two waits, about 20 s: first 0 is
    // compared with the maximum, then 0 with 0.
    uint64_t before = ~uint64_t{0};
    for (;;) {
      if (future.wait_for(10s) == std::future_status::ready) return future.get();
      uint64_t received = 0, sent = 0;
      transport.GetStatistics(received, sent);
      if (received == before) break;
      before = received;
    }
    ADD_FAILURE() << "the receive stopped taking bytes";
    return {};
  }
};

using Scenario = std::function<void(TransportPair&)>;

struct Case {
  const char* name;
  Scenario run;
};

// Each entry runs on a fresh pair. A failed ASSERT returns from that entry's lambda only, so the
// entries after it still run. Callbacks that capture locals by reference need the entry to wait
// for them before it returns.
const Case kCases[] = {
    {"partial Recv delivers what one read gives",
     [](TransportPair& p) {
       ASSERT_TRUE(WriteAll(*p.peer, std::string(30, 'a')));
       Catch c;
       ASSERT_TRUE(p.transport->Recv(100, c.Callback()));
       const Received r = c.Get();
       EXPECT_EQ(r.error, 0);
       // A stream may hand over any part of the 30 bytes in one read, so the size is checked as a
       // range and the content against a string of the size that came.
       EXPECT_GE(r.data.size(), 1u);
       EXPECT_LE(r.data.size(), 30u);
       EXPECT_EQ(r.data, std::string(r.data.size(), 'a'));
     }},
    {"RecvExact waits for every byte",
     [](TransportPair& p) {
       Catch c;
       ASSERT_TRUE(p.transport->RecvExact(100, c.Callback()));
       ASSERT_TRUE(WriteAll(*p.peer, std::string(40, 'x')));
       // With 40 of the 100 bytes written the receive must still be pending; the 50 ms wait has to
       // expire before the rest is sent.
       ASSERT_EQ(c.future.wait_for(50ms), std::future_status::timeout);
       ASSERT_TRUE(WriteAll(*p.peer, std::string(60, 'y')));
       const Received r = c.Get();
       EXPECT_EQ(r.error, 0);
       EXPECT_EQ(r.data, std::string(40, 'x') + std::string(60, 'y'));
     }},
    {"RecvUntilChars leaves the following byte in place",
     [](TransportPair& p) {
       // Delimiter and following byte go out in one write, so a single read can pick up both. The
       // one-byte receive then shows that the "b" read past the delimiter was kept for the next
       // caller.
       ASSERT_TRUE(WriteAll(*p.peer, "a\r\n\r\nb"));
       Catch head, rest;
       ASSERT_TRUE(p.transport->RecvUntilChars("\r\n\r\n", head.Callback()));
       ASSERT_TRUE(p.transport->RecvExact(1, rest.Callback()));
       const Received h = head.Get();
       EXPECT_EQ(h.error, 0);
       EXPECT_EQ(h.data, "a\r\n\r\n");
       const Received r = rest.Get();
       EXPECT_EQ(r.error, 0);
       EXPECT_EQ(r.data, "b");
     }},
    {"RecvUntil stops at its limit with code 32",
     [](TransportPair& p) {
       // Writing kUntilLimit bytes can block until the transport reads, so it needs its own
       // thread. The first receive ends exactly at the limit without having met a newline, and the
       // second starts at the next byte, "Q".
       std::thread writer(
           [&] { WriteAll(*p.peer, std::string(IO::TransportImpl::kUntilLimit, 'z') + "Q\n"); });
       Catch line, next;
       ASSERT_TRUE(p.transport->RecvUntil('\n', line.Callback()));
       ASSERT_TRUE(p.transport->RecvUntil('\n', next.Callback()));
       const Received l = line.GetWhileReading(*p.transport);
       EXPECT_EQ(l.error, IO::kIncomplete);
       EXPECT_EQ(l.data.size(), IO::TransportImpl::kUntilLimit);
       const Received n = next.Get();
       EXPECT_EQ(n.error, 0);
       EXPECT_EQ(n.data, "Q\n");
       if (::testing::Test::HasFailure()) p.peer->Close();  // a writer left blocked
       writer.join();
     }},
    {"an early close gives the bytes read and then 104",
     [](TransportPair& p) {
       Catch c;
       ASSERT_TRUE(p.transport->RecvExact(8, c.Callback()));
       ASSERT_TRUE(WriteAll(*p.peer, "12345"));
       p.peer->Close();
       const Received r = c.Get();
       EXPECT_EQ(r.data, "12345");
       // The 3 in the expected line matches what is still missing: 8 bytes asked for, 5 received.
       EXPECT_EQ(r.error, IO::kStreamEnded);
       // The log tells the end of the stream by its own text.
       EXPECT_TRUE(Log().Contains("Read(3): " + IO::ErrorText(IO::kStreamEnded) + " (104)"));
     }},
    {"a delimiter receive cut short drops its bytes",
     [](TransportPair& p) {
       Catch c;
       // The bytes and the close both precede the receive, so it meets the end of the stream
       // without a newline. Unlike RecvExact, which hands over what it got, a delimiter receive
       // reports the error with no data.
       ASSERT_TRUE(WriteAll(*p.peer, "abc"));
       p.peer->Close();
       ASSERT_TRUE(p.transport->RecvUntil('\n', c.Callback()));
       const Received r = c.Get();
       EXPECT_EQ(r.data, "");
       EXPECT_EQ(r.error, IO::kStreamEnded);
     }},
    {"RecvExactInto fills the caller's storage, in order with other receives",
     [](TransportPair& p) {
       // Six dots with a four-byte receive starting at offset 1 leave one guard byte on each side.
       // The final ".BODY." shows that nothing was written outside the requested range.
       auto storage = std::make_shared<std::string>(6, '.');
       Catch head, body;
       ASSERT_TRUE(p.transport->RecvExact(2, head.Callback()));
       // The callback keeps the storage alive until the transport is done with it.
       ASSERT_TRUE(p.transport->RecvExactInto(
           storage->data() + 1, 4,
           [storage, done = body.Callback()](const uint8_t* d, size_t n, int e) { done(d, n, e); }));
       // This write spans both receives: "hd" completes the first, and "BO" is only half of the
       // second, which must stay pending until "DY" arrives.
       ASSERT_TRUE(WriteAll(*p.peer, "hdBO"));
       ASSERT_EQ(body.future.wait_for(50ms), std::future_status::timeout);
       ASSERT_TRUE(WriteAll(*p.peer, "DY"));
       EXPECT_EQ(head.Get().data, "hd");
       const Received r = body.Get();
       EXPECT_EQ(r.error, 0);
       EXPECT_EQ(r.data, "BODY");
       EXPECT_EQ(*storage, ".BODY.");
     }},
    {"an early close into the caller's storage gives the bytes read and then 104",
     [](TransportPair& p) {
       auto storage = std::make_shared<std::string>(8, '.');
       Catch c;
       ASSERT_TRUE(p.transport->RecvExactInto(
           storage->data(), 8,
           [storage, done = c.Callback()](const uint8_t* d, size_t n, int e) { done(d, n, e); }));
       ASSERT_TRUE(WriteAll(*p.peer, "123"));
       p.peer->Close();
       // The count passed to the callback is the number of bytes that came, 3 of the 8, not the
       // size of the storage.
       const Received r = c.Get();
       EXPECT_EQ(r.data, "123");
       EXPECT_EQ(r.error, IO::kStreamEnded);
     }},
    {"two RecvExact posted back to back are served in order",
     [](TransportPair& p) {
       Catch first, second;
       ASSERT_TRUE(p.transport->RecvExact(4, first.Callback()));
       ASSERT_TRUE(p.transport->RecvExact(4, second.Callback()));
       ASSERT_TRUE(WriteAll(*p.peer, "ABCDEFGH"));
       EXPECT_EQ(first.Get().data, "ABCD");
       EXPECT_EQ(second.Get().data, "EFGH");
     }},
    {"zero-length operations complete at once with code 0",
     [](TransportPair& p) {
       Catch c;
       // The peer has written nothing, so this completes only if a zero-length receive does not
       // wait for the stream.
       ASSERT_TRUE(p.transport->Recv(0, c.Callback()));
       const Received r = c.Get();
       EXPECT_EQ(r.data, "");
       EXPECT_EQ(r.error, 0);
       // Preset to a value no check expects, so a Send that leaves the code unset is noticed.
       int error = -5;
       EXPECT_EQ(p.transport->Send("", 0, error), 0);
       EXPECT_EQ(error, 0);
       std::promise<std::pair<size_t, int>> sent;
       ASSERT_TRUE(p.transport->Send("", 0, [&](size_t n, int e) { sent.set_value({n, e}); }));
       EXPECT_EQ(sent.get_future().get(), std::make_pair(size_t{0}, 0));
     }},
    {"sends of both kinds reach the peer in issue order",
     [](TransportPair& p) {
       // Fulfilled by the second send, "two,", and only with 0 if all four of its bytes were
       // reported sent without error.
       std::promise<int> first_done;
       ASSERT_TRUE(p.transport->Send("one,", 4, [](size_t, int) {}));
       ASSERT_TRUE(p.transport->Send(
           "two,", 4, [&](size_t n, int e) { first_done.set_value(n == 4 && e == 0 ? 0 : -1); }));
       int error = -1;
       // This call returns once its bytes are sent, yet two queued sends were issued before it. It
       // must not overtake them, or the peer would read "three" too early.
       EXPECT_EQ(p.transport->Send("three", 5, error), 5);
       EXPECT_EQ(error, 0);
       EXPECT_EQ(first_done.get_future().get(), 0);
       EXPECT_EQ(ReadExactly(*p.peer, 13), "one,two,three");
       uint64_t received = 0, sent = 0;
       p.transport->GetStatistics(received, sent);
       // Queued and synchronous sends count alike: 4 + 4 + 5 = 13.
       EXPECT_EQ(sent, 13u);
     }},
    {"synchronous sends behind a queue that is stuck, then drained, keep the issue order",
     [](TransportPair& p) {
       // The peer reads nothing yet: the first block stalls the send loop,
       // so the sends after it find a queue, and later an empty one.
       const std::string big(4u << 20, 'b');
       ASSERT_TRUE(p.transport->Send(big.data(), big.size(), [](size_t, int) {}));
       std::string expected = big;
       // Builds the stream in issue order, as in "a0,s0;a1,s1;", where "a" marks a queued send and
       // "s" the synchronous one that follows it.
       for (int i = 0; i < 200; ++i)
         expected += "a" + std::to_string(i) + ",s" + std::to_string(i) + ";";
       std::atomic<bool> all_sent{true};
       // The synchronous sends block until the peer takes the big block, so they run on their own
       // thread while this one reads. Doing both in turn on one thread would hang.
       std::thread sender([&] {
         for (int i = 0; i < 200; ++i) {
           const std::string queued = "a" + std::to_string(i) + ",";
           const std::string waited = "s" + std::to_string(i) + ";";
           int error = 0;
           if (!p.transport->Send(queued.data(), queued.size(), [](size_t, int) {}) ||
               p.transport->Send(waited.data(), waited.size(), error) !=
                   static_cast<int>(waited.size()))
             all_sent = false;
         }
       });
       const std::string got = ReadExactly(*p.peer, expected.size());
       sender.join();
       EXPECT_TRUE(all_sent);
       EXPECT_EQ(got.size(), expected.size());
       // Comparing to a bool keeps a failure from printing two strings of over 4 MiB; the message
       // gives the offset of the first difference instead.
       EXPECT_TRUE(got == expected) << "first difference at "
                                    << std::mismatch(got.begin(), got.end(), expected.begin(),
                                                     expected.end()).first - got.begin();
     }},
    {"Shutdown wakes a blocked receive on its own loop",
     [](TransportPair& p) {
       std::promise<std::pair<int, std::string>> woke;
       ASSERT_TRUE(p.transport->Recv(10, [&](const uint8_t*, size_t, int error) {
         woke.set_value({error, Core::Tools::GetThreadName()});
       }));
       auto future = woke.get_future();
       // The wait must expire first, which shows that the receive was really blocked and that
       // Shutdown is what ended it.
       ASSERT_EQ(future.wait_for(50ms), std::future_status::timeout);
       p.transport->Shutdown();
       ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
       const auto [error, thread] = future.get();
       EXPECT_NE(error, 0);
       // The callback has to run on the receive loop, not on the thread that called Shutdown.
       EXPECT_EQ(thread, "recv:" + p.transport->GetDescription());
     }},
    {"calls after Shutdown are refused",
     [](TransportPair& p) {
       p.transport->Shutdown();
       // A second Shutdown must be accepted quietly.
       p.transport->Shutdown();
       EXPECT_FALSE(p.transport->IsOpen());
       int error = 77;
       EXPECT_EQ(p.transport->Send("x", 1, error), -1);
       // A refused send returns -1 and leaves the caller's error code as it was.
       EXPECT_EQ(error, 77);
       EXPECT_EQ(p.transport->Send("x", 1), -1);
       EXPECT_FALSE(p.transport->Send("x", 1, [](size_t, int) { ADD_FAILURE(); }));
       // A refused call returns false and must not run its callback as well, so being called at
       // all is a failure.
       const auto never = [](const uint8_t*, size_t, int) { ADD_FAILURE(); };
       EXPECT_FALSE(p.transport->Recv(1, never));
       EXPECT_FALSE(p.transport->RecvExact(1, never));
       EXPECT_FALSE(p.transport->RecvUntil('\n', never));
       EXPECT_FALSE(p.transport->RecvUntilChars("\n", never));
       EXPECT_TRUE(Log().Contains("We're dead."));
     }},
};

// Every kind of stream a transport runs over.
class OverEachStream : public ::testing::TestWithParam<PairKind> {
 protected:
  // Skipping here keeps the test body from running. The check goes by the stream's name, so it
  // must change together with the entry in kStreams.
  void SetUp() override {
    if (std::string(GetParam().name) == "tls_node" && TestAuthorityDir().empty())
      GTEST_SKIP() << "the build compiled in its own authority";
  }
};
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
const auto kStreams = ::testing::Values(PairKind{"plain", MakePlainPair},
                                        PairKind{"tls", MakeTlsPair},
                                        PairKind{"tls_node", MakeNodeTlsPair});
std::string StreamName(const ::testing::TestParamInfo<PairKind>& info) { return info.param.name; }

using TransportSemantics = OverEachStream;

TEST_P(TransportSemantics, Table) {
  // Installs the log capture before a transport exists, since some entries look for lines that it
  // logs.
  Log();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TransportPair pair = GetParam().make();
    ASSERT_TRUE(pair.transport);
    ASSERT_TRUE(pair.peer);
    c.run(pair);
    pair.transport->Shutdown();
  }
}

// Both directions at once: each side sends 64 MiB while receiving 64 MiB.
TEST_P(TransportSemantics, FullDuplexUnderLoad) {
  constexpr size_t kTotal = 64u << 20;
  constexpr size_t kChunk = 256u << 10;
  TransportPair pair = GetParam().make();
  ASSERT_TRUE(pair.transport);
  std::string block(kChunk, '\0');
  // The pattern repeats every 256 bytes and neighbours differ (7, 38, 69, ...), so a block shifted
  // by a few bytes does not compare equal.
  for (size_t i = 0; i < kChunk; ++i) block[i] = static_cast<char>(i * 31 + 7);

  // The peer echoes nothing: it writes its 64 MiB and checks what it reads.
  std::atomic<bool> peer_read_ok{true};
  // The peer reads and writes on separate threads. If it finished writing before it read, both
  // directions could fill their buffers and neither side would move.
  std::thread peer_reader([&] {
    for (size_t done = 0; done < kTotal; done += kChunk)
      if (ReadExactly(*pair.peer, kChunk) != block) {
        peer_read_ok = false;
        return;
      }
  });
  std::thread peer_writer([&] {
    for (size_t done = 0; done < kTotal; done += kChunk) WriteAll(*pair.peer, block);
  });

  std::promise<bool> received_all;
  // Declared before it is assigned because the lambda calls itself by this name. Callbacks on the
  // receive loop use it by reference, so it must live until received_all is fulfilled.
  std::function<void(size_t)> receive_next;
  receive_next = [&](size_t done) {
    // One receive is outstanding at a time: the callback posts the next one from the receive loop.
    // It captures done by value because the call that owned it has returned by then. 64 MiB in 256
    // KiB chunks makes 256 rounds.
    pair.transport->RecvExact(kChunk, [&, done](const uint8_t* data, size_t count, int error) {
      if (error != 0 || count != kChunk || std::memcmp(data, block.data(), kChunk) != 0) {
        received_all.set_value(false);
      } else if (done + kChunk == kTotal) {
        received_all.set_value(true);
      } else {
        receive_next(done + kChunk);
      }
    });
  };
  receive_next(0);
  bool sent_ok = true;
  for (size_t done = 0; done < kTotal && sent_ok; done += kChunk)
    sent_ok = pair.transport->Send(block.data(), kChunk) == static_cast<int>(kChunk);

  auto received = received_all.get_future();
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(received.get());
  EXPECT_TRUE(sent_ok);
  peer_reader.join();
  peer_writer.join();
  EXPECT_TRUE(peer_read_ok);
  uint64_t in = 0, out = 0;
  pair.transport->GetStatistics(in, out);
  // The counts are payload bytes: the same totals are expected over TLS, where the stream itself
  // carries more.
  EXPECT_EQ(in, kTotal);
  EXPECT_EQ(out, kTotal);
  pair.transport->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Streams, TransportSemantics, kStreams, StreamName);

TEST(Transport, LoopsAreNamedAfterTheSocket) {
  TransportPair pair = MakePlainPair();
  std::promise<std::string> name;
  // The completion runs on the send loop, so the thread name it reads is that loop's own.
  pair.transport->Send("x", 1, [&](size_t, int) { name.set_value(Core::Tools::GetThreadName()); });
  EXPECT_EQ(name.get_future().get(), "send:plain");
  EXPECT_EQ(pair.transport->GetDirection(), 0);
  pair.transport->Shutdown();
}

TEST(Transport, ImpossibleRequestsFailWithoutHarm) {
  TransportPair pair = MakePlainPair();
  EXPECT_FALSE(pair.transport->Recv(1, nullptr));
  EXPECT_FALSE(pair.transport->Send("x", 1, IO::Transport::OnSent()));
  // A size no buffer can hold: reported on the loop, and the transport goes on.
  Catch huge, next;
  ASSERT_TRUE(pair.transport->RecvExact(SIZE_MAX, huge.Callback()));
  // Posted behind the failing request. That it gets "ok" shows that the failed one took no bytes
  // from the stream.
  ASSERT_TRUE(pair.transport->RecvExact(2, next.Callback()));
  ASSERT_TRUE(WriteAll(*pair.peer, "ok"));
  const Received h = huge.Get();
  EXPECT_EQ(h.data, "");
  EXPECT_EQ(h.error, ENOMEM);
  EXPECT_EQ(next.Get().data, "ok");
  // A synchronous send longer than its count can state is refused before a
  // byte is read from the (here far shorter) buffer.
  int error = 0;
  // 2147483648 is one more than the largest int, the type in which Send returns its count.
  EXPECT_EQ(pair.transport->Send("x", size_t{1} << 31, error), -1);
  EXPECT_EQ(error, EMSGSIZE);
  ASSERT_EQ(pair.transport->Send("y", 1), 1);
  // "y" is the first byte the peer sees, so nothing of the refused sends went out.
  EXPECT_EQ(ReadExactly(*pair.peer, 1), "y");
  pair.transport->Shutdown();
}

TEST(Transport, ReceiveBufferFollowsTheBytesThatCameAndShrinksAfterALargeOne) {
  TransportPair pair = MakePlainPair();
  auto* impl = dynamic_cast<IO::TransportImpl*>(pair.transport.get());
  ASSERT_NE(impl, nullptr);
  constexpr size_t kAnnounced = (16u << 20) - 1;
  // A peer announces almost 16 MiB and sends ten bytes of it.
  Catch big;
  ASSERT_TRUE(pair.transport->RecvExact(kAnnounced, big.Callback()));
  ASSERT_TRUE(WriteAll(*pair.peer, std::string(10, 'x')));
  const auto until = std::chrono::steady_clock::now() + 10s;
  uint64_t received = 0, sent = 0;
  // The capacity is of interest while the receive is still pending, so no future can signal the
  // moment. Polling the statistics waits until the ten bytes have been taken.
  while (received < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    pair.transport->GetStatistics(received, sent);
  }
  EXPECT_EQ(received, 10u);
  // The buffer may grow by what has arrived, not by the 16777215 bytes that were asked for.
  EXPECT_LE(impl->ReceiveBufferCapacity(), IO::TransportImpl::kRecvStep);

  // The rest arrives: all of it is delivered, then the buffer is small again.
  std::string rest(kAnnounced - 10, '\0');
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<char>(i * 7);
  // The rest is far larger than a socket buffer usually holds, so it is written from a second
  // thread while the test waits for the result.
  std::thread writer([&] { WriteAll(*pair.peer, rest); });
  const Received got = big.Get();
  writer.join();
  EXPECT_EQ(got.error, 0);
  ASSERT_EQ(got.data.size(), kAnnounced);
  EXPECT_EQ(got.data.substr(10), rest);
  const auto shrunk = std::chrono::steady_clock::now() + 5s;
  // The future becomes ready inside the callback, and the buffer may shrink only after that
  // callback returns, so the check polls for a while.
  while (impl->ReceiveBufferCapacity() > IO::TransportImpl::kRecvResting &&
         std::chrono::steady_clock::now() < shrunk)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(impl->ReceiveBufferCapacity(), IO::TransportImpl::kRecvResting);

  // Delimited and partial receives follow the same rule.
  Catch line;
  ASSERT_TRUE(pair.transport->RecvUntil('\n', line.Callback()));
  ASSERT_TRUE(WriteAll(*pair.peer, std::string(100000, 'y') + "\n"));
  EXPECT_EQ(line.GetWhileReading(*pair.transport).data.size(), 100001u);
  Catch some;
  // Asks for 1 GiB and gets one byte: the size of the request alone must not enlarge the buffer.
  ASSERT_TRUE(pair.transport->Recv(1u << 30, some.Callback()));
  ASSERT_TRUE(WriteAll(*pair.peer, "z"));
  EXPECT_EQ(some.Get().data, "z");
  EXPECT_LE(impl->ReceiveBufferCapacity(), IO::TransportImpl::kRecvResting);
  pair.transport->Shutdown();
}

TEST(Transport, LastReferenceMayBeDroppedInsideItsOwnCallback) {
  TransportPair pair = MakePlainPair();
  std::promise<void> done;
  IO::Transport::Ptr held = pair.transport;
  pair.transport.reset();
  // Captures held by reference, so the callback adds no reference of its own and the reset inside
  // it drops the last one the test has, on the receive loop. The promise is set last: once the
  // test returns, held and done are gone.
  held->Recv(1, [&held, &done](const uint8_t*, size_t, int) {
    held->Shutdown();
    held.reset();
    done.set_value();
  });
  // The close ends the pending receive, which is what runs the callback.
  pair.peer->Close();
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Makes pairs whose transports carry a short write time-out.
class ShortWriteTimeout {
 public:
  // The old default is read in the initialiser, before the body replaces it. The setting is
  // process-wide, so the guard must exist before the pair that should pick it up.
  explicit ShortWriteTimeout(int64_t milliseconds) : saved_(IO::Transport::GetDefaultWriteTimeout()) {
    IO::Transport::SetDefaultWriteTimeout(milliseconds);
  }
  // Restores the default on early returns from a failed ASSERT too, so later tests do not inherit
  // the short time-out.
  ~ShortWriteTimeout() { IO::Transport::SetDefaultWriteTimeout(saved_); }

 private:
  const int64_t saved_;
};

size_t CountLines(const std::string& needle) {
  // Takes one copy of the lines, so both iterators belong to the same container. A line counts
  // once however often it holds the needle.
  const auto lines = Log().Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(needle) != std::string::npos;
  }));
}

using StalledPeer = OverEachStream;

// The peer reads the first megabyte and then nothing more: the write that
// meets the full socket fails once the write time-out passes, with one line,
// and takes the transport down with it, so that what waits behind it (a
// queued send, a receive, the owner's Shutdown) ends too.
TEST_P(StalledPeer, AWriteThatGetsNoRoomFailsTheTransportAtItsDeadline) {
  constexpr int64_t kDeadlineMs = 1000;
  ShortWriteTimeout deadline(kDeadlineMs);
  // Earlier tests share the log; clearing it makes the later count of "(110)" cover this test
  // alone.
  Log().Clear();
  TransportPair pair = GetParam().make();
  ASSERT_TRUE(pair.transport);
  constexpr size_t kRead = 1u << 20;
  std::thread peer([&] { ReadExactly(*pair.peer, kRead); });  // then stops reading
  Catch receive;
  ASSERT_TRUE(pair.transport->Recv(1, receive.Callback()));

  const std::string block(256u << 10, 'b');
  const auto started = std::chrono::steady_clock::now();
  int error = 0;
  int sent = 0;
  size_t total = 0;
  // Far more than any socket buffer holds.
  while (total < (1u << 30)) {
    sent = pair.transport->Send(block.data(), block.size(), error);
    // Leaves on a short or failed send, so total counts whole blocks only. The peer takes 1 MiB,
    // four blocks of 256 KiB, so at least those must have been accepted.
    if (sent != static_cast<int>(block.size())) break;
    total += block.size();
  }
  const auto stalled_for = std::chrono::steady_clock::now() - started;
  peer.join();
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GE(total, kRead);
  // The deadline plus generous room for a loaded machine.
  EXPECT_LT(stalled_for, std::chrono::milliseconds(kDeadlineMs) + 20s);
  // ETIMEDOUT is 110 on Linux. Exactly one such line means that the work ended along with the
  // failed write does not report the time-out again.
  EXPECT_EQ(CountLines("(110)"), 1u);

  // Behind it: a queued send fails, the receive ends, nothing more goes out.
  std::promise<int> queued;
  const bool posted = pair.transport->Send("x", 1, [&](size_t, int code) { queued.set_value(code); });
  // The transport may already be down and refuse the send. A refused send never runs its callback,
  // so waiting on the future would then hang; only an accepted one has to report an error.
  if (posted) {
    EXPECT_NE(queued.get_future().get(), 0);
  }
  // The peer never wrote anything, so this receive can end only because the transport went down.
  EXPECT_NE(receive.Get().error, 0);
  EXPECT_EQ(pair.transport->Send("x", 1), -1);
  const auto shutdown = std::chrono::steady_clock::now();
  pair.transport->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown, 10s);
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledPeer, kStreams, StreamName);

// A send's completion (on the send loop) shuts the transport down while a
// receive callback waits in a synchronous send queued on that same loop:
// neither loop may wait for the other.
TEST(Transport, ShutdownFromItsSendLoopWhileTheReceiveLoopWaitsToSend) {
  TransportPair pair = MakePlainPair();
  std::promise<void> go;
  auto released = go.get_future().share();
  std::promise<void> shut;
  ASSERT_TRUE(pair.transport->Send("a", 1, [&, released](size_t, int) {
    // Holds the send loop inside this completion until the receive callback is waiting behind it;
    // only then does Shutdown run here.
    released.wait();
    pair.transport->Shutdown();
    shut.set_value();
  }));
  // Queued behind the first: a synchronous send must now wait on the loop.
  ASSERT_TRUE(pair.transport->Send("b", 1, [](size_t, int) {}));
  std::promise<int> inner;
  std::promise<void> sending;
  ASSERT_TRUE(pair.transport->Recv(1, [&](const uint8_t*, size_t, int) {
    // Set just before the send, because the send itself blocks and nothing after it would run in
    // time.
    sending.set_value();
    inner.set_value(pair.transport->Send("c", 1));
  }));
  ASSERT_TRUE(WriteAll(*pair.peer, "r"));
  sending.get_future().wait();
  std::this_thread::sleep_for(100ms);  // into its wait on the send loop (a shorter one tests less)
  go.set_value();
  auto done = shut.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "Shutdown waits on its own loops";
  auto result = inner.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // Either outcome is fine, 1 if "c" still went out or -1 if the shutdown came first. What matters
  // is that the call returned.
  EXPECT_LE(result.get(), 1);
}

}  // namespace
}  // namespace corvane::testing
