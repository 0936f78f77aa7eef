/*
 * Runs the Linux interface watcher against real network namespaces, and its shared base against a
 * scripted enumeration. The namespace tests build links, addresses and routes with the ip program
 * and enter the host namespace on the test thread before they create or launch the watcher, so
 * that its sockets and threads belong there. A Recorder registered as a client stores the sets
 * handed to it, and the tests wait until a wanted number has come. The scripted tests need no
 * namespace and drive registration, scheduling and removal directly. Checks for silence wait a
 * bounded time and expect the count to stay put.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/tools.h"
#include "peers/net_info.h"
#include "peers/net_info_linux.h"
#include "tests/peers/netns.h"
#include "tests/support/temp_root.h"

namespace corvane::Net::Info {
namespace {

using corvane::testing::Netns;
using corvane::testing::NetnsEnter;
using Clock = std::chrono::steady_clock;

// Collects the sets a watcher hands to one client.
class Recorder {
 public:
  ClientCallback Callback() {
    // The lambda holds a bare `this`, so the recorder has to live until the watcher makes no more
    // calls; Terminate or RemoveClient comes first.
    return [this](const Interfaces& set) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set and time are stored under one lock, so the last entries of both vectors belong to the
      // same call.
      sets_.push_back(set);
      times_.push_back(Clock::now());
      changed_.notify_all();
    };
  }
  // Waits until `count` sets came; false after `seconds`.
  bool WaitFor(size_t count, int seconds = 15) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from the recorder's creation, not from this call. After two sets WaitFor(2)
    // returns true at once, while WaitFor(3, 4) asks whether one more comes within four seconds.
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return sets_.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_.size();
  }
  Interfaces Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    // back() needs a non-empty vector, so a successful WaitFor(1) has to come before this and
    // before LastTime().
    return sets_.back();
  }
  Clock::time_point LastTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Interfaces> sets_;
  std::vector<Clock::time_point> times_;
};

// A host namespace whose "v0" (10.7.0.2/24) leads to a gateway namespace
// holding 10.7.0.1 with the hardware address 02:00:00:00:00:01, known to the
// host through a permanent neighbour entry; the default route goes there.
class WatcherWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer end is created straight inside the gateway namespace, so the host namespace sees v0
    // alone.
    ASSERT_TRUE(host_.Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns",
                          gateway_.Name()}));
    ASSERT_TRUE(gateway_.Ip({"link", "set", "v1", "address", "02:00:00:00:00:01", "up"}));
    ASSERT_TRUE(gateway_.Ip({"addr", "add", "10.7.0.1/24", "dev", "v1"}));
    ASSERT_TRUE(host_.Ip({"link", "set", "v0", "address", "02:00:00:00:00:02", "up"}));
    ASSERT_TRUE(host_.Ip({"addr", "add", "10.7.0.2/24", "dev", "v0"}));
    // A permanent entry makes the gateway's hardware address readable without any traffic having
    // resolved it first.
    ASSERT_TRUE(host_.Ip({"neigh", "replace", "10.7.0.1", "lladdr", "02:00:00:00:00:01", "dev",
                          "v0", "nud", "permanent"}));
    ASSERT_TRUE(host_.Ip({"route", "add", "default", "via", "10.7.0.1", "dev", "v0"}));
    // The index as the namespace itself sees it.
    NetnsEnter inside(host_);
    ASSERT_TRUE(inside.Ok());
    // if_nametoindex returns 0 for an unknown name. `inside` ends with SetUp, which puts the
    // thread back, so each test body enters the namespace again.
    index_ = static_cast<int>(::if_nametoindex("v0"));
    ASSERT_NE(index_, 0);
  }

  static const Interface* Find(const Interfaces& set, const std::string& address) {
    for (const auto& record : set)
      for (const auto& a : record.addresses)
        if (a.to_string().rfind(address, 0) == 0) return &record;
    return nullptr;
  }

  Netns host_{"host"};
  Netns gateway_{"gw"};
  int index_ = 0;
};

TEST_F(WatcherWorld, RecordsCarryAddressGatewayAndItsHardwareAddress) {
  NetnsEnter inside(host_);
  ASSERT_TRUE(inside.Ok());
  Linux watcher;
  Recorder recorder;
  // Registered before the first update completes: served when it does.
  watcher.AddClient(recorder.Callback());
  watcher.Startup();
  ASSERT_TRUE(recorder.WaitFor(1));
  const Interfaces set = recorder.Last();

  const Interface* v4 = Find(set, "10.7.0.2");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->index, index_);
  EXPECT_EQ(v4->name, "v0");
  EXPECT_EQ(v4->mac, "02-00-00-00-00-02");
  // One interface gives a record per address family. The link-local IPv6 address of v0 sits in a
  // record of its own, so a single address is left here.
  EXPECT_EQ(v4->addresses.size(), 1u);
  EXPECT_EQ(v4->local_address.to_string(), "10.7.0.2");
  EXPECT_EQ(v4->gateway.to_string(), "10.7.0.1");
  EXPECT_EQ(v4->gateway_mac, "02-00-00-00-00-01");

  const Interface* v6 = Find(set, "fe80:");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->index, index_);
  EXPECT_EQ(v6->gateway.to_string(), "10.7.0.1");
  EXPECT_EQ(v6->local_address.to_string(), "0.0.0.0");

  // Netns brings lo up, so loopback addresses do exist in this namespace and the watcher has to
  // leave them out.
  for (const auto& record : set)
    for (const auto& a : record.addresses) {
      EXPECT_FALSE(a.is_loopback()) << a.to_string();
      EXPECT_FALSE(a.is_unspecified()) << a.to_string();
    }
  watcher.Terminate();
}

TEST_F(WatcherWorld, BurstGivesOneLateUpdateLateClientsAreServedAtOnce) {
  NetnsEnter inside(host_);
  ASSERT_TRUE(inside.Ok());
  Linux watcher;
  Recorder recorder;
  watcher.Startup();
  watcher.AddClient(recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));

  // Link, address and route changes in a burst.
  ASSERT_TRUE(host_.Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(host_.Ip({"link", "set", "d0", "address", "02:00:00:00:00:0d", "up"}));
  // The peer d1 is left down, so d0 has no carrier; its addresses must be listed all the same.
  ASSERT_TRUE(host_.Ip({"addr", "add", "192.0.2.5/24", "dev", "d0"}));
  ASSERT_TRUE(host_.Ip({"addr", "add", "198.51.100.5/24", "dev", "d0"}));
  ASSERT_TRUE(host_.Ip({"route", "add", "203.0.113.0/24", "dev", "d0"}));
  // Read once the last ip command has returned. An update delivered in the middle of the burst
  // would give a negative difference and fail the 900 ms check.
  const auto last_change = Clock::now();
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_GE(recorder.LastTime() - last_change, std::chrono::milliseconds(900));
  const Interfaces after = recorder.Last();
  EXPECT_NE(Find(after, "192.0.2.5"), nullptr);
  EXPECT_NE(Find(after, "198.51.100.5"), nullptr);
  // Nothing more follows the burst's one update.
  EXPECT_FALSE(recorder.WaitFor(3, 4));

  // Nothing changes in the network from here to the wait, so `late` can only be given the set the
  // watcher already holds; hence the equal size.
  Recorder late;
  watcher.AddClient(late.Callback());
  ASSERT_TRUE(late.WaitFor(1, 2));
  EXPECT_EQ(late.Last().size(), after.size());

  ASSERT_TRUE(host_.Ip({"addr", "del", "198.51.100.5/24", "dev", "d0"}));
  ASSERT_TRUE(recorder.WaitFor(3));
  // Last() returns a temporary that dies at the end of this statement. The pointer may be compared
  // with nullptr here but not kept.
  EXPECT_EQ(Find(recorder.Last(), "198.51.100.5"), nullptr);
  EXPECT_NE(Find(recorder.Last(), "192.0.2.5"), nullptr);

  // After Terminate no change reaches a client.
  watcher.Terminate();
  // Taken after Terminate has returned, so a set delivered while the watcher was stopping is
  // already in the number.
  const size_t seen = recorder.Count();
  ASSERT_TRUE(host_.Ip({"addr", "add", "198.51.100.9/24", "dev", "d0"}));
  // Three seconds go well beyond the 900 ms floor checked above, which gives a delayed update time
  // to show itself.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(recorder.Count(), seen);
}

TEST_F(WatcherWorld, DefaultRouteIsFoundBehindManyRoutes) {
  // Far more routes than one 8 KiB read holds, on the same interface.
  corvane::testing::TempDir dir;
  const auto batch = dir.Path() / "routes";
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before ip
    // reads it.
    std::ofstream out(batch);
    for (int i = 0; i < 300; ++i)
      out << "route add 172.16." << i / 200 << "." << i % 200 << "/32 via 10.7.0.1 dev v0\n";
    // The number is printed in decimal but read as hexadecimal digits, so i = 299 gives the group
    // 0x300. The addresses still differ from one another, which is all that is needed.
    for (int i = 0; i < 300; ++i) out << "route add 2001:db8::" << i + 1 << "/128 dev v0\n";
  }
  // ip ends a batch at the first failing line with a non-zero status, so success means that all
  // 600 routes are in place.
  ASSERT_TRUE(host_.Ip({"-batch", batch.string()}));
  NetnsEnter inside(host_);
  ASSERT_TRUE(inside.Ok());
  Linux watcher;
  Interfaces set;
  // Update is called without Startup or a client: the set is filled when the call returns, and
  // there is nothing to wait for.
  ASSERT_TRUE(watcher.Update(set));
  const Interface* v4 = Find(set, "10.7.0.2");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->gateway.to_string(), "10.7.0.1");
  EXPECT_EQ(v4->gateway_mac, "02-00-00-00-00-01");
}

TEST_F(WatcherWorld, GatewayWithoutNeighbourEntryLeavesTheHardwareAddressEmpty) {
  ASSERT_TRUE(host_.Ip({"neigh", "del", "10.7.0.1", "dev", "v0"}));
  ASSERT_TRUE(host_.Ip({"route", "replace", "default", "via", "10.7.0.9", "dev", "v0"}));
  NetnsEnter inside(host_);
  ASSERT_TRUE(inside.Ok());
  Linux watcher;
  Interfaces set;
  ASSERT_TRUE(watcher.Update(set));
  const Interface* v4 = Find(set, "10.7.0.2");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->gateway.to_string(), "10.7.0.9");
  // An empty string stands for an unknown hardware address; the gateway itself is still reported.
  EXPECT_EQ(v4->gateway_mac, "");
}

TEST(NetInfoInterface, OrderAndEqualityIgnoreIndexNameAndGateway) {
  Interface a;
  a.mac = "02-00-00-00-00-01";
  a.addresses.insert(boost::asio::ip::make_address("10.0.0.2"));
  // b shares the hardware address and the addresses of a and differs only in index, name and
  // gateway. The set therefore takes the two as duplicates and keeps one.
  Interface b = a;
  b.index = 7;
  b.name = "other";
  b.gateway = boost::asio::ip::make_address_v4("10.0.0.1");
  EXPECT_TRUE(a == b);
  Interfaces set{a, b};
  EXPECT_EQ(set.size(), 1u);

  Interface v6 = a;
  v6.addresses = {boost::asio::ip::make_address("fe80::1")};
  EXPECT_TRUE(a < v6);  // IPv4 before IPv6
  Interface shorter = a;
  shorter.mac = "02-00-00-00-00";
  EXPECT_TRUE(shorter < a);  // a prefix sorts first
  Interface none = a;
  none.addresses.clear();
  EXPECT_TRUE(none < a);
  Interface high = a;
  high.addresses = {boost::asio::ip::make_address("10.0.0.10")};
  EXPECT_TRUE(a < high);  // by value, not text
  high.addresses = {boost::asio::ip::make_address("9.0.0.1")};
  EXPECT_TRUE(high < a);
}

TEST(NetInfoFacade, ServesClientsAndTerminateStopsIt) {
  Netns ns("facade");
  NetnsEnter inside(ns);
  ASSERT_TRUE(inside.Ok());
  ASSERT_TRUE(ns.Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "d0", "up"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"}));
  ASSERT_TRUE(Launch());
  Recorder recorder;
  const int first = AddClient(recorder.Callback());
  Recorder second;
  const int next = AddClient(second.Callback());
  // Ids count up from 1 in order of registration. The exact values hold because no other test here
  // adds a client through the facade.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(next, 2);
  ASSERT_TRUE(recorder.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  RemoveClient(next);
  // 99 was never handed out; removing an unknown client has to be harmless.
  RemoveClient(99);
  Terminate();
  ASSERT_TRUE(ns.Ip({"addr", "add", "192.0.2.2/24", "dev", "d0"}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Exactly one set is expected, which also relies on the links and addresses being finished
  // before Launch: a change after it could bring a second set.
  EXPECT_EQ(recorder.Count(), 1u);
}

}  // namespace
}  // namespace corvane::Net::Info

namespace corvane::Net::Info {
namespace {

// A watcher whose enumeration is scripted: the first one reports a change
// while it runs, as the monitor would.
class ScriptedWatcher : public Common {
 public:
  // Stops the updates while this class's Update and counter still exist; by the time the base
  // destructor runs, they are gone.
  ~ScriptedWatcher() override { Shutdown(); }
  bool Update(Interfaces& interfaces) override {
    const int n = ++updates;
    // Only the first run asks for another. Asking in each run would keep the updates going without
    // end.
    if (n == 1) ScheduleUpdate(0);
    Interface record;
    // Each run yields another address, so a set tells which run made it: run 2 gives
    // 02-00-00-00-00-02. The form has two digits at the end up to run 9.
    record.mac = "02-00-00-00-00-0" + std::to_string(n);
    interfaces.insert(record);
    return true;
  }
  void Terminate() override { Shutdown(); }
  std::atomic<int> updates{0};
};

TEST(NetInfoCommon, AChangeDuringAnUpdateIsNotLost) {
  ScriptedWatcher watcher;
  Recorder recorder;
  watcher.AddClient(recorder.Callback());
  watcher.Startup();
  // The first set comes from the run that asked for another update, the second from the run it
  // asked for. A request dropped because an update was in progress would leave the count at 1.
  ASSERT_TRUE(recorder.WaitFor(2, 10));
  EXPECT_EQ(recorder.Last().begin()->mac, "02-00-00-00-00-02");
  // And nothing further once the set is current.
  EXPECT_FALSE(recorder.WaitFor(3, 2));
  EXPECT_EQ(watcher.updates.load(), 2);
  watcher.Terminate();
}

TEST(NetInfoCommon, ClientsAreServedOnlyOnceThereIsASet) {
  ScriptedWatcher watcher;
  Recorder early;
  // Before Startup no update has run: nobody is called.
  watcher.AddClient(early.Callback());
  watcher.NotifyClients();
  EXPECT_EQ(early.Count(), 0u);
  watcher.RemoveClient(12345);  // unknown: no change
  watcher.Startup();
  ASSERT_TRUE(early.WaitFor(1, 10));
  watcher.Terminate();
}

// A client whose callback is held up (a slow probe of its address) keeps no
// other client's removal waiting; its own removal waits for it to end, and
// nothing of a removed client runs afterwards.
TEST(NetInfoCommon, ARemovalWaitsForItsOwnCallbackOnly) {
  ScriptedWatcher watcher;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future lets the callback wait on it in more than one call; after the release, waiting
  // returns at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_calls{0};
  const int slow = watcher.AddClient([&](const Interfaces&) {
    // A promise may be set once only, and a second set_value throws, so just the first call
    // signals.
    if (++slow_calls == 1) entered.set_value();
    released.wait();
  });
  Recorder other;
  const int quick = watcher.AddClient(other.Callback());
  watcher.Startup();
  // From here on the slow callback is known to be running and held, so the removals below really
  // overlap with it.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto quick_removed = std::async(std::launch::async, [&] { watcher.RemoveClient(quick); });
  // This and the next check must not leave the test early: a std::async future waits for its
  // thread when destroyed, and the slow callback is not released yet.
  EXPECT_EQ(quick_removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto slow_removed = std::async(std::launch::async, [&] { watcher.RemoveClient(slow); });
  EXPECT_EQ(slow_removed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow_removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The quick client's turn came after its removal: it was never called.
  EXPECT_EQ(other.Count(), 0u);
  // The first run has scheduled an update of its own besides this one. With both clients removed
  // neither may call back, so slow_calls stays at 1.
  watcher.ScheduleUpdate(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(slow_calls.load(), 1);
  watcher.Terminate();
}

TEST(NetInfoCommon, ACallbackMayRemoveItsOwnClient) {
  ScriptedWatcher watcher;
  std::atomic<int> id{0};
  std::promise<void> removed;
  id = watcher.AddClient([&](const Interfaces&) {
    // Removal normally waits for the client's running callback. Called from inside that callback
    // it must return without waiting, or it would wait for itself and `removed` would never be
    // set.
    watcher.RemoveClient(id);
    removed.set_value();
  });
  // Clients are not called before Startup, so `id` holds the real value by the time the callback
  // reads it on another thread.
  watcher.Startup();
  EXPECT_EQ(removed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  watcher.Terminate();
}

}  // namespace
}  // namespace corvane::Net::Info
