/*
 * Sends commands under unique tags and routes what comes back. Send enters a command in the
 * pending table; an answer, a time-out or CancelAll takes it out again under mutex_, and whichever
 * comes first decides how the command ends. Incoming messages move to the work loop, where a
 * member "err" marks an answer and its absence a notification for the handler of its "cmd". mutex_
 * is not recursive, and Send and NextTag lock it, so neither may be called while it is held.
 * Timers refer to the manager weakly and do not prolong its life.
 */
#include "control/command_manager.h"

#include <atomic>

#include "control/dll_controller.h"
#include "control/notification_handlers.h"
#include "control/pipe_timings.h"
#include "control/service_commands.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/tools.h"
#include "net/json_text.h"

namespace corvane::control {

namespace {

// Shared by every manager of the process, so tags stay unique across
// reconnections and restarts of the library.
std::atomic<uint64_t> tag_counter{0};
// Seconds at load time. It is part of the tags because the counter restarts at 0 in each process
// and its numbers alone would repeat.
const int64_t load_time = Core::Tools::Time() / 1000;

Core::Logging::Logger Log() { return Core::Logging::Logger("CCommandManager", 0); }

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The shared owner made here is
// what shared_from_this and weak_from_this depend on later.
CCommandManager::Ptr CCommandManager::Create(CDllController* controller) {
  return Ptr(new CCommandManager(controller));
}

CCommandManager::CCommandManager(CDllController* controller) : controller_(controller) {
  Log().Debug("creating");
  InitHandlers();
  Log().Debug("created");
}

CCommandManager::~CCommandManager() {
  Log().Debug("destroing");
  CancelAll();
  Log().Debug("destroyed");
}

void CCommandManager::InitHandlers() {
  handlers_ = MakeNotificationHandlers(this);
  default_notification_ = std::make_shared<CDefaultHandler>(this);
  default_answer_ = std::make_shared<CDefaultHandler>(this);
}

// With node id n1, load time 1000 and counter 5 the tag is gui-n1-1000-5. The prefix is built once
// and reused until SetLocalNodeId clears it.
std::string CCommandManager::NextTag() {
  const uint64_t number = tag_counter.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (tag_prefix_.empty())
    tag_prefix_ = "gui-" + local_node_id_ + "-" + std::to_string(load_time) + "-";
  return tag_prefix_ + std::to_string(number);
}

// Commands already pending keep their old tags and still match, since the table is keyed by the
// whole tag.
void CCommandManager::SetLocalNodeId(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_node_id_ = nid;
  tag_prefix_.clear();
}

size_t CCommandManager::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void CCommandManager::Send(const JSON::Connection::Ptr& connection, const ICommand::Ptr& command,
                           int timeout_ms) {
  if (!connection || !command) return;
  const std::string tag = NextTag();
  const Json::Value message = command->BuildRequest(tag);
  if (!command->ExpectsAnswer()) {
    connection->Send(message);
    return;
  }
  {
    // Entered before the message goes out, so that an answer handled at once on another thread
    // finds the command.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[tag] = command;
  }
  connection->Send(message);
  // A time-out of -1 with a default of 120000 waits two minutes. If the outcome is 0, the command
  // stays pending until its answer or CancelAll.
  if (timeout_ms < 0) timeout_ms = command->DefaultTimeoutMs();
  if (timeout_ms <= 0) return;
  const Core::WorkLoop::Ptr loop = controller_ ? controller_->GetWorkLoop() : nullptr;
  if (!loop) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The answer may have come already: then there is nothing to time.
  const auto it = pending_.find(tag);
  if (it == pending_.end() || it->second != command) return;
  command->CancelTimeout();
  command->loop_ = loop;
  std::weak_ptr<CCommandManager> weak = weak_from_this();
  command->timeout_id_ = loop->PerformAfter(timeout_ms, [weak, tag] {
    if (const auto self = weak.lock()) self->OnAnswerTimeout(tag);
  });
}

int CCommandManager::RequestProxySettings(const JSON::Connection::Ptr& connection,
                                          int timeout_ms) {
  Send(connection, std::make_shared<CGetProxySettingsCommand>(this), timeout_ms);
  return 1;
}

// Calls at 10.2, 10.5 and 10.9 s share second 10: the first sends, the second defers a request,
// the third cancels that one and defers anew. With a delay of 1500 ms one more request goes out at
// 12.4 s.
void CCommandManager::RequestLocalListDev(const JSON::Connection::Ptr& connection) {
  const int64_t now = Core::Tools::Time() / 1000;
  const Core::WorkLoop::Ptr loop = controller_ ? controller_->GetWorkLoop() : nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now == last_list_second_) {
      if (!loop) return;
      if (deferred_list_) loop->Cancel(deferred_list_);
      std::weak_ptr<CCommandManager> weak = weak_from_this();
      deferred_list_ =
          loop->PerformAfter(GetPipeTimings().local_list_defer_ms, [weak, connection] {
            if (const auto self = weak.lock()) {
              {
                // This timer has fired, so its id is cleared. The inner scope releases the lock
                // before the call below, which takes it again.
                std::lock_guard<std::mutex> inner(self->mutex_);
                self->deferred_list_ = 0;
              }
              self->RequestLocalListDev(connection);
            }
          });
      return;
    }
    last_list_second_ = now;
  }
  Send(connection, std::make_shared<CGetLocalListDevCommand>(this), -1);
}

