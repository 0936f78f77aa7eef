#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "core/work_loop.h"
#include "net/json_connection.h"

namespace corvane::control {

class CCommandManager;

// A command to the service or a handler of the service's notifications. The
// manager keeps a sent command under its tag until the answer or the time-out.
class ICommand {
 public:
  using Ptr = std::shared_ptr<ICommand>;
  virtual ~ICommand();

  virtual Json::Value BuildRequest(const std::string& tag);
  virtual void OnNotification(const JSON::Connection::Ptr& connection, const Json::Value& message);
  virtual void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message);
  // 0: no time-out.
  virtual int DefaultTimeoutMs() const;
  virtual void OnTimeout();
  // False for a command the service never answers: it is sent and forgotten.
  virtual bool ExpectsAnswer() const { return true; }
  // Called under the manager's lock, which also guards the time-out id.
  void CancelTimeout();

 private:
  friend class CCommandManager;
  Core::WorkLoop::Ptr loop_;
  uint64_t timeout_id_ = 0;
};

class CCommandWithManager : public ICommand {
 public:
  explicit CCommandWithManager(CCommandManager* manager) : manager_(manager) {}
  CCommandManager* Manager() const { return manager_; }

 private:
  CCommandManager* const manager_;
};

// {"cmd", "tag", "err": "OK"} for a notification, on the link it came on.
void AcknowledgeNotification(const JSON::Connection::Ptr& connection, const Json::Value& message);

// Acknowledges every notification it gets; ignores answers.
class CDefaultHandler : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnNotification(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

}  // namespace corvane::control
