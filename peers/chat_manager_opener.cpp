// Asking the central server for a chat channel: requests, answers, time-outs
// and new attempts.

#include "core/logging.h"
#include "peers/chat_manager.h"
#include "peers/chat_record.h"
#include "protocol/vocabulary_daemon.h"
#include "protocol/vocabulary_node.h"

namespace corvane {

namespace {

namespace node_word = protocolv3::daemon::value::node_info::status;
namespace node_error = protocolv3::node::error;

// The manager's own word for a request that got no answer in time.
constexpr const char* kTimeout = "@timeout";
// The server's word for too many chat requests at once.
constexpr const char* kMaxLimit = "max_limit";
// Milliseconds allowed until the server acknowledges the request; the acknowledgement then swaps
// this timer for the longer one.
constexpr int64_t kTimeoutBeforeAck = 30000;
// Counted from the acknowledgement, not from the sending: one that comes after 29 s lets the
// answer arrive up to 149 s after the request.
constexpr int64_t kTimeoutAfterAck = 120000;

}  // namespace

// Puts a delayed operation into the given slot. Returns true only when a clock took the task;
// without a delegate or clock the slot is just zeroed and nothing will run.
bool Session::ChatManager::Chat_ScheduleTask(uint64_t& task, int64_t ms,
                                             std::function<void()> operation) {
  const chat::Clock::Ptr clock = GetClock();
  if (!delegate_.load() || !clock) {
    task = 0;
    return false;
  }
  // The slot holds a single id, so the older task must be cancelled before its id is overwritten.
  if (task != 0) clock->Cancel(task);
  task = clock->PostAfter(ms, std::move(operation));
  return task != 0;
}

void Session::ChatManager::Chat_CancelScheduledTask(uint64_t& task) {
  const chat::Clock::Ptr clock = GetClock();
  if (delegate_.load() && clock && task != 0) clock->Cancel(task);
  task = 0;
}

// Expects mutex_ to be held. The bound operation carries the node id, not the chat, and
// Master_NewConnectAttempt looks the chat up again when the timer fires.
void Session::ChatManager::Chat_NewAttemptAfterDelay_Locked(const TPtrChat& chat, int seconds) {
  chat->opener.state = chat::kOpenerRetryScheduled;
  const NodeId nid = chat->nid;
  if (!Chat_ScheduleTask(chat->opener.task, static_cast<int64_t>(seconds) * 1000,
                         Bind([nid](ChatManager& self) { self.Master_NewConnectAttempt(nid); }))) {
    // Without a timer nothing here would end the retry state, which DeriveChatStatus shows as
    // connecting for an online node.
    chat->opener.state = chat::kOpenerFailed;
    CV_LOGGER(0).Info("need to make a new attempt to open chat but failed to do it.");
  }
}

// Raising req_id is what cancels older requests: if request 4 times out and its retry becomes 5, a
// late OK for 4 no longer matches and is dropped by the handler. Expects mutex_ to be held.
int Session::ChatManager::Chat_StartRequest_Locked(const TPtrChat& chat) {
  chat->opener.state = chat::kOpenerRequesting;
  const int req_id = ++chat->opener.req_id;
  const NodeId nid = chat->nid;
  Chat_ScheduleTask(chat->opener.task, kTimeoutBeforeAck,
                    Bind([nid, req_id](ChatManager& self) {
                      self.Master_OnChatOpenError(nid, kTimeout, req_id);
                    }));
  return req_id;
}

// Sends without holding mutex_, because the answer handlers lock it and it is not recursive.
bool Session::ChatManager::Chat_SendStartedRequest(const TPtrChat& chat, int req_id) {
  const bool sent = Master_SendChatOpenRequest(chat->nid, req_id);
  if (!sent) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chat->opener.state = chat::kOpenerFailed;
      Chat_CancelScheduledTask(chat->opener.task);
    }
    ScheduleCheckStatus(chat->nid, 10);
  }
  UpdateChat(chat);
  return sent;
}

// True means that a request is under way, either an earlier one or the one just sent. False means
// that the chat was not idle or that sending failed.
bool Session::ChatManager::Gui_OpenChat(const NodeId& nid) {
  const TPtrChat chat = GetOrMakeChat(nid);
  int req_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call joins the running request: a new req_id would make the answer to that
    // request count as outdated.
    if (chat->opener.state == chat::kOpenerRequesting) return true;
    chat->opener.need_chat = true;
    chat->opener.attempts = 0;
    // A request starts only from the idle word; for any other, a status check is scheduled
    // instead. need_chat stays set either way.
    if (chat->status != protocolv3::daemon::value::chat::node::status::idle) {
      ScheduleCheckStatus(nid, 1);
      return false;
    }
    req_id = Chat_StartRequest_Locked(chat);
  }
  return Chat_SendStartedRequest(chat, req_id);
}