// OnTimeout runs with mutex_ held, so an override must not call Send or another method that locks
// it. With the entry gone, a late answer goes to the default handler.
void CCommandManager::OnAnswerTimeout(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(tag);
  if (it == pending_.end()) return;
  const ICommand::Ptr command = std::move(it->second);
  pending_.erase(it);
  command->timeout_id_ = 0;
  command->OnTimeout();
}

// The task holds the manager strongly, so it lives until the message is handled. Without a work
// loop the message is dropped.
void CCommandManager::OnMessage(const JSON::Connection::Ptr& connection,
                                const Json::Value& message) {
  const Core::WorkLoop::Ptr loop = controller_ ? controller_->GetWorkLoop() : nullptr;
  if (!loop) return;
  auto self = shared_from_this();
  loop->Perform([self, connection, message] { self->ProcessMessage(connection, message); });
}

void CCommandManager::OnMessage(const JSON::Connection::Ptr& connection, const std::string& text) {
  if (text.empty() || text[0] == '\0') {
    OnMessage(connection, Json::Value());
    return;
  }
  Json::Value message;
  if (!JSON::StringToValue(text, message)) return;
  OnMessage(connection, message);
}

void CCommandManager::ProcessMessage(const JSON::Connection::Ptr& connection,
                                     const Json::Value& message) {
  if (message.isNull()) {
    if (controller_) controller_->OnServiceTalking(CDllController::ETK_message, true);
    return;
  }
  const std::string cmd = Core::JsonText(MemberOf(message, "cmd"));
  const std::string tag = Core::JsonText(MemberOf(message, "tag"));
  // The presence of "err" decides, whatever its value, so a reported failure is an answer too.
  const bool answer = HasMemberOf(message, "err");
  ICommand::Ptr sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(tag);
    if (it != pending_.end()) {
      sent = std::move(it->second);
      pending_.erase(it);
      sent->CancelTimeout();
      // A message that takes a pending tag without being an answer ends the
      // command without a result.
      if (!answer) return;
    }
  }
  if (answer) {
    // The lock is free again here, so a handler may send further commands. An answer whose tag is
    // unknown or already ended reaches the default handler, which ignores it.
    const ICommand::Ptr handler = sent ? sent : default_answer_;
    handler->OnAnswer(connection, message);
    if (controller_) controller_->OnServiceTalking(CDllController::ETK_answers, true);
  } else {
    const auto it = handlers_.find(cmd);
    const ICommand::Ptr handler = it != handlers_.end() ? it->second : default_notification_;
    handler->OnNotification(connection, message);
    if (controller_) controller_->OnServiceTalking(CDllController::ETK_notifications, true);
  }
  if (controller_) controller_->OnServiceTalking(CDllController::ETK_message, true);
}

void CCommandManager::CancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Declared after the lock, so the table lets go of its commands while the lock is still held, as
  // CancelTimeout in their destructor requires.
  std::unordered_map<std::string, ICommand::Ptr> pending;
  pending.swap(pending_);
  for (auto& [tag, command] : pending) {
    command->CancelTimeout();
    command->OnTimeout();
  }
  if (deferred_list_) {
    const Core::WorkLoop::Ptr loop = controller_ ? controller_->GetWorkLoop() : nullptr;
    if (loop) loop->Cancel(deferred_list_);
    deferred_list_ = 0;
  }
}

}  // namespace corvane::control
