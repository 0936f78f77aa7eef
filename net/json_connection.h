#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <json/value.h>

#include "core/work_loop.h"
#include "net/io_transport.h"
#include "net/json_frame.h"
#include "net/json_object.h"

namespace corvane::JSON {

// Replies carry "err": "ACK" (exactly) acknowledges a request and keeps it
// pending, "OK" in any case ends it successfully, any other word ends it with
// that error.
inline constexpr const char* kTransportIsDead = "transport is dead";

// Framed JSON messages in both directions over one transport: tagged requests
// with acknowledgements and replies, incoming commands, keep-alive.
class Connection {
 public:
  using Ptr = std::shared_ptr<Connection>;
  using OnResponse = std::function<void(const Json::Value& reply)>;
  using OnAcknowledged = std::function<void(const Json::Value& reply)>;
  using OnError = std::function<void(const std::string& err, const Json::Value& reply)>;
  using OnCommand =
      std::function<void(const std::string& cmd, const std::string& tag, const Json::Value& message)>;
  // An errno-style code in the generic (POSIX) category: the transport's code,
  // or 110 when the keep-alive went unanswered, or 74 for a frame that could
  // not be read, or 105 for a peer past its bound on unsent bytes.
  using OnFailure = std::function<void(const std::error_code& code)>;

  // Nothing is read or sent before Launch. `name` appears in log lines;
  // `tagPrefix` begins every tag this side generates.
  static Ptr Create(std::shared_ptr<IO::Transport> transport, const std::string& name,
                    const std::string& tagPrefix);

  // Callbacks run on `callbackLoop` in the order they arise; without a loop,
  // on the thread that produced them. False without a transport.
  virtual bool Launch(OnCommand onCommand, OnFailure onFailure,
                      Core::WorkLoop::Ptr callbackLoop) = 0;
  struct LaunchOptions {
    // A reply that none of this side's requests awaits goes to onCommand
    // instead of being dropped: for an owner that sends with Send and matches
    // answers to its own tags.
    bool deliverUnclaimedReplies = false;
    // What one received message may cost; a message past it is refused as
    // an unreadable frame (the link fails with 74). The first Launch sets it.
    Budget budget = Budget::Accounts();
    // Above 0: Send queues each frame on the transport's send loop and
    // returns without waiting for the write, so no caller's loop waits on
    // the peer; a frame that would put more than this many bytes behind
    // others still unwritten fails the link with ENOBUFS (105) and one
    // warning line. Terminate gives the
    // frames still queued a moment (kDrainMs) to go out.
    size_t maxUnsentBytes = 0;
  };
  static constexpr int64_t kDrainMs = 1000;
  virtual bool Launch(OnCommand onCommand, OnFailure onFailure, Core::WorkLoop::Ptr callbackLoop,
                      LaunchOptions options) = 0;
  // Shuts the transport down and ends every pending request, in tag order, on
  // the calling thread, with "transport is dead". Destruction does the same.
  virtual void Terminate() = 0;
  virtual ~Connection();

  // Writes one frame and waits until it is written (or queues it, see
  // LaunchOptions::maxUnsentBytes); never on the transport's send loop. Not
  // logged.
  virtual bool Send(const Json::Value& message) = 0;
  // Pings every `interval` (0 stops) and fails the link with 110 when no pong
  // arrives within three intervals; `now` sends the first ping at once.
  virtual void Ping(std::chrono::seconds interval, bool now) = 0;
  // A request without onResponse is sent but not kept, so its replies are
  // dropped.
  virtual void Request(const Json::Value& message, OnResponse onResponse, OnError onError) = 0;
  virtual void Request(const Json::Value& message, OnAcknowledged onAcknowledged,
                       OnResponse onResponse, OnError onError) = 0;
  virtual void Response(const std::string& cmd, const std::string& tag, const std::string& err,
                        const Object& params) = 0;
};

// One outgoing request waiting for its final reply.
struct Request {
  using Ptr = std::shared_ptr<Request>;
  std::string tag;
  Json::Value message;
  Connection::OnAcknowledged onAcknowledged;
  Connection::OnResponse onResponse;
  Connection::OnError onError;
};

}  // namespace corvane::JSON
