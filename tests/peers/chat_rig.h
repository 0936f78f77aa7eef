#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "net/io_transport.h"
#include "peers/chat_clock.h"
#include "peers/chat_manager.h"

namespace corvane::testing {

// Virtual time for the chat manager: posted operations run when the test
// drains them, delayed ones when virtual time passes their due time.
class ManualClock : public chat::Clock {
 public:
  static constexpr int64_t kEpoch = 1700000000;

  bool Post(Function function) override;
  uint64_t PostAfter(int64_t delay_ms, Function function) override;
  void Cancel(uint64_t& id) override;
  int64_t Now() override;

  // Runs every posted operation (also those they post).
  void RunPending();
  // Moves virtual time forward by `ms`, running what falls due in order.
  void Advance(int64_t ms);
  void AdvanceSeconds(int64_t seconds) { Advance(seconds * 1000); }
  int64_t NowMs();
  // Due times (virtual ms) of the delayed operations still queued.
  std::vector<int64_t> DueTimes();

 private:
  std::mutex mutex_;
  int64_t now_ms_ = 0;
  uint64_t next_id_ = 1;
  std::vector<Function> posted_;
  std::map<std::pair<int64_t, uint64_t>, Function> delayed_;
};

// One recorded report or request of the manager.
struct ChatEvent {
  std::string kind;  // "status", "message", "history", "request"
  std::string nid;
  std::string status;
  Json::Value json;
  int64_t at_ms = 0;  // virtual time of the report
};

// A session as the chat manager sees it: records every report in order and
// answers the manager's questions as the test scripts them.
class ChatDelegate : public Session::ChatManager::Delegate {
 public:
  struct Request {
    Json::Value request;
    Session::ChatManager::OnAcknowledged on_ack;
    Session::ChatManager::OnResponse on_response;
    Session::ChatManager::OnError on_error;
    int64_t at_ms = 0;
  };

  ChatDelegate(std::string nid, ManualClock& clock) : nid_(std::move(nid)), clock_(clock) {}

  Data GetInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return nullptr; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override { return nid_; }
  std::string GetUserTitle() const override { return "test"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void ChatInformsControlAboutStatus(const std::string& nid, const std::string& status) override;
  void ChatInformsControlAboutMessage(const std::string& nid, const Json::Value& message) override;
  void ChatInformsControlAboutHistory(const std::string& nid, const std::string& status,
                                      const Json::Value& history) override;
  bool ChatRequestsMaster(const Json::Value& request, Session::ChatManager::OnAcknowledged on_ack,
                          Session::ChatManager::OnResponse on_response,
                          Session::ChatManager::OnError on_error) override;
  std::string ChatWantsNodeStatus(const std::string& nid) override;
  bool IsDataValid() override;

  // Script.
  void SetNodeStatus(const std::string& nid, const std::string& status);
  void SetDataValid(bool valid);
  void SetAcceptRequests(bool accept);

  std::vector<ChatEvent> Events();
  std::vector<ChatEvent> Events(const std::string& kind);
  std::vector<Request> Requests();
  std::vector<std::string> Statuses(const std::string& nid);
  std::string LastStatus(const std::string& nid);
  void Clear();

 private:
  void Record(ChatEvent event);

  const std::string nid_;
  ManualClock& clock_;
  std::mutex mutex_;
  std::vector<ChatEvent> events_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> node_status_;
  bool data_valid_ = true;
  bool accept_requests_ = true;
};

// A manager with its clock and delegate, for node `nid`.
struct ChatNode {
  explicit ChatNode(const std::string& nid);
  ~ChatNode();
  ManualClock clock;
  ChatDelegate delegate;
  std::shared_ptr<Session::ChatManager> manager;
};

// Two transports joined over a socket pair.
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> MakeTransportPair();

// The far end of a chat channel played by the test: writes any bytes and
// reads packets (5 s receive time-out).
class RawPeer {
 public:
  explicit RawPeer(int fd);
  ~RawPeer();
  bool WriteBytes(const std::string& bytes);
  bool WritePacket(const Json::Value& command);
  // Reads one chat packet's command; false on end of stream, time-out or a
  // malformed packet.
  bool ReadPacket(Json::Value& command);
  // Reads packets until one with this "cmd" (and "mid" when given); false
  // when none comes.
  bool ReadUntil(const std::string& cmd, Json::Value& command, const std::string& mid = "");
  // True when the other end closed the stream.
  bool SeesEndOfStream();
  void Close();

 private:
  bool ReadExactly(std::string& out, size_t count);
  int fd_;
};

// A transport for the manager and the raw peer at the other end.
std::pair<IO::Transport::Ptr, std::unique_ptr<RawPeer>> MakeRawPair();

// Polls `condition`, draining the given clocks' posted operations, for up
// to 10 s.
bool WaitUntil(const std::function<bool()>& condition, std::vector<ManualClock*> clocks);

}  // namespace corvane::testing
