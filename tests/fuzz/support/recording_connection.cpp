/*
 * Stands in for a real link by appending messages to a list under a mutex, from which Take empties
 * them. Send is the one way in: requests and responses go through it, so after Terminate they are
 * all dropped. Callbacks are discarded uncalled.
 */
#include "tests/fuzz/support/recording_connection.h"

#include <utility>

namespace corvane::fuzz {

bool RecordingConnection::Launch(OnCommand, OnFailure, Core::WorkLoop::Ptr) { return true; }

bool RecordingConnection::Launch(OnCommand, OnFailure, Core::WorkLoop::Ptr, LaunchOptions) {
  return true;
}

void RecordingConnection::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing resets this, so a terminated connection stays closed; messages already recorded can
  // still be taken.
  terminated_ = true;
}

bool RecordingConnection::Send(const Json::Value& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminated_) return false;
  sent_.push_back(message);
  return true;
}

void RecordingConnection::Ping(std::chrono::seconds, bool) {}

void RecordingConnection::Request(const Json::Value& message, OnResponse, OnError) {
  Send(message);
}

void RecordingConnection::Request(const Json::Value& message, OnAcknowledged, OnResponse, OnError) {
  Send(message);
}

void RecordingConnection::Response(const std::string& cmd, const std::string& tag,
                                   const std::string& err, const JSON::Object& params) {
  // The parameters are copied first, so a "cmd", "tag" or "err" among them is overwritten by the
  // arguments.
  Json::Value message = params;
  message["cmd"] = cmd;
  message["tag"] = tag;
  message["err"] = err;
  Send(message);
}

std::vector<Json::Value> RecordingConnection::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(sent_, {});
}

}  // namespace corvane::fuzz
