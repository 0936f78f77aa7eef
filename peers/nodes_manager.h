#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <json/value.h>

#include "core/work_loop.h"
#include "peers/probe_endpoint.h"
#include "peers/session_info.h"

namespace corvane {

// The session's picture of the other nodes it deals with: the own account's
// nodes and other accounts' nodes that share devices through invites, with
// their devices, the server's connection records, the invites, and whether
// each node answers directly (TLS probes of its announced endpoints on the
// prober loop). Fed with the server's account data on the session's loop;
// reports go to the delegate after the mutex is released, except the two
// connection-record reports of ProcessConnections.
class Session::NodesManager {
 public:
  class Delegate : public Session::Info {
   public:
    virtual void NodesManagerUpdatedNodeStatus(const std::string& nid,
                                               const std::string& status) = 0;
    virtual void NodesManagerUpdatedDeviceVisibility(const std::string& nid,
                                                     const std::string& devid, bool visible) = 0;
    virtual void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible,
                                                   bool report) = 0;
    virtual void NodesManagerUpdatedConnectionStatus(const std::string& cid,
                                                     const std::string& nid_server,
                                                     const std::string& devid,
                                                     const std::string& status, bool restore) = 0;
    virtual void NodesManagerUpdatedConnInfo(const std::string& cid, const Json::Value& record) = 0;
    virtual void NodesManagerDisablesDeviceReconnect(const std::string& devid,
                                                     const std::string& nid) = 0;
    virtual bool NodesManagerGetConnectionReconnectFlag(const std::string& cid) = 0;
    virtual bool NodesManagerGetConnectionAliveStatus(const std::string& cid) = 0;
    virtual bool NodesManagerGetConnectionEnabledKeepdev(const std::string& cid) = 0;
    virtual void NodesManagerUpdatedConnectedDevice(const std::string& cid,
                                                    const Json::Value& device) = 0;
  };

  using NodeIDs = std::unordered_set<std::string>;
  using Endpoint = Peers::ProbeEndpoint;

  struct Node {
    std::string nid;
    std::string name;
    std::string email;   // empty for the own account's nodes
    std::string status;  // "onl", "off", "del"; empty until the server names one
    std::string serial;  // "ssl_crt_no", hexadecimal
    std::map<std::string, Json::Value> devices;
    std::map<std::string, Json::Value> connections;  // by device id, with "cid"
    std::set<Endpoint> endpoints;                      // answered a probe
    bool external_address = false;
    bool udp = false;
    bool direct = false;
    std::map<std::string, std::set<std::string>> invites;  // device id -> invite ids
  };

  // Limits of the prober; tests shorten the waits.
  struct ProbeOptions {
    int threads = 5;
    // Probes queued or running at once; more are dropped with a warning.
    size_t queue_limit = 256;
    // The pause before each connect.
    int64_t pause_ms = 1000;
    // Connect waits: rounds of round_ms.
    int connect_rounds = 299;
    int round_ms = 100;
  };

  NodesManager();
  explicit NodesManager(ProbeOptions options);
  ~NodesManager();
  NodesManager(const NodesManager&) = delete;
  NodesManager& operator=(const NodesManager&) = delete;

  bool Launch(Delegate* delegate);
  // Ends every probe (queued ones dropped, running ones interrupted) and
  // forgets the nodes and accounts; nothing is reported once it returns.
  void Terminate();
  void ResetAllInfo();

  // The accounts of the server's list, user id -> e-mail; set before the
  // nodes, invites and connections of that list are handed over.
  void SetAccountEmail(const std::string& uid, const std::string& email);
  // The e-mail of account `uid`; an unknown account gets an entry with an
  // empty e-mail.
  std::string GetAccountEmail(const std::string& uid);

  bool ProcessListDevs(const std::string& nid, const std::string& email,
                       const Json::Value& record, std::map<std::string, Json::Value>& infos);
  bool ProcessNetworkInterfaces(const std::string& nid, const Json::Value& record);
  void ProcessInvites(const Json::Value& account_data);
  bool ProcessConnections(const Json::Value& account_data);
  // Merges the member `key` of an invite update into the stored invite and
  // gives the member, from the update when it has it, else as stored.
  Json::Value GetInviteValueByKey(const std::string& invid, const Json::Value& invite,
                                  const std::string& key);
  bool SetOfflineMode(NodeIDs& changed);
  void OnConnectionStateChanged(const std::string& cid);

  std::string GetNodeStatus(const std::string& nid);
  bool FromMyAccount(const std::string& nid);
  bool GetNodeInfo(const std::string& nid, Json::Value& out);
  bool GetDeviceInfo(const std::string& nid, const std::string& devid, Json::Value& out);
  bool GetInviteInfo(const std::string& nid, const std::string& devid, Json::Value& out);
  bool GetConnectionInfo(const std::string& nid, const std::string& devid, Json::Value& out);
  bool GetConnectionOwner(const std::string& cid, std::string& nid, std::string& devid);
  int GetIdleTimeoutForDevice(const std::string& nid, const std::string& devid);
  NodeIDs GetAllNodes();
  std::set<std::string> GetKnownConnectionIDs();

  // Direct reachability: "direct" set or an endpoint that answered.
  bool IsVisible(const std::string& nid, bool* has_endpoints = nullptr);
  Json::Value GetVisibleEndpoints(const std::string& nid);
  // One probe, on a prober thread.
  void ProbeEndpoint(const std::string& nid, const Endpoint& endpoint);

  void DumpNodeInfo(const Node& node);

 private:
  // What a report posted to the session's loop checks before it runs: the
  // delegate of the launch that made it, cleared by Terminate.
  struct Reporter {
    std::mutex mutex;
    Delegate* delegate = nullptr;
  };
  using ProbeKey = std::pair<std::string, Endpoint>;

  bool Launched() const { return launched_.load(); }
  Delegate* GetDelegate();
  void QueueProbe(const std::string& nid, const Endpoint& endpoint);
  bool RunProbe(const std::string& nid, const Endpoint& endpoint, const std::string& label);
  bool Pause();
  bool Probing();
  // Under mutex_.
  bool VisibleLocked(const std::string& nid, bool* has_endpoints) const;
  // The node `nid`, or null (logged as an error) when it is unknown.
  const Node* KnownNodeLocked(const std::string& nid) const;
  void DropConnectionLocked(Node& node, const std::string& devid);

  const ProbeOptions options_;
  std::atomic<bool> launched_{false};
  std::atomic<Delegate*> delegate_{nullptr};
  std::shared_ptr<Reporter> reporter_;
  Core::WorkLoop::Ptr prober_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, Json::Value> invites_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::pair<std::string, std::string>> owners_;

  // Probes queued or running, their sockets, and the pause they may wait in.
  std::mutex probe_mutex_;
  std::condition_variable probe_wake_;
  bool probing_ = false;
  std::set<ProbeKey> pending_;
  std::set<int> sockets_;
};

}  // namespace corvane
