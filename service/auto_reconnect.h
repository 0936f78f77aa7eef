#pragma once

// The deferred-reconnection loop of a session: automatic "connect_remote_dev"
// attempts for the connections the account remembers, their back-off and
// forgetting, and the deferral of devices of nodes that are not directly
// reachable.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "core/semaphore.h"
#include "core/settings_user.h"
#include "core/work_loop.h"
#include "net/json_connection.h"

namespace corvane {

class AutoReconnect {
 public:
  struct Timings {
    int64_t defer_ms = 60000;       // a node that is not reachable directly
    int64_t retry_step_ms = 10000;  // an attempt's delay is the count of failures times this
    // Each of the two waits for the server's answers; an expired wait ends
    // the attempt without counting it as a failure.
    int64_t answer_wait_ms = 60000;
  };

  // What an attempt asks of the session.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual std::string GetNodeID() const = 0;
    // The node model's record of a connection to that device, if any.
    virtual bool GetConnectionInfo(const std::string& nid, const std::string& devid,
                                   Json::Value& out) = 0;
    // The registry's client connection to that device, if any.
    virtual bool GetClientConnectionID(const std::string& nid, const std::string& devid,
                                       std::string& cid) = 0;
    // Sends to the server; false when there is no server link.
    virtual bool SendToMaster(const Json::Value& request,
                              JSON::Connection::OnAcknowledged onAcknowledged,
                              JSON::Connection::OnResponse onResponse,
                              JSON::Connection::OnError onError) = 0;
    // Forgets the record and refreshes the control clients' list of `nid`.
    virtual void ForgetConnection(const std::string& devid, const std::string& nid) = 0;
  };

  // The devices of one node waiting for the end of their deferral.
  struct DeferredConnectionsNode {
    uint64_t operation = 0;  // the pending end of the deferral, 0 when none
    std::set<std::string> devices;
  };

  AutoReconnect(Delegate* delegate, Settings::User::Ptr user, Timings timings);
  ~AutoReconnect();
  AutoReconnect(const AutoReconnect&) = delete;
  AutoReconnect& operator=(const AutoReconnect&) = delete;

  // Starts the loop "defered:<title>"; a second launch only warns.
  void Launch();
  // Stops the loop with what it still holds; an attempt waiting for the
  // server is woken and ends uncounted. Joins the loop's thread.
  void Terminate();
  bool IsRunning() const;

  // Queue the operations below on the loop; false while it does not run.
  bool PostAutoReconnect(const std::string& devid, const std::string& nid);
  bool PostDeferAutoReconnect(const std::string& devid, const std::string& nid);
  bool PostUnDeferAutoReconnect(const std::string& nid);

  // On the loop only.
  void DoAutoReconnect(const std::string& devid, const std::string& nid);
  void DoDeferAutoReconnect(const std::string& devid, const std::string& nid);
  void DoUnDeferAutoReconnect(const std::string& nid);

  // The "connect_remote_dev" request of an automatic attempt for `record`.
  static Json::Value MakeRequest(const std::string& devid, const std::string& nid_client,
                                 const std::string& nid_server, const Json::Value& record);

 private:
  struct Answer;
  Core::WorkLoop::Ptr Loop() const;
  bool Stopping() const;

  Delegate* const delegate_;
  const Settings::User::Ptr user_;
  const Timings timings_;
  mutable std::mutex mutex_;  // guards loop_, stopping_ and answer_
  Core::WorkLoop::Ptr loop_;
  bool stopping_ = false;
  std::shared_ptr<Answer> answer_;  // of the attempt that waits
  std::map<std::string, DeferredConnectionsNode> deferred_;  // loop only
};

}  // namespace corvane
