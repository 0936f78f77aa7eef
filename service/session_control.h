#pragma once

// The local control clients of one session: the set of their connections,
// the commands they send (one table: word → handler) and the notifications
// every client gets.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "net/json_connection.h"
#include "net/json_object.h"
#include "peers/session_info.h"

namespace corvane {

class Session::Control {
 public:
  // What the client set asks of its session. Operations that answer a
  // command return whether it was done (a Change for those that store it);
  // the command turns that into the reply word.
  class Delegate : public Session::Info {
   public:
    // What became of a change that is kept in the account record.
    enum class Change {
      kDone,
      kNotDone,   // nothing to change, or refused
      kNotSaved,  // the record could not be written: nothing was changed
    };
    // The serial-port name operation's code for a record not written.
    static constexpr int kNameNotSaved = 5;

    // Forwards a client's command to the central server; false without a
    // server link or before activation.
    virtual bool ControlRequestsMaster(const Json::Value& message,
                                       JSON::Connection::OnAcknowledged onAcknowledged,
                                       JSON::Connection::OnResponse onResponse,
                                       JSON::Connection::OnError onError) = 0;
    virtual Change ControlUpdatesDeviceDescription(const std::string& devid,
                                                   const std::string& description) = 0;
    virtual Change ControlUpdatesDeviceStatus(const std::string& devid, bool locked) = 0;
    // True while the device holds the lock it got when first seen.
    virtual bool ControlFindsDeviceLockedOnFirstSight(const std::string& devid) = 0;
    virtual Change ControlUpdatesDisconnectTimeout(const std::string& devid, int timeout) = 0;
    // 0 done, 16 the name is in use, kNameNotSaved the record could not be
    // written, anything else refused.
    virtual int ControlUpdatesComportVirtualName(const std::string& nid, const std::string& devid,
                                                 const std::string& name) = 0;
    virtual Change ControlUpdatesConnectionParameters(const std::string& cid,
                                                      const std::string& compression) = 0;
    // False when nothing was kept (the record not written included).
    virtual bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nid,
                                               const std::string& zip) = 0;
    // kNotSaved: forgotten all the same, but only until the service restarts.
    virtual Change ControlDisablesDeviceReconnect(const std::string& devid,
                                                  const std::string& nid) = 0;
    // True while this node attaches that device over a live connection.
    virtual bool ControlFindsDeviceAttached(const std::string& devid,
                                            const std::string& nid_server) = 0;
    virtual bool ControlDisconnectsDevice(const std::string& cid) = 0;
    virtual bool ControlForcesDisconnectDevice(const std::string& cid) = 0;
    virtual bool ControlWantsDisconnectAll() = 0;
    virtual bool ControlClosesLocalDeviceConnection(const std::string& devid) = 0;
    virtual bool ControlWantsServerLoginStatus() = 0;
    virtual bool ControlWantsServiceStatus(Json::Value& out) = 0;
    virtual bool ControlWantsLocalDevices(std::string& nid, std::string& name,
                                          Json::Value& devices) = 0;
    virtual bool ControlWantsNodeInfo(const std::string& nid, Json::Value& out) = 0;
    virtual bool ControlWantsDeviceConnectionsInfo(Json::Value& out) = 0;
    virtual bool ControlWantsDeviceConnectionStats(const std::string& cid, Json::Value& out) = 0;
    virtual bool ControlWantsBanners(Json::Value& out) = 0;
    // The client's answer word: "OK" once the opening has started (or the
    // chat is open or opening already), else why it cannot start.
    virtual std::string ControlWantsToChat(const Json::Value& command) = 0;
    virtual bool ControlSendsChatMessage(const Json::Value& command) = 0;
    virtual bool ControlSendsChatAck(const Json::Value& command) = 0;
    virtual bool ControlWantsChatStatusAndHistory(const std::string& nid, std::string& status,
                                                  Json::Value& history) = 0;
    virtual bool ControlWantsMulticonnBwlist(Json::Value& out) = 0;
    virtual bool ControlWantsTeamInfo(Json::Value& out) = 0;
  };

  // The service-wide mark that the server refused this build's protocol.
  using UpgradeFlag = bool (*)();
  using Handler = void (Control::*)(const JSON::Connection::Ptr& connection,
                                    const Json::Value& message);
  // One row per command word a client may send after login.
  struct Command {
    const char* word;
    Handler handler;
  };
  static const std::vector<Command>& Commands();

  // Answers a client has not given yet are awaited for this many
  // notifications; older ones are forgotten.
  static constexpr size_t kMaxWaiting = 256;
  // Bytes a client may leave unread before it is cut.
  static constexpr size_t kMaxUnsentBytes = 4u << 20;
  // Disconnect time-outs above 30 days are refused.
  static constexpr int kMaxDisconnectTimeout = 2592000;

  Control() = default;
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  bool Launch(Delegate* delegate, UpgradeFlag upgrade_required);
  // Launches the client's connection, keeps it and sends the initial status.
  // `os_user` is the local user who owns the connection. Runs on any thread:
  // the caller's, so that a new client hears from the service while the
  // session's loop is busy (a save syncing a loaded disk takes seconds).
  // False once terminated.
  bool Add(JSON::Connection::Ptr connection, const std::string& os_user);
  // Forgets every client and the delegate; the connections are ended.
  void Terminate();
  bool HasClients() const;

