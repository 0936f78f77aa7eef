// End to end between two simulated nodes: a kept device connection asks the
// server for a new link by its peer's status, a remembered connection is made
// again after its device, its sharing node or the attaching node itself came
// back (after a crash too), and a server that only acknowledges leaves
// nothing waiting for good.
// The nodes run with shortened delays (testing/sim_node/sim_timings.h).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "tests/service/central_world.h"
#include "tests/service/two_nodes_helpers.h"
#include "tests/service/world_requests.h"
#include "tests/support/eventually.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The nodes' shortened delays.
constexpr int kRetryMs = 600;    // after an error answer to "reconnect_dev"
constexpr int kNodeMs = 2500;    // after the peer node is seen online again
constexpr int kGiveUpMs = 5000;  // a kept link's wait for its new link
constexpr int kTerminated = 15;  // the service's exit status after SIGTERM
constexpr const char* kDevice = "plug 1-1 1 2 product=Demo";

CentralWorld::Options WorldOptions(int give_up_ms = kGiveUpMs) {
  CentralWorld::Options options;
  options.devices = {std::string("1:") + kDevice};
  // A device gone from the sharing node ends its connection soon.
  options.config = {"wait_device_timeout=1"};
  options.environment = {"CORVANE_SIM_TIMINGS=keepdev_ms=500,keepdev_retry_ms=" +
                         std::to_string(kRetryMs) + ",keepdev_node_ms=" + std::to_string(kNodeMs) +
                         ",reconnect_give_up_ms=" + std::to_string(give_up_ms) +
                         ",auto_defer_ms=3000,auto_retry_step_ms=1000"};
  return options;
}

Json::Value ConnectCommand(const std::string& devid, bool restore) {
  Json::Value connect = ConnectRequest(devid, "lz4", restore);
  connect["keepdev"] = true;
  return connect;
}

// B attaches A's device with keep-device on (remembered when `restore`):
// the connection's id, empty when it failed.
std::string Attach(CentralWorld& world, WorldClient& b, const std::string& devid, bool restore) {
  const size_t before = NodeRequests(world.Central(), "2", "conn_info").size();
  const Json::Value reply = b.Call(ConnectCommand(devid, restore), ms(60000));
  EXPECT_EQ(reply["err"].asString(), "OK") << Core::JsonCompact(reply) << world.Output(2);
  const Json::Value info =
      WaitNodeRequest(world.Central(), "2", "conn_info", before, ms(30000),
                      [](const Json::Value& m) { return m["st"].asString() == "connected"; });
  return info["cid"].asString();
}

// The port of B's controller where the device has been enumerated `count`
// times in all in this run of B; empty after the wait.
std::string Enumerated(const CentralWorld& world, int count) {
  const std::string answer =
      world.TestPort(2, "enumerated " + std::to_string(count) + " 60000", ms(70000));
  if (answer.rfind("enumerated ", 0) != 0 || answer == "enumerated timeout") return {};
  return answer.substr(11, answer.find(' ', 11) - 11);
}

// A bulk block out and back in through B's controller: the device echoes it.
void ExpectEcho(const CentralWorld& world, const std::string& port, unsigned seed) {
  const std::string block = PatternHex(512, seed);
  EXPECT_EQ(world.TestPort(2, "urb " + port + " 3 0x01 0 0 0 0 0 " + block + " 30000"),
            "urb 0 512 -");
  EXPECT_EQ(world.TestPort(2, "urb " + port + " 3 0x81 0 0 0 0 512 - 30000"), "urb 0 512 " + block);
}

// Whether node `nid` reported connection `cid` ended.
bool Ended(CentralStandIn& central, const std::string& nid, const std::string& cid) {
  for (const auto& info : NodeRequests(central, nid, "conn_info"))
    if (info["cid"].asString() == cid && info["st"].asString() == "disconnected") return true;
  return false;
}

