// Keep-device links: numbered packets, the reconnect automaton, the replay
// after a new byte transport, the sent store's ceiling and the end of a
// connection the automaton gives up on.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/semaphore.h"
#include "tests/usb/devices/transport_support.h"
#include "tests/support/eventually.h"
#include "usb/devices/link_packet.h"
#include "usb/engine/core/le_bytes.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;
using Ptr = std::shared_ptr<USB::TiloUSBTransport>;

Ptr Make(unsigned id, std::shared_ptr<IO::Transport> io, TestDelegate& delegate,
         bool keepdev = true) {
  return std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(id, 0, keepdev, std::move(io), delegate.Shared(), delegate.loop()));
}

std::string NumberedReset(std::uint64_t n) { return Packet(13, 16, Le64(n) + Packet(6, 0)); }

class Replay : public ::testing::Test {
 protected:
  ShortTimings timings_{3000};
  TranslatorDoubles doubles_;
  TestDelegate delegate_;
};

TEST_F(Replay, NumbersStartAtOneAndSkipZeroAfterTheLast) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(70, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*pair.peer, 24),
            std::string("\x0D\0\0\0\x10\0\0\0\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0", 24));
  t->SetPacketCounterForTest(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*pair.peer, 48),
            NumberedReset(std::numeric_limits<std::uint64_t>::max()) + NumberedReset(1));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// Sends while the link is down are stored and answered 0; a new byte
// transport gets every unacknowledged packet in number order before any
// newer one; a second new transport while connected retires the first and
// replays again.
TEST_F(Replay, StoredPacketsGoOutFirstOnEachNewLink) {
  delegate_.OnReconnecting([](unsigned) { return true; });
  TransportPair first = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(71, first.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*first.peer, 24), NumberedReset(1));
  first.peer->Close();
  ASSERT_TRUE(delegate_.WaitFor("reconnecting"));
  ASSERT_TRUE(Eventually([&] { return t->IsWaitingReconnect(); }));
  boost::posix_time::ptime start;
  long seconds = 0;
  EXPECT_TRUE(t->GetReconnectTimeout(start, seconds));
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(t->Sent().GetStat(), "[3]: 1, 2, 3");

  TransportPair second = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(second.transport, {}));
  EXPECT_FALSE(t->IsWaitingReconnect());
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*second.peer, 96),
            NumberedReset(1) + NumberedReset(2) + NumberedReset(3) + NumberedReset(4));
  ASSERT_TRUE(WriteAll(*second.peer, Packet(14, 16, Le64(1) + Le64(3))));
  ASSERT_TRUE(Eventually([&] { return t->Sent().GetStat() == "[2]: 2, 4"; }))
      << t->Sent().GetStat();

  TransportPair third = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(third.transport, {}));
  EXPECT_EQ(ReadExactly(*second.peer, 1), "");  // retired
  EXPECT_EQ(ReadExactly(*third.peer, 48), NumberedReset(2) + NumberedReset(4));
  EXPECT_EQ(delegate_.Count("reconnecting"), 1);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// A send error and a read error on one link start one reconnect.
