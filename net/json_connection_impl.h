#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/json_connection.h"

namespace corvane::JSON {

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<IO::Transport> transport, const std::string& name,
                 const std::string& tagPrefix);
  ~ConnectionImpl() override;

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
                const Object& params) override;

 private:
  using Call = std::function<void()>;

  bool Startup();
  void RecvHeader();
  void OnRecv(const uint8_t* data, size_t count, int error);
  void OnBody(const uint8_t* data, size_t count, int error);
  void Proc(Json::Value message);
  bool Acknowledge(const std::string& tag, const Json::Value& message);
  bool Complete(const std::string& tag, const Json::Value& message);
  JSON::Request::Ptr Restore(const std::string& tag);
  JSON::Request::Ptr Prepare(const Json::Value& message);
  bool Store(const JSON::Request::Ptr& request);
  void Perform(const JSON::Request::Ptr& request);
  void Invoke(Call call);
  void Fail(int code);
  void Shutdown();
  void Dump(const Json::Value& message, const char* what) const;
  void PingTask(std::chrono::seconds interval);
  // A ping or a pong, through the asynchronous send.
  void SendKeepAlive();
  void PongTimeout();
  void CancelTimers();
  // With the timer mutex held.
  void CancelTimersLocked(const Core::WorkLoop::Ptr& loop);
  std::shared_ptr<IO::Transport> GetTransport();
  // Send with a bound on unsent bytes (maxUnsentBytes above 0).
  bool SendQueued(std::vector<uint8_t> frame, const std::shared_ptr<IO::Transport>& transport);
  // Waits a bounded moment for queued frames to be written.
  void Drain();

  const std::string name_;
  const std::string tagPrefix_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> tagCounter_{0};
  // Set when this side sends its first ping: from then on a zero-length
  // frame is a pong, before it a ping to answer.
  std::atomic<bool> pinged_{false};
  // True while a chain of frame reads is under way.
  std::atomic<bool> reading_{false};
  std::atomic<bool> deliverUnclaimedReplies_{false};
  // Set by the first Launch before the first read; read on the receive loop.
  std::atomic<bool> launched_{false};
  Budget budget_ = Budget::Accounts();
  std::atomic<size_t> maxUnsent_{0};

  // Bytes queued by SendQueued and not yet written; shared with the sends'
  // completions, which may run after this object is gone.
  struct Unsent {
    std::mutex mutex;
    std::condition_variable changed;
    size_t bytes = 0;
  };
  const std::shared_ptr<Unsent> unsent_ = std::make_shared<Unsent>();

  std::mutex transportMutex_;
  std::shared_ptr<IO::Transport> transport_;

  // The callback mutex is always the innermost.
  std::mutex callbackMutex_;
  OnCommand onCommand_;
  OnFailure onFailure_;
  Core::WorkLoop::Ptr callbackLoop_;

  std::mutex tableMutex_;
  std::map<std::string, JSON::Request::Ptr> pending_;

  std::mutex timerMutex_;
  int64_t pingInterval_ = 0;
  uint64_t pingTimer_ = 0;
  uint64_t pongTimer_ = 0;
};

}  // namespace corvane::JSON
