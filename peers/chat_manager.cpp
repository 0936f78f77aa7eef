/*
 * Keeps the chat records, adds and trims their messages, and decides when a lost channel is worth
 * restoring. Record fields change under mutex_, while sending, shutting a transport down and
 * calling UpdateChat wait until it is released; methods ending in _Locked expect it held. A change
 * goes from an entry point into the record, then through UpdateChat, which derives the status
 * word, and out to the delegate as an operation posted on the clock. Delayed runs of
 * CheckChatStatus look for chats that need a channel. Launch has to come first, because reports
 * and checks are dropped while there is no delegate.
 */
#include "peers/chat_manager.h"

#include <ctime>
#include <vector>

#include "core/logging.h"
#include "peers/chat_channel_io.h"
#include "peers/chat_packet.h"
#include "peers/chat_record.h"
#include "peers/chat_status.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane {

namespace {
namespace word = protocolv3::daemon::value::chat::node::status;
namespace node_word = protocolv3::daemon::value::node_info::status;
}  // namespace

// The newest message keeps a chat active for 60 whole seconds: for a message at 1000, now 1060
// gives 60 and is active, 1061 gives 61 and is not. The empty test comes first because back() on
// an empty list is undefined.
bool Session::ChatManager::Chat::IsActive(int64_t now) const {
  return !history.empty() && now - history.back()->time < 61;
}

bool Session::ChatManager::Chat::HasPendingMessages() const {
  for (const auto& message : history)
    if (message->IsPending()) return true;
  return false;
}

Session::ChatManager::ChatManager(chat::Clock::Ptr clock) : clock_(std::move(clock)) {
  injected_clock_ = clock_ != nullptr;
}

Session::ChatManager::~ChatManager() = default;

// The weak pointer lets an operation outlive the manager and then do nothing, while lock() keeps
// the manager alive as long as function runs. The manager must already be owned by a shared
// pointer; otherwise the weak pointer is empty and the operation has no effect.
std::function<void()> Session::ChatManager::Bind(std::function<void(ChatManager&)> function) {
  std::weak_ptr<ChatManager> weak = weak_from_this();
  return [weak, function = std::move(function)] {
    if (auto self = weak.lock()) function(*self);
  };
}

// A separate mutex allows this call while mutex_ is held, as CheckChatStatus does through Now. The
// order is mutex_ first, then clock_mutex_; taking them the other way round could deadlock.
chat::Clock::Ptr Session::ChatManager::GetClock() const {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return clock_;
}

int64_t Session::ChatManager::Now() const {
  const chat::Clock::Ptr clock = GetClock();
  return clock ? clock->Now() : static_cast<int64_t>(std::time(nullptr));
}

Session::ChatManager::TPtrChat Session::ChatManager::GetExistingChat(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = chats_.find(nid);
  return found == chats_.end() ? nullptr : found->second;
}

Session::ChatManager::TPtrChat Session::ChatManager::GetOrMakeChat(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts a null pointer for a new node; it is filled before the mutex is released,
  // so no other lookup sees it empty.
  TPtrChat& chat = chats_[nid];
  if (!chat) chat = std::make_shared<Chat>(nid);
  return chat;
}

std::string Session::ChatManager::GetMyNodeId() const {
  Delegate* delegate = delegate_.load();
  return delegate ? delegate->GetNodeID() : std::string();
}

// Callers hold mutex_ here. They ask only while the record's node_status is empty, so an empty
// answer, as given without a delegate, is asked for again on the next update.
std::string Session::ChatManager::GetNodeStatus(const NodeId& nid) {
  Delegate* delegate = delegate_.load();
  if (!delegate) return {};
  if (delegate->IsDataValid()) return delegate->ChatWantsNodeStatus(nid);
  return node_word::offline;
}

