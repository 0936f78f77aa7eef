#pragma once

// What the session tests share: the main loop running beside the test (the
// logout callback runs there), the stand-in central server, an account record
// with a node identity, recording doubles of the session's later steps, and a
// control client attached in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/platform.h"
#include "core/system_root.h"
#include "core/settings_global.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "service/daemon.h"
#include "service/session_impl.h"
#include "tests/service/central_stand_in.h"
#include "tests/service/service_fixture.h"
#include "tests/support/eventually.h"
#include "tests/service/control_client.h"
#include "tests/support/loopback.h"
#include "tests/support/transport_pairs.h"

namespace corvane::testing {

using ms = std::chrono::milliseconds;

// The main loop runs on a thread of its own for the whole test program.
class MainLoopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A machine id in the program's private root: the hardware id of every
    // session of this program.
    const std::filesystem::path dbus =
        std::filesystem::path(Core::SystemPath("/var/lib/dbus/machine-id")).parent_path();
    std::filesystem::create_directories(dbus);
    std::ofstream(dbus / "machine-id") << "5e55104c0de5e55104c0de5e55104c0d\n";
    Platform::GetSystemHID();
    Core::WorkLoop::GetMain();
    thread_ = std::thread([] { Core::WorkLoop::RunMain(); });
  }
  void TearDown() override {
    Core::WorkLoop::StopMain(0);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Records the later steps the session calls, in order.
class RecordingSteps : public SessionSteps {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool Called(const std::string& name) {
    auto calls = Calls();
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  Json::Value accounts;
  bool known_connections = false;

  void LaunchDeviceConnections(SessionImpl&) override { Push("LaunchDeviceConnections"); }
  void ClearDeviceInvites(SessionImpl&) override { Push("ClearDeviceInvites"); }
  void LaunchNodesManager(SessionImpl&) override { Push("LaunchNodesManager"); }
  void UpdateAccounts(SessionImpl&, const Json::Value& x_accs) override {
    Push("UpdateAccounts " + Core::JsonCompact(x_accs));
  }
  void UpdateBanners(SessionImpl&, const Json::Value& x_banners) override {
    Push("UpdateBanners " + Core::JsonCompact(x_banners));
  }
  void LaunchChats(SessionImpl&) override { Push("LaunchChats"); }
  void ResendInvites(SessionImpl&) override { Push("ResendInvites"); }
  void SendDevicesDiff(SessionImpl&) override { Push("SendDevicesDiff"); }
  void SendInterfacesDiff(SessionImpl&) override { Push("SendInterfacesDiff"); }
  void SendMappingsDiff(SessionImpl&) override { Push("SendMappingsDiff"); }
  void OnDeviceConnectionsStatsTimer(SessionImpl&) override { Push("StatsTimer"); }
  void OnKeepdevReconnectAgain(SessionImpl&) override { Push("KeepdevReconnect"); }
  void TerminateAutoReconnect(SessionImpl&) override { Push("TerminateAutoReconnect"); }
  void CancelIncompleteConnections(SessionImpl&) override { Push("CancelIncomplete"); }
  void SetOfflineMode(SessionImpl&) override { Push("SetOfflineMode"); }
  void ResetBwlist(SessionImpl&) override { Push("ResetBwlist"); }
  void TerminateComponents(SessionImpl&) override { Push("TerminateComponents"); }
  void UpdateTeamInfo(SessionImpl&, const Json::Value& team) override {
    Push("UpdateTeamInfo " + Core::JsonCompact(team));
  }
  bool HasKnownConnections(SessionImpl&) override { return known_connections; }

 private:
  void Push(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A control client of the session, attached in process over a socket pair.
class TestClient {
 public:
  ~TestClient() {
    if (own_) own_->Terminate();
    if (loop_) loop_->Terminate(true);
  }
  bool Attach(Session& session) {
    TransportPair pair = MakePlainPair();
    auto service_side = JSON::Connection::Create(pair.transport, "client", "svc-");
    own_ = JSON::Connection::Create(IO::Transport::Create(pair.peer), "test-client", "tc-");
    loop_ = Core::WorkLoop::Create("test:client");
    loop_->Launch(1);
    JSON::Connection* own = own_.get();
    own_->Launch(
        [this, own](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back(message);
          }
          changed_.notify_all();
          own->Response(cmd, tag, "OK", JSON::Object("cmd", cmd));
        },
        [](const std::error_code&) {}, loop_);
    return session.AddControlClient(service_side, "root");
  }
  std::vector<Json::Value> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> words;
    for (const auto& message : Got()) words.push_back(message["cmd"].asString());
    return words;
  }
  // The first notification from position `from` on that satisfies `match`.
  template <class Match>
  Json::Value WaitFor(Match match, size_t from = 0, ms timeout = ms(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json::Value found;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < got_.size(); ++i)
        if (match(got_[i])) {
          found = got_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  Json::Value WaitForCmd(const std::string& cmd, size_t from = 0) {
    return WaitFor([&](const Json::Value& m) { return m["cmd"].asString() == cmd; }, from);
  }
  Json::Value WaitForLogged(bool logged, size_t from = 0) {
    return WaitFor(
        [&](const Json::Value& m) {
          return m["cmd"].asString() == "service_status" &&
                 m["status"]["server"]["logged"].asBool() == logged;
        },
        from);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }
  // Waits until `count` notifications came; false after `timeout`.
  bool WaitForCount(size_t count, ms timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
  }
  // Sends a command (with its own "tag" when it has one) and waits for the
  // reply; null after `timeout`.
  Json::Value Call(const Json::Value& message, ms timeout = ms(20000)) {
    auto reply = std::make_shared<Json::Value>();
    auto done = [this, reply](const Json::Value& answer) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        *reply = answer;
      }
      changed_.notify_all();
    };
    own_->Request(message, done,
                  [done](const std::string&, const Json::Value& answer) { done(answer); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !reply->isNull(); });
    return *reply;
  }

 private:
  Core::WorkLoop::Ptr loop_;
  JSON::Connection::Ptr own_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> got_;
};

class SessionFixture : public ::testing::Test, public ServiceRootFixture {
 protected:
  static constexpr const char* kHid = "hw-test-1";

  SessionFixture() {
    SessionImpl::Seams seams;
    seams.timings.reconnect_ms = 200;
    seams.timings.login_watchdog_ms = 20000;
    seams.timings.idle_recheck_ms = 1800000;
    seams.timings.stats_timer_ms = 100;
    seams.timings.keepdev_ms = 200;
    seams.make_steps = [this] { return steps_; };
    seams.usb_driver_started = [] { return true; };
    seams.com_driver_started = [] { return false; };
    seams_ = seams;
    // An earlier test of this program may have left the process-wide mark set.
    Daemon::Instance()->ClearRequiredUpgrade();
  }
  ~SessionFixture() override {
    EndSession();
    if (HasFailure())
      for (const auto& line : ServiceLog().Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    SessionImpl::SetSeams(SessionImpl::Seams());
  }

  // Terminates the session and waits until it is gone: an operation that was
  // running on its loop may hold it a little longer.
  void EndSession() {
    if (!session_) return;
    session_->Terminate();
    std::weak_ptr<SessionImpl> gone = session_;
    session_.reset();
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  }

  // Points the session at the stand-in: first the port, then the alternate.
  void UseServer(int port, int alt_port) {
    Settings::Global::Set("server_host", "127.0.0.1");
    Settings::Global::Set("server_port", std::to_string(port));
    Settings::Global::Set("server_port_alt", std::to_string(alt_port));
  }

  Settings::User::Ptr MakeRecord(const std::string& identity, bool activity = false) {
    record_ = AddRecord("owner@example.test", identity);
    {
      std::lock_guard<std::mutex> lock(record_->fields_mutex);
      record_->p2p_port = static_cast<uint16_t>(FreeLoopbackPort());
      record_->activity = activity;
    }
    record_->Save();
    return record_;
  }

  // Creates the session for the record; null when creation failed.
  std::shared_ptr<SessionImpl> Create() {
    SessionImpl::SetSeams(seams_);
    Session::Ptr made = Session::Create(record_, [this](Settings::User::Ptr, const std::string& reason) {
      std::lock_guard<std::mutex> lock(logout_mutex_);
      logouts_.push_back(reason);
    });
    session_ = std::dynamic_pointer_cast<SessionImpl>(made);
    return session_;
  }

  std::vector<std::string> Logouts() {
    std::lock_guard<std::mutex> lock(logout_mutex_);
    return logouts_;
  }

  std::string Ident() {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    return record_->ident;
  }

  // Creates a session with a fresh identity and waits for its login. Its
  // failures are fatal to the caller only: call it under
  // ASSERT_NO_FATAL_FAILURE, or the test waits on for each later step.
  void LoggedIn(CentralStandIn& central) {
    UseServer(central.Port(), FreeLoopbackPort());
    MakeRecord(NodeIdentity("42", kHid, 5001));
    ASSERT_TRUE(Create());
    // This session's link: an earlier session's lines stay behind.
    central.SkipToLastTaken();
    ASSERT_FALSE(central.Next("LINK ").empty()) << "no link to the central stand-in";
    ASSERT_FALSE(central.NextMessage("login").isNull()) << "no login on the stand-in's link";
    ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); })) << "no activation";
  }

  std::shared_ptr<RecordingSteps> steps_ = std::make_shared<RecordingSteps>();
  SessionImpl::Seams seams_;
  Settings::User::Ptr record_;
  std::shared_ptr<SessionImpl> session_;
  std::mutex logout_mutex_;
  std::vector<std::string> logouts_;
};

}  // namespace corvane::testing
