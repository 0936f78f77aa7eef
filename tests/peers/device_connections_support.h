#pragma once

// Helpers for the device-connection registry tests: a session stand-in that
// records every report with its thread and answers as scripted, and a
// scripted USB transport behind the registry's factory seam.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "core/work_loop.h"
#include "peers/device_connections.h"
#include "tests/support/capture_writer.h"

namespace corvane::testing::dc {

using namespace std::chrono_literals;
inline constexpr auto kWait = 20s;

// Channel 0 at debug level, for the whole program.
CaptureWriter& Log();
bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout = kWait);
// Captured lines that hold `needle`.
std::vector<std::string> LogLines(const std::string& needle);

struct Report {
  Report() = default;
  Report(std::string k, std::string c, std::string d = {}, std::string n = {},
         std::string p = {})
      : kind(std::move(k)), cid(std::move(c)), devid(std::move(d)), nid_server(std::move(n)),
        phase(std::move(p)) {}
  std::string kind;  // "params", "launched", "terminated", "state", "disconnect", "comport", "reconnect"
  std::string cid;
  std::string devid;
  std::string nid_server;
  std::string phase;
  int code = 0;
  int64_t seconds = 0;
  Json::Value json;  // parameters or command
  std::thread::id thread;
};

// Plays the session: its own one-thread work loop, a node id, scripted
// answers, and a log of every report.
class SessionStandIn final : public Session::DeviceConnections::Delegate {
 public:
  explicit SessionStandIn(std::string node);
  ~SessionStandIn() override;

  Data GetInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override { return node_; }
  std::string GetUserTitle() const override { return "test"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void DeviceConnectionParametersUpdated(const std::string& cid, const std::string& nid_server,
                                         const std::string& devid,
                                         const Json::Value& params) override;
  void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command,
                                   int code) override;
  void DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                     const std::string& nid_server, const std::string& phase,
                                     int reason, int64_t seconds) override;
  void DeviceConnectionStateChanged(const std::string& cid) override;
  void DeviceConnectionWantsDisconnect(const std::string& cid) override;
  bool DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                               const std::string& nid_server,
                                               std::string& name) override;
  bool DeviceConnectionWantsReconnect(const std::string& cid) override;

  // Scripted answers.
  void SetReconnectAnswer(std::function<bool(const std::string& cid)> answer);
  void SetComportName(const std::string& devid, const std::string& nid, const std::string& name);

  std::vector<Report> Reports(const std::string& kind = "") const;
  std::optional<Report> WaitFor(const std::string& kind, const std::string& cid, int count = 1,
                                std::chrono::milliseconds timeout = kWait) const;
  // Runs everything queued on the session loop so far.
  void Drain();
  std::thread::id LoopThread() const { return loopThread_; }

 private:
  void Add(Report report);

  const std::string node_;
  Core::WorkLoop::Ptr loop_;
  std::thread::id loopThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Report> reports_;
  std::function<bool(const std::string&)> reconnectAnswer_;
  std::map<std::string, std::string> comportNames_;
};

// A value the test thread and a loop both touch: each read and write takes
// the value's own lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  Locked(T value) : value_(std::move(value)) {}  // NOLINT: reads like the field it replaces
  Locked& operator=(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  operator T() const { return Get(); }  // NOLINT
  template <class F>
  void Change(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(value_);
  }
  template <class U>
  friend bool operator==(const Locked& a, const U& b) {
    return a.Get() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const Locked& a) {
    if constexpr (requires { out << a.Get(); }) out << a.Get();
    return out;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A USB transport whose answers the test sets; it reports nothing by
// itself except, with `reportEnd`, UTTerminated on a loop of its own after
// Terminate.
class FakeTransport final : public USB::Transport {
 public:
  FakeTransport(unsigned id, int compression, bool keepdev,
                std::shared_ptr<USB::Transport::Delegate> delegate, Core::WorkLoop::Ptr loop);
  ~FakeTransport() override;

  bool LaunchUSBServer(std::shared_ptr<BaseDevice> device, int idleSeconds) override;
  bool LaunchUSBClient(int idleSeconds) override;
  bool LaunchCOMServer(std::shared_ptr<BaseDevice>, int) override;
  bool LaunchCOMClient(const std::string& name, int idleSeconds) override;
  void Terminate() override;
  void SetCompression(int kind) override { compressionSet = kind; }
  void SetComportName(const std::string& name) override { comportName = name; }
  void SetRC4Key(const std::vector<unsigned char>& key) override { this->key = key; }
  void DisableKeepdev() override { keepdev = false; }
  void GetStatistics(unsigned long long& received, unsigned long long& sent) override {
    received = this->received;
    sent = this->sent;
  }
  void GetIdleTimeout(bool& started, int& seconds) override {
    started = idleStarted.exchange(false);
    seconds = idleSeconds;
  }
  bool SetIoTransport(std::shared_ptr<IO::Transport> link,
                      const std::vector<unsigned char>& key) override;
  bool IsKeepdevEnabled() const override { return keepdev; }
  bool IsWaitingReconnect() const override { return waiting; }
  bool GetReconnectTimeout(boost::posix_time::ptime&, long&) const override { return false; }

  // Calls a report as the real transport would, on its own loop; returns
  // UTReconnecting's answer for "reconnecting".
  bool ReportOnOwnLoop(const std::string& kind, int code = 0);

  const unsigned id;
  const int compression;
  const std::shared_ptr<USB::Transport::Delegate> delegate;
  const Core::WorkLoop::Ptr delegateLoop;
  Core::WorkLoop::Ptr ownLoop;

  // Answers; the test sets them while the registry's loops read them.
  std::atomic<bool> acceptLaunch{true};
  std::atomic<bool> reportEnd{true};
  std::atomic<bool> keepdev;
  std::atomic<bool> waiting{false};
  std::atomic<unsigned long long> received{0};
  std::atomic<unsigned long long> sent{0};
  std::atomic<bool> idleStarted{false};
  std::atomic<int> idleSeconds{0};
  std::atomic<bool> ioResult{true};

  // What it was asked, on whichever loop asked it.
  Locked<std::optional<std::vector<unsigned char>>> key;
  Locked<std::string> launched;  // "usb-server", "usb-client", "com-server", "com-client:<name>"
  std::atomic<int> launchIdle{-1};
  std::atomic<int> terminates{0};
  std::atomic<int> compressionSet{-1};
  Locked<std::string> comportName;
  Locked<std::vector<std::vector<unsigned char>>> ioKeys;
};

// The registry's factory seam: makes FakeTransports and keeps them.
class FakeFactory {
 public:
  Session::DeviceConnections::TransportFactory Factory();
  std::shared_ptr<FakeTransport> For(unsigned id) const;
  std::shared_ptr<FakeTransport> Last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeTransport>> made_;
};

// Counts the registry's device-list refreshes and the threads they ran on.
class Refreshes {
 public:
  std::function<void()> Hook();
  int Count() const;
  bool AllOn(std::thread::id thread) const;
  bool WaitCount(int count, std::chrono::milliseconds timeout = kWait) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread::id> threads_;
};

// A connection's parameters as the link connector hands them over.
Json::Value Params(const std::string& devid, const std::string& nid_server,
                   const std::string& nid_client, const std::string& zip = "lz4");

}  // namespace corvane::testing::dc
