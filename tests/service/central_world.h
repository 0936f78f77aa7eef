#pragma once

// A world of simulated nodes for end-to-end tests: testing/world/world run as
// a child, with the central stand-in it hosts driven through CentralStandIn
// and a control client per node inside that node's namespace.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/net/tls_support.h"
#include "tests/service/central_stand_in.h"

namespace corvane::testing {

// A control client of one node (tests/service/control_client_program.cpp
// run in the node's namespace).
class WorldClient {
 public:
  using ms = std::chrono::milliseconds;
  WorldClient(const std::string& program, const std::string& ns, int port);
  // Sends the command and waits for its reply; null after `timeout`.
  Json::Value Call(const Json::Value& message, ms timeout = ms(30000));
  // The first notification from the `from`-th on whose "cmd" is `cmd` and
  // that `match` accepts; null after `timeout`.
  Json::Value WaitFor(const std::string& cmd, ms timeout = ms(30000),
                      const std::function<bool(const Json::Value&)>& match = nullptr,
                      size_t from = 0);
  // Every notification so far.
  std::vector<Json::Value> Commands();

 private:
  std::vector<std::string> Lines(const std::string& prefix);
  PeerProcess process_;
  size_t replies_ = 0;
};

// One command of the test port of the simulated node whose root is `root`
// (testing/sim_node/test_port.h) and its answer; empty after `timeout`.
std::string AskTestPort(const std::string& root, const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

class CentralWorld {
 public:
  struct Options {
    int nodes = 2;
    // "K:plug ..." plugs a simulated device on node K (1-based) at start.
    std::vector<std::string> devices;
    // Extra main.conf keys of every node, "key=value".
    std::vector<std::string> config;
    bool relay = false;
    // "NAME=value" in the environment of the world and its nodes (e.g.
    // CORVANE_SIM_TIMINGS, testing/sim_node/sim_timings.h).
    std::vector<std::string> environment;
  };
  struct Node {
    std::string nid, ns, ip, root, output, serial;
    int gui_port = 0;
    int pid = 0;  // the node's service; Start updates it
  };

  explicit CentralWorld(const Options& options);
  ~CentralWorld();
  CentralWorld(const CentralWorld&) = delete;
  CentralWorld& operator=(const CentralWorld&) = delete;

  // False when the world could not be made; Why() tells the reason, and
  // Skipped() whether it was a missing privilege (not root).
  bool Started() const { return central_ != nullptr; }
  bool Skipped() const { return skipped_; }
  const std::string& Why() const { return why_; }

  CentralStandIn& Central() { return *central_; }
  const std::vector<Node>& Nodes() const { return nodes_; }
  const Node& At(size_t k) const { return nodes_.at(k - 1); }
  const std::string& Relay() const { return relay_; }
  // A new control client of node K.
  std::unique_ptr<WorldClient> Client(size_t k) const;
  // A scripted udev command on node K ("plug ...", "unplug ...").
  bool Udev(size_t k, const std::string& command) const;
  // One command of node K's test port (testing/sim_node/test_port.h) and its
  // answer; empty after `timeout`.
  std::string TestPort(size_t k, const std::string& line,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Closes node K's TCP sockets that match the `ss` filter (e.g.
  // "dst 10.78.0.2"), as a link lost under it would be.
  bool Cut(size_t k, const std::string& filter) const;
  // Drops (or lets through again) all traffic between the nodes; their links
  // to the central stand-in stay.
  bool Partition(bool on) const;
  // Ends node K's service with SIGTERM: its wait status' exit code, -1 when
  // the world did not answer. Start brings it back on the same root.
  int Stop(size_t k);
  // Ends node K's service with SIGKILL, as a crash would: nothing of it
  // winds down. True when the world said so.
  bool Kill(size_t k);
  bool Start(size_t k);
  // The node's output so far.
  std::string Output(size_t k) const;

 private:
  // One line of the world's own answers to `command`, beginning with `prefix`.
  std::string Ask(const std::string& command, const std::string& prefix);

  std::unique_ptr<CentralStandIn> central_;
  PeerProcess* world_ = nullptr;  // owned by central_
  std::string hub_;
  std::vector<Node> nodes_;
  std::string client_;
  std::string relay_;
  std::string why_;
  bool skipped_ = false;
};

}  // namespace corvane::testing