// Must be called without mutex_, which it locks itself and which is not recursive. The status is
// copied out so that the report is made after the lock is released.
void Session::ChatManager::UpdateChat(const TPtrChat& chat) {
  std::string status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chat->node_status.empty()) chat->node_status = GetNodeStatus(chat->nid);
    const bool open = chat->channel.transport && chat->channel.transport->IsOpen();
    const auto derived = chat::DeriveChatStatus(open, chat->channel.state, chat->node_status,
                                                chat->opener.state, chat->status);
    CV_LOGGER(0).Debug(
        "new_status=<%s> old_status=<%s> opener.state=%d channel.state=%d node_status=<%s>",
        derived ? derived->c_str() : "", chat->status.c_str(), chat->opener.state,
        chat->channel.state, chat->node_status.c_str());
    // An absent derived value leaves the present status as it is, and an equal one is not reported
    // again.
    if (!derived || *derived == chat->status) return;
    chat->status = *derived;
    status = chat->status;
  }
  InformChatStatus(chat->nid, status);
}

void Session::ChatManager::InformChatStatus(const NodeId& nid, const std::string& status) {
  Delegate* delegate = delegate_.load();
  const chat::Clock::Ptr clock = GetClock();
  if (!delegate || !clock) return;
  clock->Post([delegate, nid, status] { delegate->ChatInformsControlAboutStatus(nid, status); });
}

void Session::ChatManager::InformChatMessage(const NodeId& nid, Json::Value json) {
  Delegate* delegate = delegate_.load();
  const chat::Clock::Ptr clock = GetClock();
  if (!delegate || !clock) return;
  clock->Post([delegate, nid, json = std::move(json)] {
    delegate->ChatInformsControlAboutMessage(nid, json);
  });
}

Json::Value Session::ChatManager::Chat_GetHistory_Locked(const Chat& chat) const {
  Json::Value history(Json::arrayValue);
  for (const auto& message : chat.history) history.append(chat::MessageToJson(*message));
  return history;
}

bool Session::ChatManager::Chat_AddMessage_Locked(Chat& chat, const chat::Message::Ptr& message) {
  // The emplace doubles as the duplicate test: for an id already held, the index, the history and
  // the byte count stay untouched.
  if (!chat.messages.emplace(message->id, message).second) return false;
  chat.history.push_back(message);
  chat.history_text += message->text.size();
  // Trim the oldest messages that are not pending own ones, never the one
  // just added.
  auto it = chat.history.begin();
  // Both bounds are checked again after each removal. With 1001 messages of which the oldest is
  // pending, the first pass steps over it, the second removes the next one, and the loop ends at
  // 1000. If everything before the new message is pending, the loop reaches that message and the
  // history stays above its bounds.
  while ((chat.history.size() > kMaxMessages || chat.history_text > kMaxHistoryText) &&
         it != chat.history.end() && *it != message) {
    if ((*it)->IsPending()) {
      ++it;
      continue;
    }
    // The history entry is erased last, because its message still supplies the size and the id for
    // the other two updates.
    chat.history_text -= (*it)->text.size();
    chat.messages.erase((*it)->id);
    it = chat.history.erase(it);
  }
  return true;
}

void Session::ChatManager::ScheduleCheckStatus(const NodeId& nid, int seconds) {
  const chat::Clock::Ptr clock = GetClock();
  if (!delegate_.load() || !clock) return;
  CV_LOGGER(0).Debug("check chat with node %s in %d seconds", nid.c_str(), seconds);
  // Widening before the multiplication keeps the product out of int range limits; 5 seconds become
  // 5000 ms. The operation's id is not kept, so a check cannot be cancelled and CheckChatStatus
  // has to test the whole state again when it runs.
  clock->PostAfter(static_cast<int64_t>(seconds) * 1000,
                   Bind([nid](ChatManager& self) { self.CheckChatStatus(nid); }));
}

