// A kept device connection end to end: the simulated device behind the usbfs
// seam is shared by node 42 and attached by node 17 into the stand-in host
// controller, over a TLS link that two link connectors made inside a network
// namespace of the test's own. Mid-stream the link is cut (its socket killed)
// or silently dropped (an nftables rule); the registries ask their sessions
// for a reconnect, a scripted server brokers a "reconnect_dev" channel, and
// every bulk transfer completes once, in order, with its bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "core/semaphore.h"
#include "tests/peers/connector_rig.h"
#include "tests/peers/device_connections_support.h"
#include "tests/peers/netns.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "testing/usb/sim_device.h"
#include "testing/usb/sysfs_fixture.h"
#include "testing/vhci/stand_in_controller.h"
#include "usb/devices/usb_device.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/driver.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Enumeration;
using testing::UrbRequest;
using testing::UrbResult;
using testing::dc::SessionStandIn;
using Registry = Session::DeviceConnections;

constexpr auto kWait = 30s;
constexpr int kPort = 1;  // the virtual device's root-hub port
// The link connector's connection id. The engine keeps one transport per
// connection number in a process, and here both nodes share one process, so
// each registry knows the connection under a number of its own.
const std::string kCid = "1234";
const std::string kAttachingCid = "1234";
const std::string kSharingCid = "1235";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODw==";

enum class Loss { kKilled, kDropped };