TEST_F(Replay, TwoFailuresStartOneReconnect) {
  delegate_.OnReconnecting([](unsigned) { return true; });
  auto io = std::make_shared<ScriptedIo>();
  Ptr t = Make(72, io, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(io->WaitPending());
  // Both failures are seen before the own loop handles either.
  auto gate = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([gate] { gate->Wait(10000); });
  EXPECT_EQ(t->sendReset(), 0);  // the scripted transport refuses queued sends
  ASSERT_TRUE(io->Answer("", IO::kNotConnected));
  gate->Signal();
  EXPECT_TRUE(WaitLog("#UT reconnect already in progress"));
  EXPECT_TRUE(WaitLog("#UT start timeout for reconnect"));
  EXPECT_EQ(delegate_.Count("reconnecting"), 1);
  EXPECT_TRUE(t->IsWaitingReconnect());
  EXPECT_EQ(delegate_.Count("terminated"), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// The old link's failure is seen before a reconnect hands over a new link
// but reaches the own loop after it: the new link stays up and carries the
// traffic, and no reconnect starts.
TEST_F(Replay, AFailureOfAReplacedLinkLeavesTheNewOneUp) {
  delegate_.OnReconnecting([](unsigned) { return true; });
  auto old = std::make_shared<ScriptedIo>();
  Ptr t = Make(77, old, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(old->WaitPending());
  auto gate = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([gate] { gate->Wait(10000); });
  ASSERT_TRUE(old->Answer("", IO::kNotConnected));  // seen while the old link is current
  TransportPair fresh = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(fresh.transport, {}));
  gate->Signal();
  auto drained = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([drained] { drained->Signal(); });
  ASSERT_TRUE(drained->Wait(10000));

  EXPECT_FALSE(t->IsWaitingReconnect());
  EXPECT_TRUE(t->online());
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*fresh.peer, 24), NumberedReset(1));
  ASSERT_TRUE(WriteAll(*fresh.peer, Packet(14, 8, Le64(1))));
  EXPECT_TRUE(Eventually([&] { return t->Sent().Empty(); })) << t->Sent().GetStat();
  EXPECT_EQ(delegate_.Count("reconnecting"), 0);
  EXPECT_EQ(delegate_.Count("terminated"), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// The link fails and the transport starts waiting, but the other node's ask
// brings a new link before this side's own ask is made: the new link carries
// the traffic and no ask goes out, which would have the server broker a
// second channel and cut the new link again.
TEST_F(Replay, ANewLinkBeforeTheAskIsMadeLeavesNothingToAsk) {
  delegate_.OnReconnecting([](unsigned) { return true; });
  auto old = std::make_shared<ScriptedIo>();
  Ptr t = Make(78, old, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(old->WaitPending());
  auto first = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([first] { first->Wait(10000); });
  ASSERT_TRUE(old->Answer("", IO::kNotConnected));  // queues the failure's step
  // Holds the loop after that step, before the ask it queues.
  auto second = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([second] { second->Wait(10000); });
  first->Signal();
  ASSERT_TRUE(Eventually([&] { return t->IsWaitingReconnect(); }));
  TransportPair fresh = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(fresh.transport, {}));
  second->Signal();
  auto drained = std::make_shared<Core::Semaphore>();
  t->OwnLoop()->Perform([drained] { drained->Signal(); });
  ASSERT_TRUE(drained->Wait(10000));

  EXPECT_EQ(delegate_.Count("reconnecting"), 0);
  EXPECT_FALSE(t->IsWaitingReconnect());
  EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(ReadExactly(*fresh.peer, 24), NumberedReset(1));
  EXPECT_EQ(delegate_.Count("terminated"), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// A refused reconnect, no link within the wait, or keep-device switched
// off: the sharing side ends, reporting each step once.
TEST(ReplayGiveUp, TheSharingSideEndsOnceEachWay) {
  ShortTimings timings(200);
  TranslatorDoubles doubles;
  struct Row {
    const char* name;
    bool accept;
    bool disable;
    int reconnecting;
    bool corrupt = false;  // the peer sends a numbered packet inside a numbered one
  };
  for (const Row& row :
       {Row{"refused", false, false, 1}, Row{"no link in time", true, false, 1},
        Row{"keep-device off", true, true, 0}, Row{"corrupted numbered packet", true, false, 0, true}}) {
    SCOPED_TRACE(row.name);
    TestDelegate delegate;
    delegate.OnReconnecting([&](unsigned) { return row.accept; });
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(73, pair.transport, delegate);
    if (row.disable) t->DisableKeepdev();
    EXPECT_EQ(t->IsKeepdevEnabled(), !row.disable);
    ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_2", "1-7"), 0));
    ASSERT_TRUE(delegate.WaitFor("launched"));
    if (row.corrupt) {
      ASSERT_TRUE(WriteAll(*pair.peer, Packet(13, 32, Le64(1) + NumberedReset(2))));
    } else {
      pair.peer->Close();
    }
    ASSERT_TRUE(delegate.WaitFor("terminated"));
    auto closed = delegate.WaitFor("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->result, 0);
    EXPECT_TRUE(OwnLoopThread(*t) != closed->thread);
    std::this_thread::sleep_for(300ms);  // a repeated stage would report by now
    EXPECT_EQ(delegate.Count("reconnecting"), row.reconnecting);
    EXPECT_EQ(delegate.Count("closed"), 1);
    EXPECT_EQ(delegate.Count("terminated"), 1);
    EXPECT_FALSE(t->IsWaitingReconnect());
    EXPECT_TRUE(EndAndRelease(t, delegate));
  }
}

TEST_F(Replay, TheStoreCeilingEndsTheConnectionWhileWaiting) {
  USB::TransportTimings limits = USB::GetTransportTimings();
  limits.sentStoreCeiling = 64 * 1024;
  USB::SetTransportTimings(limits);
  delegate_.OnReconnecting([](unsigned) { return true; });
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(74, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  pair.peer->Close();
  ASSERT_TRUE(Eventually([&] { return t->IsWaitingReconnect(); }));
  auto translator = doubles_.For(t.get());
  std::mt19937 random(4);
  int refused = 0;
  for (int i = 1; i <= 40 && refused == 0; ++i) {
    if (translator->Send(MakeRecord(i, 4000, false, random)) != 0) ++refused;
    EXPECT_LE(t->Sent().Bytes(), limits.sentStoreCeiling);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(WaitLog("#UT unacknowledged parcels reached the limit: 16 parcels"));
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// A new link without a key while a key is held keeps records enciphered.
TEST_F(Replay, ANewLinkWithoutAKeyKeepsEnciphering) {
  const std::vector<unsigned char> key = {1, 2, 3, 4, 5, 6, 7, 8};
  TransportPair first = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(75, first.transport, delegate_);
  t->SetRC4Key(key);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  TransportPair second = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(second.transport, {}));
  EXPECT_TRUE(WaitLog("#UT new transport without a key: keeping encryption on"));
  std::mt19937 random(5);
  EXPECT_EQ(doubles_.For(t.get())->Send(MakeRecord(1, 300, false, random)), 0);
  const std::string header = ReadExactly(*second.peer, 16);
  ASSERT_EQ(header.size(), 16u);
  EXPECT_EQ(tilo::le::get32(reinterpret_cast<const std::uint8_t*>(header.data()), 0), 13u);
  const std::string inner = ReadExactly(*second.peer, 8);
  ASSERT_EQ(inner.size(), 8u);
  EXPECT_NE(tilo::le::get32(reinterpret_cast<const std::uint8_t*>(inner.data()), 0) &
                Link::kCipherBit,
            0u);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// The delegate lets go of the transport inside the end report, on the
// transport's own loop.
TEST_F(Replay, TheLastReferenceMayGoInTheEndReport) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(76, pair.transport, delegate_, false);
  std::weak_ptr<USB::TiloUSBTransport> weak = t;
  auto holder = std::make_shared<Ptr>(t);
  delegate_.OnTerminated([holder] { holder->reset(); });
  ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_3", "1-6"), 0));
  ASSERT_TRUE(delegate_.WaitFor("launched"));
  t.reset();
  pair.peer->Close();
  ASSERT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
  // The count reaches zero before the destructor unregisters the transport.
  EXPECT_TRUE(Eventually([] { return Net::Get(76) == nullptr; }));
  delegate_.OnTerminated(nullptr);
}

// Two keep-device transports, the link cut after the k-th packet one side
// wrote, then a fresh pair handed to both: every record arrives once and
// in its sender's order, and both stores drain.
class CutLink : public ::testing::TestWithParam<LinkKind> {};

TEST_P(CutLink, EveryRecordArrivesOnceInOrder) {
  ShortTimings timings(10000);
  TranslatorDoubles doubles;
  struct Row {
    bool cutSharing;
    int k;
  };
  for (const Row& row : {Row{true, 1}, Row{true, 37}, Row{false, 5}, Row{false, 120}}) {
    SCOPED_TRACE(::testing::Message() << (row.cutSharing ? "sharing" : "attaching") << " k="
                                      << row.k);
    TestDelegate delegate, peerDelegate;
    delegate.OnReconnecting([](unsigned) { return true; });
    peerDelegate.OnReconnecting([](unsigned) { return true; });
    auto [a, b] = MakeBackToBack(GetParam());
    ASSERT_TRUE(a && b);
    if (row.cutSharing) {
      a = std::make_shared<CutterIo>(a, row.k);
    } else {
      b = std::make_shared<CutterIo>(b, row.k);
    }
    Ptr sharing = Make(80, a, delegate);
    Ptr attaching = Make(81, b, peerDelegate);
    ASSERT_TRUE(sharing->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_4", "1-5"), 0));
    ASSERT_TRUE(attaching->LaunchUSBClient(0));
    auto server = doubles.For(sharing.get());
    auto client = doubles.For(attaching.get());
    constexpr int kRecords = 400;
    auto sendAll = [](std::shared_ptr<TranslatorDouble> translator, unsigned seed) {
      std::mt19937 random(seed);
      for (int i = 1; i <= kRecords; ++i) {
        if (translator->Send(MakeRecord(i, 700 + (i % 5) * 300, i % 2 == 0, random)) != 0) return;
      }
    };
    std::thread serverSends(sendAll, server, 1);
    std::thread clientSends(sendAll, client, 2);
    ASSERT_TRUE(delegate.WaitFor("reconnecting"));
    ASSERT_TRUE(peerDelegate.WaitFor("reconnecting"));
    auto [c, d] = MakeBackToBack(GetParam());
    ASSERT_TRUE(c && d);
    EXPECT_TRUE(sharing->SetIoTransport(c, {}));
    EXPECT_TRUE(attaching->SetIoTransport(d, {}));
    serverSends.join();
    clientSends.join();

    for (auto* side : {server.get(), client.get()}) {
      ASSERT_TRUE(side->WaitArrivals(kRecords));
      std::vector<std::uint32_t> irps, want;
      for (const auto& arrival : side->Arrivals()) irps.push_back(arrival.record->Irp);
      for (int i = 1; i <= kRecords; ++i) want.push_back(i);
      EXPECT_EQ(irps, want);
    }
    EXPECT_TRUE(Eventually([&] { return sharing->Sent().Empty() && attaching->Sent().Empty(); }))
        << sharing->Sent().GetStat() << " / " << attaching->Sent().GetStat();
    EXPECT_EQ(delegate.Count("terminated") + peerDelegate.Count("terminated"), 0);
    EXPECT_TRUE(EndAndRelease(sharing, delegate));
    EXPECT_TRUE(EndAndRelease(attaching, peerDelegate));
  }
}


// Both sides hold many unacknowledged packets and get new links at once:
// both replays finish and the stores drain, while the sharing side answers
// every request from its receive loop; then large records cross both ways.
TEST_P(CutLink, BothSidesReplayManyPacketsAtOnce) {
  ShortTimings timings(10000);
  TranslatorDoubles doubles;
  TestDelegate delegate, peerDelegate;
  Ptr sharing = Make(82, nullptr, delegate);
  Ptr attaching = Make(83, nullptr, peerDelegate);
  ASSERT_TRUE(sharing->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_5", "1-4"), 0));
  ASSERT_TRUE(attaching->LaunchUSBClient(0));
  auto server = doubles.For(sharing.get());
  auto client = doubles.For(attaching.get());
  std::atomic<int> answerErrors{0};
  server->OnArrival(
      [&, server = server.get()](const WUNP_in& record) {
        WUNP_in answer;
        answer.Irp = record.Irp;
        if (server->Send(answer) != 0) ++answerErrors;
      },
      false);
  client->OnArrival([](const WUNP_in&) {}, false);

  constexpr int kStored = 10000;
  std::mt19937 random(6);
  for (int i = 1; i <= kStored; ++i) {
    ASSERT_EQ(server->Send(MakeRecord(i, 120, false, random)), 0);
    ASSERT_EQ(client->Send(MakeRecord(i, 120, false, random)), 0);
  }
  EXPECT_EQ(sharing->Sent().Count(), static_cast<std::size_t>(kStored));

  auto [a, b] = MakeBackToBack(GetParam());
  ASSERT_TRUE(a && b);
  std::thread other([&, b = b] { EXPECT_TRUE(attaching->SetIoTransport(b, {})); });
  EXPECT_TRUE(sharing->SetIoTransport(a, {}));
  other.join();
  // The client gets the stored replies and one answer per request.
  ASSERT_TRUE(server->WaitArrivals(kStored, 60s));
  ASSERT_TRUE(client->WaitArrivals(2 * kStored, 60s));

  constexpr int kLarge = 60;
  const WUNP_in big = MakeRecord(1, 64 * 1024, false, random);
  std::thread bigFromClient([&] {
    for (int i = 0; i < kLarge; ++i) EXPECT_EQ(client->Send(big), 0);
  });
  for (int i = 0; i < kLarge; ++i) EXPECT_EQ(server->Send(big), 0);
  bigFromClient.join();
  EXPECT_TRUE(server->WaitArrivals(kStored + kLarge, 60s));
  EXPECT_TRUE(client->WaitArrivals(2 * kStored + 2 * kLarge, 60s));
  EXPECT_TRUE(Eventually([&] { return sharing->Sent().Empty() && attaching->Sent().Empty(); }, 60s))
      << sharing->Sent().Count() << " / " << attaching->Sent().Count();
  EXPECT_EQ(answerErrors, 0);
  EXPECT_TRUE(EndAndRelease(sharing, delegate));
  EXPECT_TRUE(EndAndRelease(attaching, peerDelegate));
}

INSTANTIATE_TEST_SUITE_P(AllLinks, CutLink,
                         ::testing::Values(LinkKind::kSocketPair, LinkKind::kTls),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace corvane::testing::link
