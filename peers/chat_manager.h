#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "net/io_transport.h"
#include "peers/chat_clock.h"
#include "peers/chat_message.h"
#include "peers/session_info.h"

namespace corvane {

// Text chat with the account's other nodes: one record per peer node with its
// history, its status word, its request to the central server for a channel
// (the opener) and its chat channel. Reports every status change and every
// new or changed message to the session. Held by shared pointer: receive
// chains and posted operations keep only a weak reference.
class Session::ChatManager : public std::enable_shared_from_this<Session::ChatManager> {
 public:
  using NodeId = std::string;
  using OnAcknowledged = std::function<void(const Json::Value& reply)>;
  using OnResponse = std::function<void(const Json::Value& reply)>;
  using OnError = std::function<void(const std::string& err, const Json::Value& reply)>;

  class Delegate : public Session::Info {
   public:
    virtual void ChatInformsControlAboutStatus(const std::string& nid,
                                               const std::string& status) = 0;
    virtual void ChatInformsControlAboutMessage(const std::string& nid,
                                                const Json::Value& message) = 0;
    virtual void ChatInformsControlAboutHistory(const std::string& nid, const std::string& status,
                                                const Json::Value& history) = 0;
    // Sends a request to the central server; false when it cannot.
    virtual bool ChatRequestsMaster(const Json::Value& request, OnAcknowledged on_acknowledged,
                                    OnResponse on_response, OnError on_error) = 0;
    // "onl", "off", "del", or empty for an unknown node. Must not call back
    // into the manager.
    virtual std::string ChatWantsNodeStatus(const std::string& nid) = 0;
    virtual bool IsDataValid() = 0;
  };

  // Histories are trimmed to the newest messages beyond these bounds; pending
  // own messages are never dropped.
  static constexpr size_t kMaxMessages = 1000;
  static constexpr size_t kMaxHistoryText = 4u << 20;

  // Without a clock the manager uses the delegate's work loop and the
  // system clock from the first Launch on.
  explicit ChatManager(chat::Clock::Ptr clock = nullptr);
  ~ChatManager();
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  void Launch(Delegate* delegate);
  void Terminate();

  bool Gui_OpenChat(const NodeId& nid);
  bool Gui_SendMsg(const NodeId& nid, const std::string& mid, const std::string& text);
  bool Gui_OnMsgAck(const NodeId& nid, const std::string& mid, const std::string& status);
  bool Gui_GetChatHistory(const NodeId& nid, std::string& status, Json::Value& history);
  void Session_NodeChangedStatus(const NodeId& nid, const std::string& node_status);
  bool Channel_HasEstablished(const NodeId& nid, IO::Transport::Ptr transport);

  // The receive path of one packet body, as the receive chain runs it: false
  // ends the chain.
  bool Channel_DecodeDataPacket(const NodeId& nid, const IO::Transport::Ptr& transport,
                                const uint8_t* data, size_t size);

 private:
  struct Chat;
  using TPtrChat = std::shared_ptr<Chat>;

  // Records.
  TPtrChat GetExistingChat(const NodeId& nid);
  TPtrChat GetOrMakeChat(const NodeId& nid);
  std::string GetMyNodeId() const;
  std::string GetNodeStatus(const NodeId& nid);
  void UpdateChat(const TPtrChat& chat);
  void ScheduleCheckStatus(const NodeId& nid, int seconds);
  void CheckChatStatus(const NodeId& nid);
  Json::Value Chat_GetHistory_Locked(const Chat& chat) const;
  // Adds a message to the index and history and trims the oldest beyond the
  // bounds; false for an id already held.
  bool Chat_AddMessage_Locked(Chat& chat, const chat::Message::Ptr& message);
  void InformChatStatus(const NodeId& nid, const std::string& status);
  // `json` is the message as it stands when it changed, taken under the
  // lock: a report describes its change, not whatever came after it.
  void InformChatMessage(const NodeId& nid, Json::Value json);
  chat::Clock::Ptr GetClock() const;
  int64_t Now() const;

  // Channel protocol.
  bool Channel_LaunchRecv(const NodeId& nid, const IO::Transport::Ptr& transport);
  void Channel_RecvHeader(const NodeId& nid, const IO::Transport::Ptr& transport,
                          const uint8_t* data, size_t size, int error);
  void Channel_RecvDataEx(const NodeId& nid, const IO::Transport::Ptr& transport,
                          const uint8_t* data, size_t size, int error, bool known);
  bool Channel_OnHello(const NodeId& nid, const IO::Transport::Ptr& transport,
                       const Json::Value& command);
  bool Channel_OnHelloRequest(const NodeId& nid, const IO::Transport::Ptr& transport,
                              const Json::Value& command);
  bool Channel_OnHelloResponse(const NodeId& nid, const IO::Transport::Ptr& transport,
                               const Json::Value& command, const std::string& error);
  bool Channel_OnChatMessage(const NodeId& nid, const IO::Transport::Ptr& transport,
                             const Json::Value& command);
  bool Channel_OnAckMessage(const NodeId& nid, const IO::Transport::Ptr& transport,
                            const Json::Value& command);
  // One side of the handshake (`side`: 2 the peer's hello, 1 its answer)
  // accepted, or the peer's protocol refused; false when the chat's channel
  // is no longer `transport`. `complete`: the channel became ready.
  bool Channel_MarkHello(const TPtrChat& chat, const IO::Transport::Ptr& transport, int side,
                         bool accepted, bool& complete);
  bool Channel_SendPendingMessages(const NodeId& nid, const IO::Transport::Ptr& transport);
  void Channel_HasBroken(const NodeId& nid, const IO::Transport::Ptr& transport, bool shutdown);

  // Opening through the central server.
  bool Master_SendChatOpenRequest(const NodeId& nid, int req_id);
  void Master_NewConnectAttempt(const NodeId& nid);
  void Master_OnChatOpenAck(const NodeId& nid, int req_id);
  void Master_OnChatOpenOk(const NodeId& nid, const Json::Value& answer, int req_id);
  void Master_OnChatOpenError(const NodeId& nid, const std::string& err, int req_id);
  void Chat_NewAttemptAfterDelay_Locked(const TPtrChat& chat, int seconds);
  // Starts a request on a locked chat: state 1, a new id and its time-out.
  int Chat_StartRequest_Locked(const TPtrChat& chat);
  // Sends the request started by Chat_StartRequest_Locked, mutex released.
  bool Chat_SendStartedRequest(const TPtrChat& chat, int req_id);
  bool Chat_ScheduleTask(uint64_t& task, int64_t ms, std::function<void()> operation);
  void Chat_CancelScheduledTask(uint64_t& task);

  // Runs `function` with the manager when it still exists.
  std::function<void()> Bind(std::function<void(ChatManager&)> function);

  mutable std::mutex mutex_;
  std::map<NodeId, TPtrChat> chats_;
  std::atomic<Delegate*> delegate_{nullptr};
  mutable std::mutex clock_mutex_;
  chat::Clock::Ptr clock_;
  bool injected_clock_ = false;
};

}  // namespace corvane
