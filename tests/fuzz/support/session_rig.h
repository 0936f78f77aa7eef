#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "service/session_impl.h"
#include "tests/fuzz/support/recording_connection.h"

namespace corvane::fuzz {

// One session for the whole fuzz process, activated as node "42" without a
// central server: acknowledgements and reports have no link to go to, the
// link connector's TCP connections and hole punches are recorded instead of
// made, endpoint probes are refused, and the process has a network of its
// own. One control client is attached; its link records what the session
// sends it.
class SessionRig {
 public:
  static constexpr const char* kNodeId = "42";
  static constexpr const char* kEmail = "owner@example.test";
  // The address hole punching starts from.
  static constexpr uint32_t kLocalUDPAddress = 0x7f000001;

  // Made on first use, in a private root; the session is ended at exit.
  static SessionRig& Get();
  // For LLVMFuzzerInitialize: makes the rig, with the fuzzer's flags for a
  // target that keeps it through all inputs and runs much code per input.
  static void SetUp(int* argc, char*** argv);

  SessionImpl& Session() { return *session_; }
  const JSON::Connection::Ptr& ClientLink() const { return client_link_; }
  // What the session sent its control client since the last call.
  std::vector<Json::Value> TakeClientMessages() { return client_->Take(); }
  // The link connector's attempts since the last call: the "host:port"
  // endpoints of each TCP connection, or the one of a punch.
  struct Attempt {
    bool punch = false;
    std::vector<std::string> endpoints;
  };
  std::vector<Attempt> TakeAttempts();

  // Runs `work` on the session's loop, where the server's and the clients'
  // messages are handled, and returns once it has run and what it queued
  // there meanwhile has run too.
  void OnLoop(const std::function<void(SessionImpl&)>& work);
  // Forgets what an input left: every registered connection and channel is
  // cancelled, the account data, banners and team are replaced by empty
  // ones, the account record's settings of devices and nodes are emptied,
  // and the control client's messages are dropped.
  void Reset();

 private:
  SessionRig();
  void End();

  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<RecordingConnection> client_;
  JSON::Connection::Ptr client_link_;
};

}  // namespace corvane::fuzz