// The private root with the simulated device "1-2" below a simulated root hub,
// the fake usbfs kernel and the stand-in controller, for the test's life.
class DeviceWorld {
 public:
  DeviceWorld() {
    std::string pattern = "/tmp/corvane-dcw-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    if (const char* old = std::getenv("CORVANE_ROOT")) previousRoot_ = old;
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
    tilo::resetDeviceFlags();
    previousController_ = vhci::setControllerDevice(&controller_);
    kernel_.install();
    testing::usb::SysfsTree sysfs(root_);
    testing::usb::SimOptions hub;
    hub.hub = true;
    Add(sysfs, "usb1", 1, hub);
    Add(sysfs, "1-2", 4, testing::usb::SimOptions{});
    started_ = USB::Driver::Startup() == 0;
  }
  ~DeviceWorld() {
    USB::Driver::Shutdown();
    vhci::setControllerDevice(previousController_);
    if (previousRoot_) {
      ::setenv("CORVANE_ROOT", previousRoot_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_ROOT");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  bool started() const { return started_; }
  testing::StandInController& controller() { return controller_; }
  // URBs of the endpoint the device node received, in all.
  int Submitted(std::uint8_t endpoint) {
    return static_cast<int>(kernel_.submittedCount("/dev/bus/usb/001/004", endpoint));
  }

  UrbRequest Bulk(std::uint8_t endpoint) const {
    UrbRequest r;
    r.busnum = controller_.bus(kPort);
    r.devadr = controller_.address(kPort);
    r.epadr = endpoint;
    r.type = 3;
    return r;
  }

 private:
  void Add(testing::usb::SysfsTree& sysfs, const std::string& name, int devnum,
           const testing::usb::SimOptions& options) {
    const testing::usb::SimDevice sim(options);
    sysfs.addDevice(name,
                    {{"manufacturer", "Corvane Test"}, {"product", "Simulated"},
                     {"serial", "SIM0001"}, {"speed", "480"}, {"busnum", "1"},
                     {"devnum", std::to_string(devnum)}, {"bConfigurationValue", "1"},
                     {"bNumInterfaces", " " + std::to_string(sim.configDescriptor()[4])}},
                    sim.rawDescriptors());
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    kernel_.addDevice(node, options);
  }

  std::filesystem::path root_;
  std::optional<std::string> previousRoot_;
  testing::StandInController controller_;
  vhci::ControllerDevice* previousController_ = nullptr;
  testing::usb::FakeHost host_;
  testing::usb::FakeUsbfs kernel_;
  bool started_ = false;
};

// Plays the central server for "reconnect_dev": once per link loss it
// registers a channel on both connectors, connects it, hands it over for the
// connection and gives each registry its end, as the session will.
class Broker {
 public:
  struct End {
    testing::Node* node;
    Registry* registry;
    SessionStandIn* session;
    std::string peer;
    std::string peerSerial;
    std::string cid;  // the registry's
  };

  Broker(End attaching, End sharing, std::string key)
      : ends_{attaching, sharing}, key_(std::move(key)), loop_(Core::WorkLoop::Create("broker")) {
    loop_->Launch(1);
  }
  ~Broker() { loop_->Terminate(false); }

  // The sessions' answer to the registry's request; only posts. The channel
  // is made once both ends asked (a silent loss reaches them seconds apart),
  // or after a bound.
  bool Request(int side) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_[side] = true;
    }
    asked_changed_.notify_all();
    if (busy_.exchange(true)) return true;
    loop_->Perform([this] { Run(); });
    return true;
  }
  int Brokered() const { return brokered_.load(); }
  std::string Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // The new links, attaching end first.
  std::vector<IO::Transport::Ptr> Links() {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
  }

 private:
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = why;
  }
  void Run() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      asked_changed_.wait_for(lock, 25s, [this] { return asked_[0] && asked_[1]; });
      asked_[0] = asked_[1] = false;
    }
    const std::string chid = std::to_string(900 + brokered_.load());
    for (auto& end : ends_) {
      if (!end.node->connector.RegisterChannel(
              chid, testing::ChannelCommand(chid, end.peer, end.peerSerial)))
        return Fail("channel not registered");
    }
    std::vector<size_t> before;
    for (auto& end : ends_) before.push_back(end.node->delegate.Reports().size());
    Json::Value addresses(Json::arrayValue);
    addresses.append("127.0.0.1:" + std::to_string(ends_[1].node->port));
    if (!ends_[0].node->connector.ConnectWithTCP(chid, addresses, ""))
      return Fail("channel not connected");
    for (size_t i = 0; i < 2; ++i) {
      if (!ends_[i].node->delegate.WaitReports(before[i] + 1)) return Fail("no channel");
    }
    std::vector<IO::Transport::Ptr> links;
    for (size_t i = 0; i < 2; ++i) {
      auto& end = ends_[i];
      Json::Value command;
      command["chid"] = chid;
      command["use"] = "reconnect_dev";
      command["params"]["cid"] = end.cid;
      command["params"]["symmetric_key"] = key_;
      bool used = false;
      end.node->delegate.GetWorkLoop()->PerformSync(
          [&] { used = end.node->connector.UseChannel(command); });
      if (!used || !end.node->delegate.WaitReports(before[i] + 2)) return Fail("channel unused");
      const testing::Report report = end.node->delegate.Reports()[before[i] + 1];
      if (report.kind != "reconnect" || report.id != end.cid || report.key != key_ ||
          !report.transport)
        return Fail("bad reconnect report " + report.kind);
      links.push_back(report.transport);
      bool set = false;
      end.session->GetWorkLoop()->PerformSync(
          [&] { set = end.registry->SetIoTransport(report.id, report.transport, report.key); });
      if (!set) return Fail("SetIoTransport refused");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      links_ = links;
    }
    ++brokered_;
    busy_ = false;
  }

  End ends_[2];
  const std::string key_;
  Core::WorkLoop::Ptr loop_;
  std::atomic<bool> busy_{false};
  std::atomic<int> brokered_{0};
  std::mutex mutex_;
  std::condition_variable asked_changed_;
  bool asked_[2] = {false, false};
  std::string error_;
  std::vector<IO::Transport::Ptr> links_;
};

std::vector<std::uint8_t> Message(std::uint32_t sequence, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((sequence * 131 + i * 7) & 0xff);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return bytes;
}

