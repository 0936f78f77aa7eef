#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <json/value.h>

#include "control/command.h"
#include "control/connect_parameters.h"
#include "control/proxy_settings.h"
#include "net/json_connection.h"

namespace corvane::control {

class CDllController;

// The library's end of the control protocol, message by message: tags every
// command it sends, keeps it until the answer with that tag or its time-out,
// hands answers to their commands and notifications to the handler of their
// "cmd". Everything it receives is handled on the controller's work loop.
class CCommandManager : public std::enable_shared_from_this<CCommandManager> {
 public:
  using Ptr = std::shared_ptr<CCommandManager>;

  static Ptr Create(CDllController* controller);
  ~CCommandManager();
  CCommandManager(const CCommandManager&) = delete;
  CCommandManager& operator=(const CCommandManager&) = delete;

  // Sends with a fresh tag and keeps the command pending. A time-out below 0
  // is the command's default, 0 none. Without a connection nothing happens.
  void Send(const JSON::Connection::Ptr& connection, const ICommand::Ptr& command, int timeout_ms);
  int RequestProxySettings(const JSON::Connection::Ptr& connection, int timeout_ms);

  // One factory per command to the service: builds it, sends it, returns 1.
  using Conn = JSON::Connection::Ptr;
  int SetCompName(const Conn& c, const std::string& nid, const std::string& name, int timeout,
                  int id);
  int SetDevName(const Conn& c, const std::string& devid, const std::string& description,
                 int timeout, int id);
  int SetAccessDevice(const Conn& c, const std::string& devid, bool lock, int timeout, int id);
  int SetDisconnectTimeout(const Conn& c, const std::string& devid, int seconds, int timeout,
                           int id);
  int ConnectRemoteDev(const Conn& c, ConnectParameters::Ptr parameters, int timeout, int id);
  int DisconnectRemoteDev(const Conn& c, const std::string& cid, int timeout, int id);
  int ChangeConnectionParameters(const Conn& c, const std::string& cid, const Json::Value& params,
                                 int timeout, int id);
  int ForgetConnection(const Conn& c, const std::string& nid, const std::string& devid,
                       int timeout, int id);
  int AddInvite(const Conn& c, const std::string& nid, const std::string& devid,
                const std::string& email, int timeout, int id);
  int DelInvite(const Conn& c, const std::string& invid, int timeout, int id);
  int AcceptInvite(const Conn& c, const std::string& invid, int timeout, int id);
  int DelComp(const Conn& c, const std::string& nid, int timeout, int id);
  int SetCertificate(const Conn& c, const std::string& email, const std::string& certificate,
                     int timeout, int id, std::function<void(int, const Json::Value&)> on_result,
                     std::function<void(int)> on_timeout);
  int SetComportName(const Conn& c, const std::string& nid, const std::string& devid,
                     const std::string& name, int timeout, int id);
  int SetProxySettings(const Conn& c, ProxySettings::Ptr settings, int timeout, int id);
  int ChatOpenNode(const Conn& c, const std::string& nid, int timeout, int id);
  int ChatMessage(const Conn& c, const std::string& nid, const std::string& mid,
                  const std::string& text);
  int ChatMsgAck(const Conn& c, const std::string& nid, const std::string& mid,
                 const std::string& status);
  int DisconnectAll(const Conn& c, int id);
  // At most one get_local_list_dev a second; more within the second end in
  // one request 1.5 s later. On the work loop.
  void RequestLocalListDev(const JSON::Connection::Ptr& connection);

  // One incoming message; a null value stands for an empty message.
  void OnMessage(const JSON::Connection::Ptr& connection, const Json::Value& message);
  // The same from text; text that does not parse is dropped.
  void OnMessage(const JSON::Connection::Ptr& connection, const std::string& text);

  void SetLocalNodeId(const std::string& nid);
  // Every pending command ends as timed out; a deferred local-list request
  // is cancelled.
  void CancelAll();

  std::string NextTag();
  CDllController* Controller() const { return controller_; }
  size_t PendingCount() const;

 private:
  explicit CCommandManager(CDllController* controller);
  void InitHandlers();
  void ProcessMessage(const JSON::Connection::Ptr& connection, const Json::Value& message);
  void OnAnswerTimeout(const std::string& tag);

  CDllController* const controller_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ICommand::Ptr> pending_;
  std::string local_node_id_;
  std::string tag_prefix_;
  int64_t last_list_second_ = 0;
  uint64_t deferred_list_ = 0;

  std::unordered_map<std::string, ICommand::Ptr> handlers_;
  ICommand::Ptr default_notification_;
  ICommand::Ptr default_answer_;
};

}  // namespace corvane::control