// Unplugs the device from A and waits for A to tell the server, so that
// plugging it again is news.
bool Unplug(CentralWorld& world, const std::string& devid) {
  const size_t reports = NodeRequests(world.Central(), "1", "inf_nod").size();
  if (!world.Udev(1, "unplug 1-1")) return false;
  return WaitNodeRequest(world.Central(), "1", "inf_nod", reports, ms(60000),
                         [&](const Json::Value& m) {
                           const Json::Value& device = m["x_node"]["node"]["devs"][devid];
                           return device.isObject() && device["st"].asString() != "onl";
                         })
      .isObject();
}

// Whether a client was told of connection `cid` in any state but "deleted"
// among the notifications it has so far.
bool ShowsLive(WorldClient& client, const std::string& cid) {
  for (const auto& m : client.Commands())
    if (m["cmd"].asString() == "connection_status" && m["id_connection"].asString() == cid &&
        m["status"].asString() != "deleted")
      return true;
  return false;
}

// The last state of connection `cid` the client was told; empty when none.
std::string LastStatus(WorldClient& client, const std::string& cid) {
  std::string status;
  for (const auto& m : client.Commands())
    if (m["cmd"].asString() == "connection_status" && m["id_connection"].asString() == cid)
      status = m["status"].asString();
  return status;
}

// Waits until connection `cid` is reported "deleted" to the client.
bool ToldDeleted(WorldClient& client, const std::string& cid) {
  return client
      .WaitFor("connection_status", ms(60000),
               [&](const Json::Value& m) {
                 return m["id_connection"].asString() == cid &&
                        m["status"].asString() == "deleted";
               })
      .isObject();
}

// A world in which B has attached A's device with keep-device on, and the
// device answers on B.
class TwoNodesAutoTest : public ::testing::Test {
 protected:
  // False when the test cannot go on (skipped, or the attach failed).
  bool Attached(bool restore, int give_up_ms = kGiveUpMs) {
    StartAndAttach(restore, give_up_ms);
    return !HasFatalFailure() && !IsSkipped();
  }

  std::unique_ptr<CentralWorld> world_;
  std::unique_ptr<WorldClient> b_;
  std::string devid_, cid_, port_;

 private:
  void StartAndAttach(bool restore, int give_up_ms) {
    world_ = std::make_unique<CentralWorld>(WorldOptions(give_up_ms));
    START_WORLD(*world_);
    b_ = world_->Client(2);
    devid_ = WaitForOnlineDevice(*b_, "1");
    ASSERT_FALSE(devid_.empty()) << world_->Output(2);
    cid_ = Attach(*world_, *b_, devid_, restore);
    ASSERT_FALSE(cid_.empty());
    port_ = Enumerated(*world_, 1);
    ASSERT_FALSE(port_.empty()) << world_->Output(2);
    ExpectEcho(*world_, port_, 1);
  }
};

