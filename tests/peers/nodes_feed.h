#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "peers/nodes_manager.h"

namespace corvane::testing {

// A session stand-in for the node model: every report becomes one line, in
// call order ("devvis 42 d1 true", "conn 100 42 d1 reconnecting false"); the
// registry's answers are scripted per connection id.
class NodesRecorder : public Session::NodesManager::Delegate {
 public:
  struct Answers {
    bool reconnect = false;  // waits for a keep-device reconnect
    bool alive = false;
    bool keepdev = false;
  };

  explicit NodesRecorder(std::string node = "100", SSL::Context context = {});
  ~NodesRecorder() override;

  Data GetInfo() override;
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return context_; }
  std::string GetNodeID() const override { return node_; }
  std::string GetUserTitle() const override { return "test"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) override;
  void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid,
                                           bool visible) override;
  void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible,
                                         bool report) override;
  void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nid_server,
                                           const std::string& devid, const std::string& status,
                                           bool restore) override;
  void NodesManagerUpdatedConnInfo(const std::string& cid, const Json::Value& record) override;
  void NodesManagerDisablesDeviceReconnect(const std::string& devid,
                                           const std::string& nid) override;
  bool NodesManagerGetConnectionReconnectFlag(const std::string& cid) override;
  bool NodesManagerGetConnectionAliveStatus(const std::string& cid) override;
  bool NodesManagerGetConnectionEnabledKeepdev(const std::string& cid) override;
  void NodesManagerUpdatedConnectedDevice(const std::string& cid,
                                          const Json::Value& device) override;

  void Script(const std::string& cid, Answers answers);
  // Adds a line of the test's own among the reports.
  void Note(const std::string& line) { Add(line); }
  // The lines so far, and forgets them.
  std::vector<std::string> Take();
  std::vector<std::string> Lines();
  // Waits until some line equals `line`.
  bool WaitLine(const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs on the session's loop and waits, so what was posted before has run.
  void Drain();
  // Node visibility reports that ran on the session's loop.
  int VisibilityReportsOnLoop();

 private:
  void Add(std::string line);
  Answers Get(const std::string& cid);

  std::string node_;
  SSL::Context context_;
  Core::WorkLoop::Ptr loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<std::string, Answers> answers_;
  int on_loop_ = 0;
};

// Feeds the server's account data to the model as the session does: without
// "diff" a reset first; the accounts; per node of every account the device
// list and then the reachability part (e-mail empty for the own account
// "uid"); then the invites and the connections.
class AccountFeed {
 public:
  explicit AccountFeed(Session::NodesManager& model) : model_(model) {}
  void Feed(const Json::Value& data);

 private:
  Session::NodesManager& model_;
  std::string own_uid_;
};

}  // namespace corvane::testing