// The callbacks hold a weak pointer, so a pending request does not keep the manager alive, and the
// req_id, so the handlers can recognise an answer to an outdated request.
bool Session::ChatManager::Master_SendChatOpenRequest(const NodeId& nid, int req_id) {
  Delegate* delegate = delegate_.load();
  if (!delegate) return false;
  Json::Value request(Json::objectValue);
  request[protocolv3::node::meta::command] = protocolv3::node::cmd::chat_open;
  request[protocolv3::node::param::node_id] = nid;
  std::weak_ptr<ChatManager> weak = weak_from_this();
  return delegate->ChatRequestsMaster(
      request,
      [weak, nid, req_id](const Json::Value&) {
        if (auto self = weak.lock()) self->Master_OnChatOpenAck(nid, req_id);
      },
      [weak, nid, req_id](const Json::Value& answer) {
        if (auto self = weak.lock()) self->Master_OnChatOpenOk(nid, answer, req_id);
      },
      [weak, nid, req_id](const std::string& err, const Json::Value&) {
        if (auto self = weak.lock()) self->Master_OnChatOpenError(nid, err, req_id);
      });
}

void Session::ChatManager::Master_NewConnectAttempt(const NodeId& nid) {
  const TPtrChat chat = GetOrMakeChat(nid);
  int req_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chat->opener.state != chat::kOpenerRetryScheduled) return;
    // The operation that brought us here has run.
    chat->opener.task = 0;
    // The node may have left during the wait of 10 or 30 s. The retry is then dropped without
    // using up an attempt.
    if (chat->node_status != node_word::online) {
      CV_LOGGER(0).Debug(
          "can't make a new attempt to open chat with node %s - node is not online (%s)",
          nid.c_str(), chat->node_status.c_str());
      chat->opener.state = chat::kOpenerNone;
      ScheduleCheckStatus(nid, 1);
      return;
    }
    req_id = Chat_StartRequest_Locked(chat);
  }
  Chat_SendStartedRequest(chat, req_id);
}

void Session::ChatManager::Master_OnChatOpenAck(const NodeId& nid, int req_id) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // An acknowledgement that arrives after the final answer, or for an older request, must not
  // start the long timer again.
  if (req_id != chat->opener.req_id || chat->opener.state != chat::kOpenerRequesting) return;
  Chat_ScheduleTask(chat->opener.task, kTimeoutAfterAck, Bind([nid, req_id](ChatManager& self) {
                      self.Master_OnChatOpenError(nid, kTimeout, req_id);
                    }));
}

void Session::ChatManager::Master_OnChatOpenOk(const NodeId& nid, const Json::Value& /*answer*/,
                                               int req_id) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (req_id != chat->opener.req_id) {
      CV_LOGGER(0).Debug(
          "chat with node %s: got OK on chat_open but previous request was canceled. "
          "state.opener=%d",
          nid.c_str(), chat->opener.state);
      return;
    }
    // An OK can still carry the current req_id after a time-out has moved the state on. It is
    // logged and the state stands, but the status check below runs all the same.
    if (chat->opener.state == chat::kOpenerRequesting) {
      chat->opener.state = chat::kOpenerOpened;
      Chat_CancelScheduledTask(chat->opener.task);
    } else {
      CV_LOGGER(0).Debug(
          "chat with node %s: got OK on chat_open but we in different state already: "
          "state.opener=%d",
          nid.c_str(), chat->opener.state);
    }
  }
  ScheduleCheckStatus(nid, 10);
  UpdateChat(chat);
}

void Session::ChatManager::Master_OnChatOpenError(const NodeId& nid, const std::string& err,
                                                  int req_id) {
  auto log = CV_LOGGER(0);
  log.Debug("peer_node_id=%s error=<%s>, req_id=%d", nid.c_str(), err.c_str(), req_id);
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (req_id != chat->opener.req_id) {
      log.Debug("request %d was cancelled.", req_id);
      return;
    }
    if (chat->opener.state != chat::kOpenerRequesting) {
      ScheduleCheckStatus(nid, 10);
      return;
    }
    // The time-out itself may be what is running: its id is spent either way.
    Chat_CancelScheduledTask(chat->opener.task);
    // Failed is the default outcome; the branches below may replace it with refused or with a
    // scheduled retry.
    chat->opener.state = chat::kOpenerFailed;
    if (err == node_error::node_cant_chat) {
      log.Info("Failed to start chat with node %s - node can't chat.", nid.c_str());
      chat->opener.state = chat::kOpenerRefused;
    } else if (err == node_error::node_offline) {
      const std::string status = GetNodeStatus(nid);
      chat->node_status = status.empty() ? std::string(node_word::offline) : status;
      ScheduleCheckStatus(nid, 5);
    } else if (err == node_error::node_bad) {
      log.Error("Attempt to open chat with node %s failed (error: %s)", nid.c_str(), err.c_str());
    } else if (err == node_error::command_invalid) {
      log.Warning("Failed to open chat with node %s (error: %s)", nid.c_str(), err.c_str());
    } else if (err == kMaxLimit) {
      // This wait does not raise attempts, so the two retries of the last branch remain unspent.
      Chat_NewAttemptAfterDelay_Locked(chat, 30);
    } else {
      log.Warning("Failed to open chat with node %s (error: %s)", nid.c_str(), err.c_str());
      // Time-outs land here too. The first and second error raise attempts to 1 and 2 and each
      // schedules a retry after 10 s; the third makes it 3 and the state stays failed, until
      // Gui_OpenChat sets the count back to 0.
      if (++chat->opener.attempts <= 2) Chat_NewAttemptAfterDelay_Locked(chat, 10);
    }
  }
  UpdateChat(chat);
}

}  // namespace corvane
