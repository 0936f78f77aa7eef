// The device-connection registry over real USB transports: two nodes'
// registries joined by a socket pair, engine translators replaced by
// doubles. Termination, and what a link loss does to kept connections.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "core/semaphore.h"
#include "tests/peers/device_connections_support.h"
#include "tests/support/eventually.h"
#include "tests/usb/devices/transport_support.h"
#include "usb/devices/tilo_usb_transport.h"
#include "usb/devices/transport_timings.h"
#include "usb/devices/usb_device.h"

namespace corvane {
namespace {

using testing::Eventually;
using testing::dc::Log;
using testing::dc::Params;
using testing::dc::SessionStandIn;
using testing::link::LinkKind;
using testing::link::MakeBackToBack;
using testing::link::MakeRecord;
using testing::link::TranslatorDouble;
using testing::link::TranslatorDoubles;
using Registry = Session::DeviceConnections;

const std::string kCid = "61";

class Timings {
 public:
  explicit Timings(std::int64_t giveUpMs) {
    USB::TransportTimings t;
    t.forcedStage2Ms = 300;
    t.resetRemovalWaitMs = 300;
    t.reconnectGiveUpMs = giveUpMs;
    previous_ = USB::SetTransportTimings(t);
  }
  ~Timings() { USB::SetTransportTimings(previous_); }

 private:
  USB::TransportTimings previous_;
};

Registry::Options NoRefresh() {
  Registry::Options o;
  o.refresh_devices = [] {};
  return o;
}

// Node 42 shares device "d" with node 17 over connection 61.
class KeptConnection : public ::testing::Test {
 protected:
  explicit KeptConnection(std::int64_t giveUpMs = 20000) : timings_(giveUpMs) { Log(); }
  ~KeptConnection() override {
    sharing_.Terminate();
    attaching_.Terminate();
    sharingSession_.Drain();
    attachingSession_.Drain();
  }

  void Start(bool keepdev) {
    ASSERT_TRUE(sharing_.Launch(&sharingSession_));
    ASSERT_TRUE(attaching_.Launch(&attachingSession_));
    auto [a, b] = MakeBackToBack(LinkKind::kSocketPair);
    ASSERT_TRUE(a && b);
    link_ = a;
    Json::Value p = Params("d", "42", "17", "no");
    p["keepdev"] = keepdev;
    ASSERT_TRUE(sharing_.Add(kCid, p, a));
    ASSERT_TRUE(attaching_.Add(kCid, p, b));
    auto device = std::make_shared<USB::Device>();
    device->location = "1-9";
    ASSERT_EQ(sharing_.StartDeviceServer(kCid, "share", device, 0, Json::Value()), 0);
    ASSERT_EQ(attaching_.StartDeviceClient(kCid, "add", 0, Json::Value()), 0);
    auto launched = sharingSession_.WaitFor("launched", kCid);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->code, 0);
    EXPECT_EQ(launched->thread, sharingSession_.LoopThread()) << "posted to the session";
    server_ = doubles_.For(Tilo(sharing_).get());
    client_ = doubles_.For(Tilo(attaching_).get());
    ASSERT_TRUE(server_ && client_);
    // Both ends read: a reply from the sharing side arrives.
    ASSERT_GT(server_->Send(MakeRecord(1, 200, false, random_)), -1);
    ASSERT_TRUE(client_->WaitArrivals(1));
  }
  static std::shared_ptr<USB::TiloUSBTransport> Tilo(const Registry& registry) {
    auto record = registry.GetConnection(kCid);
    return record ? std::dynamic_pointer_cast<USB::TiloUSBTransport>(record->transport) : nullptr;
  }
  // Both sessions saw the end, and the records are gone.
  void ExpectBothEnded() {
    for (auto* s : {&sharingSession_, &attachingSession_}) {
      auto ended = s->WaitFor("terminated", kCid);
      ASSERT_TRUE(ended) << s->GetNodeID();
      EXPECT_NE(ended->thread, s->LoopThread()) << "on the transport's own loop";
    }
    EXPECT_TRUE(Eventually([&] {
      return sharing_.GetKnownConnectionIDs().empty() && attaching_.GetKnownConnectionIDs().empty();
    }));
    sharingSession_.Drain();
    attachingSession_.Drain();
    EXPECT_EQ(sharingSession_.Reports("terminated").size(), 1u);
    EXPECT_EQ(attachingSession_.Reports("terminated").size(), 1u);
  }

