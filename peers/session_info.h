#pragma once

#include <string>
#include <unordered_set>

#include "core/settings_user.h"
#include "core/work_loop.h"
#include "net/ssl_context.h"
#include "peers/session.h"

namespace corvane {

// What every component of a session may ask of it; each component's delegate
// interface derives from it and the session implements them all.
class Session::Info {
 public:
  // A snapshot of the node's and the account's identity.
  struct Data {
    std::string nid;
    std::string name;
    std::string server;
    std::string email;
    int level = 0;
    std::unordered_set<std::string> nodes;
    std::string nick;
  };

  virtual ~Info() = default;
  virtual Data GetInfo() = 0;
  // The session's one-thread loop; components post their reports to it.
  virtual Core::WorkLoop::Ptr GetWorkLoop() = 0;
  // The node-identity context; empty until an identity is set up.
  virtual SSL::Context GetSSLContext() = 0;
  // This node's id as decimal text ("0" before the first login); any thread.
  virtual std::string GetNodeID() const = 0;
  virtual std::string GetUserTitle() const = 0;
  virtual Settings::User::Ptr GetUserSettings() const = 0;
};

}  // namespace corvane
