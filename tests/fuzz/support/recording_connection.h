#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "net/json_connection.h"

namespace corvane::fuzz {

// A message link whose far end is the target itself: what the code under
// test sends, requests or answers is kept in order, nothing goes anywhere.
// Requests are never answered.
class RecordingConnection final : public JSON::Connection {
 public:
  static std::shared_ptr<RecordingConnection> Create() {
    return std::make_shared<RecordingConnection>();
  }

  bool Launch(OnCommand onCommand, OnFailure onFailure, Core::WorkLoop::Ptr callbackLoop) override;
  bool Launch(OnCommand onCommand, OnFailure onFailure, Core::WorkLoop::Ptr callbackLoop,
              LaunchOptions options) override;
  void Terminate() override;
  bool Send(const Json::Value& message) override;
  void Ping(std::chrono::seconds interval, bool now) override;
  void Request(const Json::Value& message, OnResponse onResponse, OnError onError) override;
  void Request(const Json::Value& message, OnAcknowledged onAcknowledged, OnResponse onResponse,
               OnError onError) override;
  void Response(const std::string& cmd, const std::string& tag, const std::string& err,
                const JSON::Object& params) override;

  // What went out since the last call, oldest first.
  std::vector<Json::Value> Take();

 private:
  std::mutex mutex_;
  bool terminated_ = false;
  std::vector<Json::Value> sent_;
};

}  // namespace corvane::fuzz