void Session::ChatManager::CheckChatStatus(const NodeId& nid) {
  auto log = CV_LOGGER(0);
  log.Debug("check status of chat with node %s ...", nid.c_str());
  Delegate* delegate = delegate_.load();
  if (!delegate) {
    log.Debug("no delegate yet");
    return;
  }
  if (!delegate->IsDataValid()) {
    log.Debug("session info is not valid yet");
    // Node statuses cannot be relied on until the session data is valid, so the check is repeated
    // every 5 seconds until then.
    ScheduleCheckStatus(nid, 5);
    return;
  }
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) {
    log.Debug("not found: chat with node %s", nid.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chat->node_status.empty()) chat->node_status = GetNodeStatus(nid);
    log.Debug("status=<%s> opener.state=%d channel.state=%d node_status=<%s>",
              chat->status.c_str(), chat->opener.state, chat->channel.state,
              chat->node_status.c_str());
    // Restoring makes sense only with no channel, an online peer and an opener that is idle or has
    // finished opening. Any other opener state, such as a request under way, ends the check
    // without touching the attempt count.
    if (chat->channel.state != chat::kChannelNone || chat->node_status != node_word::online ||
        (chat->opener.state != chat::kOpenerNone && chat->opener.state != chat::kOpenerOpened))
      return;
    const bool active = chat->IsActive(Now());
    const bool pending = chat->HasPendingMessages();
    log.Debug("Check: need_chat=%d isActive=%d pending=%d", chat->opener.need_chat, active,
              pending);
    // A chat is restored if it was asked for, had a message within the last minute or still holds
    // pending messages. The wish is then recorded in need_chat, so later checks no longer depend
    // on the one-minute window.
    if (!chat->opener.need_chat && !active && !pending) {
      log.Debug("no need to restore chat");
      return;
    }
    chat->opener.need_chat = true;
    chat->opener.attempts = 0;
    Chat_NewAttemptAfterDelay_Locked(chat, 15);
  }
  UpdateChat(chat);
}

void Session::ChatManager::Session_NodeChangedStatus(const NodeId& nid,
                                                     const std::string& node_status) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chat->node_status = node_status;
    const int state = chat->opener.state;
    // A peer that is no longer online makes a settled opener result obsolete, so it returns to
    // idle with a fresh attempt count and the next online period can start anew. A request under
    // way or a scheduled retry keeps its state.
    if (node_status != node_word::online &&
        (state == chat::kOpenerOpened || state == chat::kOpenerFailed ||
         state == chat::kOpenerRefused)) {
      chat->opener.state = chat::kOpenerNone;
      chat->opener.attempts = 0;
    }
  }
  UpdateChat(chat);
  ScheduleCheckStatus(nid, 2);
}

// False does not mean the message was lost: without a ready channel it is still stored and
// reported, and Channel_SendPendingMessages picks up pending messages once a handshake completes.
// Only an empty or duplicate id or a text over the limit keeps it out of the history.
bool Session::ChatManager::Gui_SendMsg(const NodeId& nid, const std::string& mid,
                                       const std::string& text) {
  auto message = std::make_shared<chat::Message>();
  message->id = mid;
  message->time = Now();
  message->mine = true;
  message->text = text;
  const TPtrChat chat = GetOrMakeChat(nid);
  IO::Transport::Ptr transport;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mid.empty() || text.size() > chat::kMaxTextLength ||
        !Chat_AddMessage_Locked(*chat, message)) {
      CV_LOGGER(0).Error(
          "Failed to add message with ID <%s> to chat history. Won't send it either.",
          mid.c_str());
      return false;
    }
    // Posting under the mutex keeps the reports in the order in which messages entered the
    // history.
    InformChatMessage(nid, chat::MessageToJson(*message));
    chat->opener.need_chat = true;
    if (chat->channel.IsReady()) {
      tag = chat->channel.GetTag();
      transport = chat->channel.transport;
    } else {
      CV_LOGGER(0).Warning("Attempt to send message to node %s but chat is inactive.",
                           nid.c_str());
    }
  }
  if (!transport) {
    // need_chat is already set, so this check can start restoring the channel even if the chat has
    // been idle for long.
    ScheduleCheckStatus(nid, 2);
    return false;
  }
  return chat::Channel_SendChatMsg(transport, tag, GetMyNodeId(), nid, mid, text);
}