  // Runs on the session's loop (the client connection's callback loop).
  void OnCommand(const JSON::Connection::Ptr& connection, const std::string& cmd,
                 const std::string& tag, const Json::Value& message);
  void OnFailure(const JSON::Connection::Ptr& connection, const std::error_code& error);
  // Replies to `message` with `word` (the message's own "err" when empty) and
  // the members of `result`.
  void Respond(const JSON::Connection::Ptr& connection, const Json::Value& message,
               const std::string& word, const Json::Value& result);
  // Called with the server's error word and answer: the word the client is
  // answered with (the server's, or what the node made of the refusal).
  using OnRefused =
      std::function<std::string(const std::string& word, const Json::Value& answer)>;
  // Sends a client's command to the central server under a tag of the
  // server link and relays the answer under the client's "cmd" and "tag".
  bool Forward(const JSON::Connection::Ptr& connection, const Json::Value& message,
               JSON::Connection::OnAcknowledged onAcknowledged,
               JSON::Connection::OnResponse onResponse, OnRefused onRefused);

  void OnCommand_GetLocalListDev(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ChangeConnParams(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_SetDevName(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_SetAccessDevice(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_SetDisconnectTimeout(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_SetComportName(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_SetProxySettings(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_GetProxySettings(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ConnectRemoteDev(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_DisconnectRemoteDev(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ForgetConnection(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_DisconnectAll(const JSON::Connection::Ptr& c, const Json::Value& message);
  // The message goes to the server unread; its "cmd" is the command word.
  void OnCommand_GenericForward(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ChatOpen(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ChatMsg(const JSON::Connection::Ptr& c, const Json::Value& message);
  void OnCommand_ChatAck(const JSON::Connection::Ptr& c, const Json::Value& message);

  // Notifications to every client.
  void BroadcastServiceStatus();
  // With a status already built (the session builds it under its flag lock).
  void BroadcastServiceStatus(const Json::Value& message);
  void BroadcastNodeInfo();
  void BroadcastNotifyListDevs(const std::string& nid);
  void BroadcastConnectionStatus(const std::string& cid, const std::string& nid,
                                 const std::string& devid, const std::string& status,
                                 bool auto_connect);
  void BroadcastBanners(const Json::Value& banners);
  void BroadcastRequiredSoftwareUpgrade();
  void BroadcastChatStatus(const std::string& nid, const std::string& status);
  void BroadcastChatMessage(const std::string& nid, const Json::Value& message);
  void BroadcastChatHistory(const std::string& nid, const std::string& status,
                            const Json::Value& history);
  void BroadcastMulticonnBwlist();
  void BroadcastTeamInfo();

 private:
  // The notifications a client was sent and has not answered yet, and what
  // it is sent before its initial status has gone out: held until then, in
  // order, so that the initial status is always the first it hears.
  struct Outbox {
    std::mutex mutex;
    uint64_t next_tag = 0;
    std::deque<std::pair<std::string, std::string>> waiting;  // tag, cmd
    bool greeted = false;
    std::vector<std::pair<bool, Json::Value>> held;  // is a notification, message
  };
  // Each client's messages are queued on its transport's send loop, so a
  // client that stops reading holds up neither the session nor the other
  // clients; one that leaves kMaxUnsentBytes unread is cut.
  struct Client {
    JSON::Connection::Ptr connection;
    std::shared_ptr<Outbox> outbox;
    std::string os_user;  // who owns the connection
  };
  using Message = Json::Value;  // null: nothing to send

  std::vector<Client> Clients() const;
  bool FindClient(const JSON::Connection::Ptr& connection, Client& client) const;
  // Ends a device connection on this node alone; false when it has none.
  bool BreakConnection(const std::string& cid);
  // The local user of a client; "" for one no longer kept.
  std::string OwnerOf(const JSON::Connection::Ptr& connection) const;
  Delegate* GetDelegate() const;
  void Remove(const JSON::Connection::Ptr& connection);
  static void End(const Client& client);
  // Queues a notification (a fresh tag of this side) or a reply; held while
  // the client's initial status is being made.
  static void Notify(const Client& client, Json::Value message);
  static void Reply(const Client& client, Json::Value message);
  // True when `message` was held for a client not greeted yet.
  static bool Hold(const Client& client, bool notification, Json::Value& message);
  // Queues the initial status, then whatever was held meanwhile.
  static void Greet(const Client& client, std::vector<Message> initial);
  static void SendNotification(const Client& client, Json::Value message);
  static void SendReply(const Client& client, Json::Value message);
  static void OnAnswer(const Client& client, const std::string& tag, const Json::Value& answer);
  void SendToAll(const Message& message);

  // Builders; null when the delegate cannot give the data.
  Message MakeServiceStatus(Delegate* delegate) const;
  Message MakeNodeInfo(Delegate* delegate) const;
  Message MakeNotifyListDevs(Delegate* delegate, const std::string& nid) const;
  std::vector<Message> MakeAllNotifyListDevs(Delegate* delegate) const;
  Message MakeConnectionStatus(Delegate* delegate, const std::string& cid,
                               const std::string& nid, const std::string& devid,
                               const std::string& status, bool auto_connect) const;
  Message MakeBanners(Delegate* delegate) const;
  Message MakeChatStatusAndHistory(Delegate* delegate, const std::string& nid) const;
  Message MakeMulticonnBwlist(Delegate* delegate) const;
  Message MakeTeamInfo(Delegate* delegate) const;
  std::vector<Message> MakeInitialStatus(Delegate* delegate) const;

  mutable std::mutex mutex_;
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  UpgradeFlag upgrade_required_ = nullptr;
  std::vector<Client> clients_;
};

}  // namespace corvane