class KeptDeviceWorld : public ::testing::TestWithParam<std::tuple<Loss, bool>> {
 protected:
  KeptDeviceWorld() : inside_(ns_) {}
  ~KeptDeviceWorld() override {
    attachingSession_.SetReconnectAnswer(nullptr);
    sharingSession_.SetReconnectAnswer(nullptr);
    if (attaching_) attaching_->Terminate();
    if (sharing_) sharing_->Terminate();
    attachingSession_.Drain();
    sharingSession_.Drain();
    // No transport is left to ask for it.
    broker_.reset();
    client_.Terminate();
    server_.Terminate();
    if (nft_) ns_.Exec({"/usr/sbin/nft", "delete", "table", "inet", nftTable_});
  }

  // The client side's port of the one established link to the sharing
  // node's listener.
  std::optional<int> LinkClientPort() {
    std::string out;
    const std::string filter = "dport = :" + std::to_string(server_.port);
    if (ns_.Exec({"/usr/bin/ss", "-Htn", "state", "established", filter}, &out) != 0) return {};
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:)"))) return {};
    return std::stoi(m[1]);
  }

  testing::Netns ns_{"dcw"};
  testing::NetnsEnter inside_;
  DeviceWorld world_;
  testing::Node client_{"17", "7"};
  testing::Node server_{"42", "2A"};
  SessionStandIn attachingSession_{"17"};
  SessionStandIn sharingSession_{"42"};
  std::unique_ptr<Registry> attaching_;
  std::unique_ptr<Registry> sharing_;
  std::unique_ptr<Broker> broker_;
  std::string nftTable_ = "dcw" + std::to_string(::getpid());
  bool nft_ = false;
};