// False means there is no chat or no ready channel, and then the stored status is unchanged. An
// unknown id or a repeated status gives true with nothing sent, since transport stays null.
bool Session::ChatManager::Gui_OnMsgAck(const NodeId& nid, const std::string& mid,
                                        const std::string& status) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return false;
  IO::Transport::Ptr transport;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!chat->channel.IsReady()) return false;
    const auto found = chat->messages.find(mid);
    if (found != chat->messages.end() && found->second->st != status) {
      found->second->st = status;
      tag = chat->channel.GetTag();
      transport = chat->channel.transport;
    }
  }
  if (transport) chat::Channel_SendMsgAck(transport, tag, mid, status);
  return true;
}

bool Session::ChatManager::Gui_GetChatHistory(const NodeId& nid, std::string& status,
                                              Json::Value& history) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) {
    CV_LOGGER(0).Verbose("No chat with node %s.", nid.c_str());
    return false;
  }
  // Status and history are read under one lock, so they describe the same moment. Both outputs are
  // left alone when there is no chat.
  std::lock_guard<std::mutex> lock(mutex_);
  status = chat->status;
  history = Chat_GetHistory_Locked(*chat);
  return true;
}

void Session::ChatManager::Launch(Delegate* delegate) {
  // The clock is set before the delegate is published, so a thread that sees the new delegate also
  // finds a clock for it. An injected clock is kept across launches.
  if (!injected_clock_) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = chat::MakeWorkLoopClock(delegate ? delegate->GetWorkLoop() : nullptr);
  }
  delegate_.store(delegate);
  struct Report {
    NodeId nid;
    std::string status;
    Json::Value history;
  };
  std::vector<Report> reports;
  std::vector<NodeId> checks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [nid, chat] : chats_) {
      chat->opener.attempts = 0;
      // Requests under way and scheduled retries keep their state, as their operations may still
      // arrive; finished results from an earlier run are cleared so that the check below may begin
      // again.
      if (chat->opener.state != chat::kOpenerRequesting &&
          chat->opener.state != chat::kOpenerRetryScheduled)
        chat->opener.state = chat::kOpenerNone;
      checks.push_back(nid);
      reports.push_back({nid, chat->status, Chat_GetHistory_Locked(*chat)});
    }
  }
  for (const auto& nid : checks) ScheduleCheckStatus(nid, 1);
  // Reported after the mutex is released, so the session may lock its
  // client list without ordering it against the manager's mutex.
  if (delegate)
    for (const auto& report : reports)
      delegate->ChatInformsControlAboutHistory(report.nid, report.status, report.history);
}

// Records and their histories stay in chats_, so a later Launch can report them again.
void Session::ChatManager::Terminate() {
  std::vector<TPtrChat> chats;
  std::vector<IO::Transport::Ptr> transports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CV_LOGGER(0).Debug("terminating %d chats...", static_cast<int>(chats_.size()));
    for (auto& [nid, chat] : chats_) {
      chats.push_back(chat);
      // Detaching the transport under the lock, before Shutdown, means a late Channel_HasBroken
      // for it no longer matches the record and cannot alter its state.
      if (chat->channel.transport) transports.push_back(std::move(chat->channel.transport));
      chat->channel.transport = nullptr;
      chat->channel.state = chat::kChannelNone;
      chat->channel.hello = 0;
      chat->opener.need_chat = false;
      chat->opener.attempts = 0;
      // A new id lets an answer that still carries the earlier one be told apart from the current
      // request.
      ++chat->opener.req_id;
      chat->opener.state = chat::kOpenerNone;
      Chat_CancelScheduledTask(chat->opener.task);
    }
  }
  if (!transports.empty()) {
    CV_LOGGER(0).Debug("closing %d chat channels...", static_cast<int>(transports.size()));
    for (const auto& transport : transports) transport->Shutdown();
  }
  for (const auto& chat : chats) UpdateChat(chat);
  // Cleared last, because UpdateChat above needs the delegate to report the closing statuses;
  // checks that fire afterwards find none and stop.
  delegate_.store(nullptr);
}

}  // namespace corvane