  Timings timings_;
  TranslatorDoubles doubles_;
  SessionStandIn sharingSession_{"42"};
  SessionStandIn attachingSession_{"17"};
  Registry sharing_{NoRefresh()};
  Registry attaching_{NoRefresh()};
  IO::Transport::Ptr link_;
  std::shared_ptr<TranslatorDouble> server_;
  std::shared_ptr<TranslatorDouble> client_;
  std::mt19937 random_{7};
};

class KeptConnectionShortWait : public KeptConnection {
 protected:
  KeptConnectionShortWait() : KeptConnection(1500) {}
};

TEST(DeviceConnectionsLinks, TerminateReturnsAfterEveryTransportReportedItsEnd) {
  Timings timings(20000);
  Log();
  SessionStandIn session("42");
  Registry registry(NoRefresh());
  ASSERT_TRUE(registry.Launch(&session));
  std::vector<IO::Transport::Ptr> farEnds;
  for (const char* cid : {"1", "2", "3"}) {
    auto [a, b] = MakeBackToBack(LinkKind::kSocketPair);
    ASSERT_TRUE(a && b);
    farEnds.push_back(b);
    ASSERT_TRUE(registry.Add(cid, Params("d", "42", "17"), a));
  }
  registry.Terminate();
  EXPECT_TRUE(registry.GetKnownConnectionIDs().empty());
  std::set<std::string> ended;
  for (const auto& r : session.Reports("terminated")) ended.insert(r.cid);
  EXPECT_EQ(ended, (std::set<std::string>{"1", "2", "3"}));
  for (auto& b : farEnds) b->Shutdown();
}

// Reports a transport queued for the session loop run only after the
// registry has ended and is gone: the compression change, and the close
// that each end posts to the session before its end to its own loop. They
// reach a closed gate and are dropped (the sanitizers see any touch of the
// freed registry or gate).
TEST(DeviceConnectionsLinks, ReportsQueuedForTheSessionAfterTheRegistryIsGoneAreDropped) {
  Timings timings(20000);
  Log();
  SessionStandIn session("42");
  auto registry = std::make_unique<Registry>(NoRefresh());
  ASSERT_TRUE(registry->Launch(&session));
  auto [a, b] = MakeBackToBack(LinkKind::kSocketPair);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(registry->Add("5", Params("d", "42", "17", "no"), a));

  // The session loop is held until the registry is gone; whatever the
  // transport reports meanwhile queues behind the hold.
  auto release = std::make_shared<Core::Semaphore>();
  auto held = std::make_shared<Core::Semaphore>();
  session.GetWorkLoop()->Perform([release, held] {
    held->Signal();
    EXPECT_TRUE(release->Wait(20000)) << "the test never released the session loop";
  });
  // Lets go of the loop, also when the test stops early.
  std::unique_ptr<Core::Semaphore, void (*)(Core::Semaphore*)> letGo(
      release.get(), [](Core::Semaphore* s) { s->Signal(); });
  ASSERT_TRUE(held->Wait(20000)) << "the session loop never took the hold";
  ASSERT_TRUE(registry->SetCompression("5", "zlib"));
  // Returns once the end ran on the transport's loop, which posted the close
  // (an attaching end that never plugged a device in) before it.
  registry->Terminate();
  registry.reset();

  letGo.reset();
  session.Drain();
  EXPECT_TRUE(session.Reports("params").empty()) << "an update reached the session";
  ASSERT_EQ(session.Reports("terminated").size(), 1u);
  EXPECT_EQ(session.Reports("terminated")[0].cid, "5");
  b->Shutdown();
}

// The session cannot reach the server: the connection keeps waiting, is
// asked for again, and ends once the transport gives up.
TEST_F(KeptConnectionShortWait, WaitsWhileOfflineThenGivesUpOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  link_->Shutdown();
  for (auto* s : {&sharingSession_, &attachingSession_}) {
    auto state = s->WaitFor("state", kCid);
    ASSERT_TRUE(state) << s->GetNodeID();
    auto asked = s->WaitFor("reconnect", kCid);
    ASSERT_TRUE(asked) << s->GetNodeID();
    EXPECT_EQ(asked->thread, state->thread);
    EXPECT_NE(asked->thread, s->LoopThread()) << "on the transport's loop";
  }
  EXPECT_TRUE(sharing_.IsWaitingReconnect(kCid));
  EXPECT_TRUE(attaching_.IsWaitingReconnect(kCid));
  EXPECT_TRUE(sharing_.IsActive(kCid));

  sharing_.OnKeepdevReconnectAgain();
  EXPECT_TRUE(sharingSession_.WaitFor("reconnect", kCid, 2));
  sharing_.OnKeepdevReconnectToNode("99");
  sharing_.OnKeepdevReconnectToNode("17");
  EXPECT_TRUE(sharingSession_.WaitFor("reconnect", kCid, 3));
  EXPECT_EQ(sharingSession_.Reports("reconnect").size(), 3u);

  ASSERT_NO_FATAL_FAILURE(ExpectBothEnded());
}

// A new link on both ends: waiting ends, the state changes again and what
// the sharing side sent meanwhile arrives, then new traffic.
TEST_F(KeptConnection, NewLinkResumesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  sharingSession_.SetReconnectAnswer([](const std::string&) { return true; });
  attachingSession_.SetReconnectAnswer([](const std::string&) { return true; });
  link_->Shutdown();
  ASSERT_TRUE(sharingSession_.WaitFor("reconnect", kCid));
  ASSERT_TRUE(attachingSession_.WaitFor("reconnect", kCid));
  ASSERT_TRUE(Eventually([&] {
    return sharing_.IsWaitingReconnect(kCid) && attaching_.IsWaitingReconnect(kCid);
  }));
  ASSERT_GT(server_->Send(MakeRecord(2, 300, true, random_)), -1);

  IO::Transport::Ptr a, b;
  std::tie(a, b) = MakeBackToBack(LinkKind::kSocketPair);
  ASSERT_TRUE(a && b);
  bool sharingOk = false, attachingOk = false;
  sharingSession_.GetWorkLoop()->PerformSync(
      [&] { sharingOk = sharing_.SetIoTransport(kCid, a, ""); });
  attachingSession_.GetWorkLoop()->PerformSync(
      [&] { attachingOk = attaching_.SetIoTransport(kCid, b, ""); });
  EXPECT_TRUE(sharingOk);
  EXPECT_TRUE(attachingOk);
  EXPECT_FALSE(sharing_.IsWaitingReconnect(kCid));
  EXPECT_FALSE(attaching_.IsWaitingReconnect(kCid));
  EXPECT_TRUE(sharingSession_.WaitFor("state", kCid, 2));
  EXPECT_TRUE(attachingSession_.WaitFor("state", kCid, 2));

  ASSERT_GT(server_->Send(MakeRecord(3, 400, false, random_)), -1);
  ASSERT_TRUE(client_->WaitArrivals(3));
  const auto arrivals = client_->Arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(arrivals[i].record->Irp, i + 1);
  EXPECT_TRUE(sharing_.IsActive(kCid));

  // The counts cover the old link and the new one.
  double counted = 0, links = 0;
  EXPECT_TRUE(Eventually([&] {
    Json::Value stats(Json::objectValue);
    if (!sharing_.GetConnectionStats(kCid, stats)) return false;
    uint64_t r0 = 0, s0 = 0, r1 = 0, s1 = 0;
    link_->GetStatistics(r0, s0);
    a->GetStatistics(r1, s1);
    counted = stats["kbytes_out"].asDouble();
    links = static_cast<double>(s0 + s1) / 1024.0;
    return s0 > 0 && s1 > 0 && counted == links;
  })) << counted << " kB counted, " << links << " kB on both links";
}

// The registry marked the connection closed: its link loss ends it at once.
TEST_F(KeptConnection, ClosedConnectionGivesUpAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  sharingSession_.GetWorkLoop()->PerformSync([&] { sharing_.UTClosed(61, 0); });
  attachingSession_.GetWorkLoop()->PerformSync([&] { attaching_.UTClosed(61, 0); });
  link_->Shutdown();
  ASSERT_NO_FATAL_FAILURE(ExpectBothEnded());
  EXPECT_TRUE(sharingSession_.Reports("reconnect").empty());
  EXPECT_TRUE(attachingSession_.Reports("reconnect").empty());
}

TEST_F(KeptConnection, WithoutKeepdevALinkLossEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  EXPECT_TRUE(sharing_.IsKeepdevEnabled(kCid));
  EXPECT_TRUE(sharing_.DisableKeepdev(kCid));
  EXPECT_TRUE(attaching_.DisableKeepdev(kCid));
  EXPECT_FALSE(sharing_.IsKeepdevEnabled(kCid));
  link_->Shutdown();
  ASSERT_NO_FATAL_FAILURE(ExpectBothEnded());
  EXPECT_TRUE(sharingSession_.Reports("state").empty());
  EXPECT_TRUE(attachingSession_.Reports("state").empty());
}

}  // namespace
}  // namespace corvane