TEST_F(TwoNodesAutoTest, ARestartedNodeMakesItsRememberedConnectionAgain) {
  if (!Attached(true)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();

  // B's service ends as on SIGTERM, and reports the connection ended; A's
  // kept link gives up waiting for it. B comes back on the same root.
  b_.reset();
  EXPECT_EQ(world.Stop(2), kTerminated) << world.Output(2);
  EXPECT_TRUE(Ended(central, "2", cid_));
  ASSERT_TRUE(Eventually([&] { return Ended(central, "1", cid_); }, ms(kGiveUpMs + 30000)))
      << world.Output(1);
  const size_t before = NodeRequests(central, "2", "connect_remote_dev").size();
  ASSERT_TRUE(world.Start(2));
  const Json::Value request =
      WaitNodeRequest(central, "2", "connect_remote_dev", before, ms(90000));
  ASSERT_TRUE(request.isObject()) << world.Output(2);
  EXPECT_EQ(request["devid"], devid_);
  EXPECT_EQ(request["nid_client"], "2");
  EXPECT_EQ(request["nid_server"], "1");
  EXPECT_EQ(request["zip"], "lz4");
  EXPECT_EQ(request["restore"], true);
  EXPECT_EQ(request["keepdev"], true);
  port_ = Enumerated(world, 1);
  ASSERT_FALSE(port_.empty()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  ExpectEcho(world, port_, 2);
}

TEST_F(TwoNodesAutoTest, ARememberedDeviceIsAttachedAgainWhenItOrItsNodeComesBack) {
  if (!Attached(true)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();
  unsigned echoes = 1;

  struct Occasion {
    const char* what;
    std::function<void()> go;
  };
  const Occasion occasions[] = {
      {"the device unplugged and plugged again",
       [&] {
         ASSERT_TRUE(Unplug(world, devid_));
         ASSERT_TRUE(Eventually([&] { return Ended(central, "2", cid_); }, ms(60000)))
             << world.Output(2);
         ASSERT_TRUE(world.Udev(1, kDevice));
       }},
      {"the sharing node's service restarted",
       [&] {
         EXPECT_EQ(world.Stop(1), kTerminated) << world.Output(1);
         ASSERT_TRUE(Eventually([&] { return Ended(central, "2", cid_); }, ms(60000)))
             << world.Output(2);
         ASSERT_TRUE(world.Start(1));
       }},
  };
  for (const Occasion& occasion : occasions) {
    SCOPED_TRACE(occasion.what);
    const size_t before = NodeRequests(central, "2", "connect_remote_dev").size();
    const size_t infos = NodeRequests(central, "2", "conn_info").size();
    occasion.go();
    if (HasFatalFailure()) return;
    // The ended connection's virtual device has left B's controller.
    EXPECT_EQ(world.TestPort(2, "detached " + port_ + " 30000", ms(40000)), "detached")
        << world.Output(2);
    const Json::Value request =
        WaitNodeRequest(central, "2", "connect_remote_dev", before, ms(30000));
    ASSERT_TRUE(request.isObject()) << world.Output(2);
    Json::Value expected = ConnectCommand(devid_, true);
    expected["tag"] = request["tag"];
    EXPECT_EQ(request, expected) << Core::JsonCompact(request);
    const Json::Value info =
        WaitNodeRequest(central, "2", "conn_info", infos, ms(60000),
                        [](const Json::Value& m) { return m["st"].asString() == "connected"; });
    ASSERT_TRUE(info.isObject()) << world.Output(2) << "\n---- A\n" << world.Output(1);
    cid_ = info["cid"].asString();
    // The device enumerates on B again (a port counts from its connection
    // on, and the old one is gone) and answers there.
    port_ = Enumerated(world, 1);
    ASSERT_FALSE(port_.empty()) << world.Output(2) << "\n---- A\n" << world.Output(1);
    ExpectEcho(world, port_, ++echoes);
  }
}

TEST_F(TwoNodesAutoTest, AfterTheSharingNodeCrashedMidStreamTheStreamGoesOnOnANewConnection) {
  if (!Attached(true)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();
  ASSERT_EQ(world.TestPort(2, "stream start " + port_ + " 1000 4 30000"), "stream started");
  ASSERT_EQ(world.TestPort(2, "stream wait 20 60000", ms(70000)).rfind("stream running", 0), 0u);

  // A dies without a word. The server ends its connection and tells B, whose
  // virtual device leaves and whose stream stops there.
  const size_t before = NodeRequests(central, "2", "connect_remote_dev").size();
  const size_t infos = NodeRequests(central, "2", "conn_info").size();
  ASSERT_TRUE(world.Kill(1));
  EXPECT_TRUE(Eventually([&] { return Ended(central, "2", cid_); }, ms(60000))) << world.Output(2);
  EXPECT_EQ(world.TestPort(2, "detached " + port_ + " 30000", ms(40000)), "detached")
      << world.Output(2);
  EXPECT_TRUE(ToldDeleted(*b_, cid_));
  const std::string ended = world.TestPort(2, "stream wait 1000000 60000", ms(70000));
  EXPECT_EQ(ended.rfind("stream running", 0), std::string::npos) << ended;

  // A comes back; B's automatic reconnection attaches the device again on
  // a new connection, and the stream goes on there.
  ASSERT_TRUE(world.Start(1));
  const Json::Value request =
      WaitNodeRequest(central, "2", "connect_remote_dev", before, ms(90000));
  ASSERT_TRUE(request.isObject()) << world.Output(2);
  EXPECT_EQ(request["restore"], true);
  const Json::Value info =
      WaitNodeRequest(central, "2", "conn_info", infos, ms(60000),
                      [](const Json::Value& m) { return m["st"].asString() == "connected"; });
  ASSERT_TRUE(info.isObject()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  const std::string old_cid = cid_;
  cid_ = info["cid"].asString();
  EXPECT_NE(cid_, old_cid);
  port_ = Enumerated(world, 1);
  ASSERT_FALSE(port_.empty()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  ASSERT_EQ(world.TestPort(2, "stream start " + port_ + " 1000 4 30000"), "stream started");
  EXPECT_EQ(world.TestPort(2, "stream wait 20 60000", ms(70000)).rfind("stream running", 0), 0u);
  EXPECT_EQ(world.TestPort(2, "stream stop 30000", ms(40000)).rfind("stream stopped", 0), 0u);

  // No client shows the old connection: B's own, and new clients of both.
  EXPECT_EQ(LastStatus(*b_, old_cid), "deleted");
  for (size_t k : {1u, 2u}) {
    SCOPED_TRACE(k);
    auto client = world.Client(k);
    EXPECT_TRUE(client->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
                  return m["id_connection"].asString() == cid_;
                }).isObject());
    EXPECT_FALSE(ShowsLive(*client, old_cid));
  }
}

TEST_F(TwoNodesAutoTest, AfterTheAttachingNodeCrashedTheDeviceIsFreeAndTakenAgain) {
  if (!Attached(true)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();
  auto a = world.Client(1);
  ASSERT_TRUE(a->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
                 return m["id_connection"].asString() == cid_;
               }).isObject());

  // B dies without a word: A frees the device well within its own wait for
  // a new link, and its client sees the connection go.
  b_.reset();
  const auto killed = Clock::now();
  ASSERT_TRUE(world.Kill(2));
  ASSERT_TRUE(Eventually([&] { return Ended(central, "1", cid_); }, ms(kGiveUpMs + 30000)))
      << world.Output(1);
  EXPECT_LT(Clock::now() - killed, ms(kGiveUpMs + 30000));
  EXPECT_TRUE(ToldDeleted(*a, cid_));

  // B comes back and connects its remembered device again: not refused as
  // connected already.
  const size_t before = NodeRequests(central, "2", "connect_remote_dev").size();
  ASSERT_TRUE(world.Start(2));
  const Json::Value request =
      WaitNodeRequest(central, "2", "connect_remote_dev", before, ms(90000));
  ASSERT_TRUE(request.isObject()) << world.Output(2);
  const Json::Value info =
      WaitNodeRequest(central, "2", "conn_info", 0, ms(60000), [&](const Json::Value& m) {
        return m["st"].asString() == "connected" && m["cid"].asString() != cid_;
      });
  ASSERT_TRUE(info.isObject()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  const std::string old_cid = cid_;
  cid_ = info["cid"].asString();
  port_ = Enumerated(world, 1);
  ASSERT_FALSE(port_.empty()) << world.Output(2) << "\n---- A\n" << world.Output(1);
  ExpectEcho(world, port_, 2);
  EXPECT_EQ(LastStatus(*a, old_cid), "deleted");
  auto b = world.Client(2);
  EXPECT_TRUE(b->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
                return m["id_connection"].asString() == cid_;
              }).isObject());
  EXPECT_FALSE(ShowsLive(*b, old_cid));
}

TEST_F(TwoNodesAutoTest, AKeptLinkIsAskedForOnlyOnceItsPeerIsOnline) {
  if (!Attached(false, 180000)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();

  // The rounds for kept links that B's login starts are behind it.
  for (const char* line : {"collecting connections waiting for reconnect...",
                           "collecting connections related to node 1 waiting for reconnect..."})
    ASSERT_TRUE(
        Eventually([&] { return world.Output(2).find(line) != std::string::npos; }, ms(30000)))
        << line;

  // Each node sees the other "off"; the server refuses every new link.
  ASSERT_TRUE(central.Set("reconnect", "error"));
  ASSERT_TRUE(central.Do("node 1 off"));
  ASSERT_TRUE(central.Do("node 2 off"));
  const auto asked = [&] { return NodeRequests(central, "2", "reconnect_dev").size(); };
  const size_t before = asked();
  ASSERT_TRUE(world.Cut(2, "dst " + world.At(1).ip));
  // B asks once for its lost link; after the refusal its peer is "off".
  ASSERT_TRUE(WaitNodeRequest(central, "2", "reconnect_dev", before, ms(30000)).isObject())
      << world.Output(2);
  std::this_thread::sleep_for(ms(4 * kRetryMs));
  const size_t refused = asked();
  std::this_thread::sleep_for(ms(4 * kRetryMs));
  EXPECT_EQ(asked(), refused);

  // A comes online in B's view: one request, after the delay.
  ASSERT_TRUE(central.Set("reconnect", "broker"));
  const auto online = Clock::now();
  ASSERT_TRUE(central.Do("node 1 onl"));
  const Json::Value request = WaitNodeRequest(central, "2", "reconnect_dev", refused, ms(30000));
  ASSERT_TRUE(request.isObject()) << world.Output(2);
  EXPECT_GE(Clock::now() - online, ms(kNodeMs));
  EXPECT_EQ(request["cid"], cid_);
  // The device answers through the new link as before, and no other request
  // follows.
  ExpectEcho(world, port_, 2);
  ASSERT_TRUE(central.Do("node 2 onl"));
  std::this_thread::sleep_for(ms(2 * kNodeMs));
  EXPECT_EQ(asked(), refused + 1);
  EXPECT_FALSE(Ended(central, "1", cid_));
  EXPECT_FALSE(Ended(central, "2", cid_));
}

TEST_F(TwoNodesAutoTest, AServerThatOnlyAcknowledgesLeavesNothingWaitingForGood) {
  if (!Attached(true)) return;
  CentralWorld& world = *world_;
  auto& central = world.Central();

  // The kept link is asked for from both ends and never brokered: both
  // give it up after their wait and report the connection ended.
  ASSERT_TRUE(central.Set("reconnect", "silent"));
  const size_t asked_a = NodeRequests(central, "1", "reconnect_dev").size();
  const size_t asked_b = NodeRequests(central, "2", "reconnect_dev").size();
  ASSERT_TRUE(world.Cut(2, "dst " + world.At(1).ip));
  EXPECT_TRUE(WaitNodeRequest(central, "1", "reconnect_dev", asked_a, ms(30000)).isObject());
  EXPECT_TRUE(WaitNodeRequest(central, "2", "reconnect_dev", asked_b, ms(30000)).isObject());
  for (const char* nid : {"1", "2"}) {
    SCOPED_TRACE(nid);
    EXPECT_TRUE(Eventually([&] { return Ended(central, nid, cid_); }, ms(kGiveUpMs + 30000)))
        << world.Output(nid[0] - '0');
  }
  EXPECT_TRUE(b_->WaitFor("connection_status", ms(30000), [&](const Json::Value& m) {
                 return m["id_connection"].asString() == cid_ && m["status"].asString() == "deleted";
               }).isObject());

  // An automatic attempt that is only acknowledged: B's service still ends
  // at once, not after the attempt's wait.
  ASSERT_TRUE(central.Set("connect_words", "silent"));
  const size_t tried = NodeRequests(central, "2", "connect_remote_dev").size();
  ASSERT_TRUE(Unplug(world, devid_));
  ASSERT_TRUE(world.Udev(1, kDevice));
  ASSERT_TRUE(WaitNodeRequest(central, "2", "connect_remote_dev", tried, ms(60000)).isObject())
      << world.Output(2);
  b_.reset();
  const auto stopping = Clock::now();
  // The world kills a node that has not ended 30 s after SIGTERM; the
  // attempt's own wait is 60 s.
  EXPECT_EQ(world.Stop(2), kTerminated) << world.Output(2);
  EXPECT_LT(Clock::now() - stopping, ms(30000));
}

}  // namespace
}  // namespace corvane::testing