TEST_P(KeptDeviceWorld, EveryTransferCompletesOnceAcrossALinkLoss) {
  const auto [loss, withKey] = GetParam();
  const std::string key = withKey ? kKey : "";
  ASSERT_TRUE(inside_.Ok());
  ASSERT_TRUE(world_.started());
  ASSERT_TRUE(client_.Launch());
  ASSERT_TRUE(server_.Launch());

  Registry::Options options;
  options.refresh_devices = [] {};
  attaching_ = std::make_unique<Registry>(options);
  sharing_ = std::make_unique<Registry>(options);
  ASSERT_TRUE(attaching_->Launch(&attachingSession_));
  ASSERT_TRUE(sharing_->Launch(&sharingSession_));
  broker_ = std::make_unique<Broker>(
      Broker::End{&client_, attaching_.get(), &attachingSession_, "42", "2a", kAttachingCid},
      Broker::End{&server_, sharing_.get(), &sharingSession_, "17", "7", kSharingCid}, key);
  Broker& broker = *broker_;
  attachingSession_.SetReconnectAnswer([&broker](const std::string&) { return broker.Request(0); });
  sharingSession_.SetReconnectAnswer([&broker](const std::string&) { return broker.Request(1); });

  // The device link, as the server orders it.
  Json::Value forClient = testing::ConnectionCommand("2a");
  Json::Value forServer = testing::ConnectionCommand("7");
  for (Json::Value* c : {&forClient, &forServer}) {
    (*c)["keepdev"] = true;
    (*c)["zip"] = "lz4";
    if (withKey) (*c)["symmetric_key"] = key;
  }
  ASSERT_TRUE(server_.connector.RegisterConnection(kCid, forServer));
  ASSERT_TRUE(client_.connector.RegisterConnection(kCid, forClient));
  Json::Value addresses(Json::arrayValue);
  addresses.append("127.0.0.1:" + std::to_string(server_.port));
  ASSERT_TRUE(client_.connector.ConnectWithTCP(kCid, addresses, ""));
  ASSERT_TRUE(client_.delegate.WaitReports(1));
  ASSERT_TRUE(server_.delegate.WaitReports(1));
  const testing::Report clientLink = client_.delegate.Reports()[0];
  const testing::Report serverLink = server_.delegate.Reports()[0];
  ASSERT_EQ(clientLink.kind, "conn_ok");
  ASSERT_EQ(serverLink.kind, "conn_ok");
  ASSERT_TRUE(attaching_->Add(kAttachingCid, clientLink.command, clientLink.transport));
  ASSERT_TRUE(sharing_->Add(kSharingCid, serverLink.command, serverLink.transport));

  auto device = std::make_shared<USB::Device>();
  device->location = "1-2";
  ASSERT_EQ(sharing_->StartDeviceServer(kSharingCid, "share", device, 0, Json::Value()), 0);
  ASSERT_EQ(attaching_->StartDeviceClient(kAttachingCid, "add", 0, Json::Value()), 0);
  auto shared = sharingSession_.WaitFor("launched", kSharingCid, 1, kWait);
  auto attached = attachingSession_.WaitFor("launched", kAttachingCid, 1, kWait);
  ASSERT_TRUE(shared && attached);
  ASSERT_EQ(shared->code, 0);
  ASSERT_EQ(attached->code, 0);
  ASSERT_TRUE(world_.controller().waitEnumeration(kPort, Enumeration::kDone, kWait))
      << world_.controller().enumerationError(kPort) << " state "
      << static_cast<int>(world_.controller().enumeration(kPort)) << " port2 "
      << static_cast<int>(world_.controller().enumeration(2)) << " "
      << ::testing::PrintToString(world_.controller().violations()) << " pending "
      << world_.controller().pendingWork();

  const std::optional<int> clientPort = LinkClientPort();
  ASSERT_TRUE(clientPort) << "device link not found";

  // Sequence-numbered messages through the device's bulk loopback; the
  // link goes away after a third of them.
  constexpr std::uint32_t kTransfers = 60;
  constexpr std::uint32_t kCutAfter = 20;
  std::chrono::steady_clock::time_point cutAt;
  std::optional<std::chrono::steady_clock::duration> firstAfterCut;
  for (std::uint32_t seq = 0; seq < kTransfers; ++seq) {
    if (seq == kCutAfter) {
      cutAt = std::chrono::steady_clock::now();
      if (loss == Loss::kKilled) {
        std::string killed;
        ASSERT_EQ(ns_.Exec({"/usr/bin/ss", "-K", "dport", "=", ":" + std::to_string(*clientPort),
                            "or", "sport", "=", ":" + std::to_string(*clientPort)},
                           &killed),
                  0);
      } else {
        const std::string port = std::to_string(*clientPort);
        nft_ = true;
        ASSERT_EQ(ns_.Exec({"/usr/sbin/nft", "add", "table", "inet", nftTable_}), 0);
        ASSERT_EQ(ns_.Exec({"/usr/sbin/nft", "add", "chain", "inet", nftTable_, "in",
                            "{ type filter hook input priority 0; }"}),
                  0);
        ASSERT_EQ(ns_.Exec({"/usr/sbin/nft", "add", "rule", "inet", nftTable_, "in", "tcp",
                            "sport", port, "drop"}),
                  0);
        ASSERT_EQ(ns_.Exec({"/usr/sbin/nft", "add", "rule", "inet", nftTable_, "in", "tcp",
                            "dport", port, "drop"}),
                  0);
      }
    }
    const std::size_t size = 512 + (seq % 7) * 1000;
    UrbRequest out = world_.Bulk(0x01);
    out.out = Message(seq, size);
    const auto sent = world_.controller().await(world_.controller().submit(out), 60s);
    ASSERT_TRUE(sent) << "OUT " << seq << " never completed";
    ASSERT_EQ(sent->status, 0) << seq;
    ASSERT_EQ(sent->actual, static_cast<std::int32_t>(size)) << seq;
    UrbRequest in = world_.Bulk(0x81);
    in.in_length = static_cast<std::int32_t>(size);
    const auto got = world_.controller().await(world_.controller().submit(in), 60s);
    ASSERT_TRUE(got) << "IN " << seq << " never completed";
    ASSERT_EQ(got->status, 0) << seq;
    // A lost or repeated message would show here as another sequence.
    ASSERT_EQ(got->in, out.out) << "transfer " << seq;
    if (seq >= kCutAfter && !firstAfterCut && broker.Brokered() > 0)
      firstAfterCut = std::chrono::steady_clock::now() - cutAt;
  }
  // The device itself saw each transfer once: no replay ran one twice.
  EXPECT_EQ(world_.Submitted(0x01), static_cast<int>(kTransfers));
  EXPECT_EQ(world_.Submitted(0x81), static_cast<int>(kTransfers));
  EXPECT_EQ(broker.Error(), "");
  ASSERT_GE(broker.Brokered(), 1) << "the transfers never needed the new link";
  if (firstAfterCut) {
    std::printf("[ keepdev  ] %s%s: first transfer on the new link %.0f ms after the loss\n",
                loss == Loss::kKilled ? "killed" : "dropped", withKey ? ", enciphered" : "",
                std::chrono::duration<double, std::milli>(*firstAfterCut).count());
  }

  // Both ends went through waiting and back, and asked for the link.
  EXPECT_TRUE(attachingSession_.WaitFor("reconnect", kAttachingCid, 1, 1s));
  EXPECT_TRUE(sharingSession_.WaitFor("reconnect", kSharingCid, 1, 1s));
  EXPECT_TRUE(attachingSession_.WaitFor("state", kAttachingCid, 2, 5s));
  EXPECT_TRUE(sharingSession_.WaitFor("state", kSharingCid, 2, 5s));
  EXPECT_FALSE(attaching_->IsWaitingReconnect(kAttachingCid));
  EXPECT_FALSE(sharing_->IsWaitingReconnect(kSharingCid));
  EXPECT_TRUE(attaching_->IsActive(kAttachingCid));
  EXPECT_TRUE(sharing_->IsActive(kSharingCid));
  EXPECT_TRUE(attachingSession_.Reports("terminated").empty());
  EXPECT_TRUE(world_.controller().violations().empty())
      << ::testing::PrintToString(world_.controller().violations());

  // The statistics cover the old link and the new one.
  const auto links = broker.Links();
  ASSERT_EQ(links.size(), 2u);
  struct Side {
    Registry* registry;
    std::string cid;
    IO::Transport::Ptr old;
    IO::Transport::Ptr now;
  };
  for (const Side& side : {Side{attaching_.get(), kAttachingCid, clientLink.transport, links[0]},
                           Side{sharing_.get(), kSharingCid, serverLink.transport, links[1]}}) {
    // The links' counts are read first: traffic still moving (keep-alives)
    // can only raise what the registry reports after them.
    std::uint64_t r0 = 0, s0 = 0, r1 = 0, s1 = 0;
    side.old->GetStatistics(r0, s0);
    side.now->GetStatistics(r1, s1);
    Json::Value stats(Json::objectValue);
    ASSERT_TRUE(side.registry->GetConnectionStats(side.cid, stats));
    EXPECT_GT(s0, 0u);
    EXPECT_GT(s1, 0u);
    EXPECT_GE(stats["kbytes_out"].asDouble() * 1024.0, static_cast<double>(s0 + s1) - 0.5);
    EXPECT_GE(stats["kbytes_in"].asDouble() * 1024.0, static_cast<double>(r0 + r1) - 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, KeptDeviceWorld,
    ::testing::Combine(::testing::Values(Loss::kKilled, Loss::kDropped), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Loss, bool>>& info) {
      return std::string(std::get<0>(info.param) == Loss::kKilled ? "Killed" : "Dropped") +
             (std::get<1>(info.param) ? "Enciphered" : "Plain");
    });

}  // namespace
}  // namespace corvane
