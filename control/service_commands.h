#pragma once

#include "control/command.h"

namespace corvane::control {

// The two commands that keep the pipe's own data and have no command record.

// This computer's record. Unanswered within its time-out it marks the service
// as not talking.
class CGetLocalListDevCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int DefaultTimeoutMs() const override;
  void OnTimeout() override;
};

// The service's proxy settings, cached by the controller.
class CGetProxySettingsCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int DefaultTimeoutMs() const override { return 60000; }
};

// {"cmd": cmd, "tag": tag}.
Json::Value CommandMessage(const char* cmd, const std::string& tag);

}  // namespace corvane::control
