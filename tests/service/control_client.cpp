/*
 * Connects to a control port on the loopback over TLS and lets a test send requests and wait for
 * what the other side sends. Callbacks add incoming messages to commands_ and set closed_, both
 * under mutex_, and signal changed_ for the waiting methods. Connect comes first; Close ends the
 * connection and its loop, and the destructor calls it too.
 */
#include "tests/service/control_client.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/support/loopback.h"

namespace corvane::testing {

ControlClient::~ControlClient() { Close(); }

bool ControlClient::Connect(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  IO::Transport::Ptr transport =
      IO::CreateSSLTransport("control-client", fd, SSL::CreateContextDH(), false);
  if (!transport) {
    ::close(fd);
    return false;
  }
  loop_ = Core::WorkLoop::Create("client");
  loop_->Launch(1);
  connection_ = JSON::Connection::Create(transport, "client", "test-");
  return connection_->Launch(
      [this](const std::string&, const std::string&, const Json::Value& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(message);
        changed_.notify_all();
      },
      [this](const std::error_code&) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
      },
      loop_);
}

// Searches from the first message on and removes none, so a command that came before the call
// counts, and a repeated call returns the same one.
Json::Value ControlClient::WaitForCommand(const std::string& cmd, ms timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  Json::Value found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& message : commands_) {
      if (message["cmd"].asString() == cmd) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

Json::Value ControlClient::Call(const Json::Value& message, ms timeout) {
  if (!connection_) return Json::Value();
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool ready = false;
    Json::Value reply;
  };
  // Shared with the callbacks because a reply may come after the time-out, when this call has
  // already returned.
  auto slot = std::make_shared<Slot>();
  auto finish = [slot](const Json::Value& reply) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->reply = reply;
    slot->ready = true;
    slot->done.notify_all();
  };
  connection_->Request(
      message, [finish](const Json::Value& reply) { finish(reply); },
      [finish](const std::string& err, const Json::Value& reply) {
        // An "err" already in the reply wins over the separate error text, which is added only
        // where the reply has none.
        Json::Value copy = reply.isObject() ? reply : Json::Value(Json::objectValue);
        if (!copy.isMember("err")) copy["err"] = err;
        // A dead transport gives null, the same as a time-out, so a caller can tell it from an
        // error answer.
        if (err == JSON::kTransportIsDead) copy = Json::Value();
        finish(copy);
      });
  std::unique_lock<std::mutex> lock(slot->mutex);
  slot->done.wait_for(lock, timeout, [&] { return slot->ready; });
  return slot->reply;
}

bool ControlClient::WaitClosed(ms timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool ControlClient::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// The pointers are reset, so a second call, such as the destructor's after an explicit one, does
// nothing. Messages received so far stay readable.
void ControlClient::Close() {
  if (connection_) connection_->Terminate();
  if (loop_) loop_->Terminate(true);
  connection_.reset();
  loop_.reset();
}

std::vector<Json::Value> ControlClient::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

}  // namespace corvane::testing
