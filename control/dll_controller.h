#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "control/event_queue.h"
#include "net/https.h"
#include "control/login_fsm.h"
#include "control/proxy_settings.h"
#include "control/service_pipe.h"
#include "core/work_loop.h"
#include "net/json_connection.h"

namespace corvane::control {

// Delivers the outcome of a command: (command id, result object).
using FSetCmdResult = std::function<void(int, const Json::Value&)>;

class CCommandManager;
class CDllModel;

// The library's one controller: owns the pipe to the local service (TCP,
// anonymous TLS, framed JSON), checks it on a timer and reconnects, notices a
// service that stops answering, feeds what arrives to the command manager,
// keeps the account facts the service reports, turns model changes into
// events and forwards the getters to the model. Its work runs on the one
// thread of its work loop "wl:dll".
class CDllController {
 public:
  enum EPipeState : int {
    EPS_not_connected = 0,
    EPS_still_not_connected = 1,
    EPS_connected = 2,
    EPS_disconnected = 3,
    EPS_still_disconnected = 4,
    EPS_connected_but_dont_talking = 5,
  };
  enum ETalkingKind : int { ETK_message = 0, ETK_notifications = 1, ETK_answers = 2 };

  CDllController();
  ~CDllController();
  CDllController(const CDllController&) = delete;
  CDllController& operator=(const CDllController&) = delete;

  void AttachModel(std::shared_ptr<CDllModel> model);
  // Starts once a model is attached: the work loop, the command manager, a
  // first pipe check on the calling thread and the pipe timer.
  void Start();
  // After it returns no callback of the client runs any more.
  void Shutdown();
  bool IsStarted() const { return started_; }

  // The pipe (on the work loop, the first check on the starting thread).
  bool CheckPipe();
  void OnPipeTimer();
  void OnServiceTalking(ETalkingKind kind, bool talking);
  EPipeState GetPipeState() const { return pipe_state_; }

  // Service notifications and model glue (on the work loop).
  // The service's status arrived on `connection` (after the model took it).
  void OnServiceStatus(const JSON::Connection::Ptr& connection);
  void OnRequestLogin(const Json::Value& message);
  void OnRequiredSoftwareUpgrade();
  void SetMiscInfo(const std::string& email, const std::string& server_version,
                   const std::string& nick);
  void WriteMiscInfo(Json::Value& out) const;
  std::string GetLoginReason() const;
  std::string GetAccountEmail() const;
  void OnProxySettings(const Json::Value& json);
  // Waits up to wait_ms (10 s below 1) for the service's first report; on
  // the work loop it answers from what is cached at once. False without a pipe.
  bool GetProxySettings(Json::Value& out, int wait_ms);

  // Event producers.
  void OnStatusChanged();
  void OnComputerChanged(const std::string& id);
  void OnConnectionStatus(const Json::Value& record);
  void OnBanner(const Json::Value& x_banners);
  void OnChatMessage(const Json::Value& message);
  void OnChatStatus(const Json::Value& message);
  void OnMulticonnBwlist();
  void OnTeamInfo();

  // Events for the client.
  bool PostEvent(IDllEvent::Ptr event);
  void SetEventCallback(CEventQueue::Callback callback);
  void EnableEvents(bool on);
  bool GetEventsEnabled() const;
  bool PopEvent(Json::Value& out);
  // Up to `max` events (all when negative) as a JSON array text; empty when
  // none wait.
  std::string GetEvents(int max);
  const CEventQueue::Ptr& Events() const { return events_; }

  // Getters, forwarded to the model.
  int GetComputerList(const std::string& filter, std::string& out);
  int GetInviteList(const std::string& filter, std::string& out);
  bool GetInviteInfo(const std::string& invite, std::string& out);
  bool GetLocalComputerInfo(std::string& out);
  bool GetComputerInfo(const std::string& comp, std::string& out);
  int GetLocalDeviceList(std::string& out);
  int GetDeviceList(const std::string& comp, std::string& out);
  bool GetLocalDeviceInfo(const std::string& dev, std::string& out);
  bool GetDeviceInfo(const std::string& comp, const std::string& dev, std::string& out);

  // Command records: one per running or finished command, under its id.
  int NextCommandId();
  int CreateCommandRecord(const std::string& name, int timeout, Json::Value parameters);
  int CommitCommand(int id, bool handed_over);
  void SetCommandResult(int id, const Json::Value& result);
  void OnCommandTimeout(int id);
  Json::Value TakeCommandRecord(int id);
  bool IsCommandRunning(int id);
  FSetCmdResult CommandResultSink();
  // For tests: the id the next command gets.
  void SetNextCommandId(int id);

  // One signed form POST to the account server; the outcome reaches
  // `on_result` on the work loop. False when it cannot start.
  bool PostToAccountServer(const std::string& path, const Net::HTTPS::Fields& form, int id,
                           FSetCmdResult on_result);

  // Command methods: a command id, or 0 when nothing was started.
  int ConnectDeviceAsync(const std::string& comp, const std::string& dev,
                         const Json::Value& parameters, int timeout);
  int DisconnectDeviceAsync(const std::string& comp, const std::string& dev, int timeout);
  int ChangeConnectionParametersAsync(const std::string& comp, const std::string& dev,
                                      const Json::Value& parameters, int timeout);
  int ForgetConnectionAsync(const std::string& comp, const std::string& dev, int timeout);
  int AddInviteAsync(const std::string& comp, const std::string& dev, const std::string& email,
                     int timeout);
  int DelInviteAsync(const std::string& invite, int timeout);
  int AcceptInviteAsync(const std::string& invite, int timeout);
  int SetDeviceDescriptionAsync(const std::string& dev, const std::string& description,
                                int timeout);
  int LockDeviceAsync(const std::string& dev, bool lock, int timeout);
  int SetDisconnectTimeoutAsync(const std::string& dev, int disconnect_timeout, int timeout);
  int SetComportNameAsync(const std::string& comp, const std::string& dev,
                          const std::string& name, int timeout);
  int SetComputerNameAsync(const std::string& comp, const std::string& name, int timeout);
  int LogoutComputerAsync(const std::string& comp, int timeout);
  int SetProxySettingsAsync(const Json::Value& settings, int timeout);
  int ChatOpenToNodeAsync(const std::string& comp, int timeout);
  int DisconnectAllAsync();
  int ChatSendMessage(const std::string& comp, const std::string& msg_id,
                      const std::string& text);
  int ChatSendAck(const std::string& comp, const std::string& msg_id, const std::string& status);
  int LoginComputerAsync(const std::string& email, const std::string& password, int timeout);
  int LoginComputerByTokenAsync(const std::string& token, int timeout);
  int ResetAllComputersAsync(const std::string& email, const std::string& password, int timeout);
  int ResetAllComputersByTokenAsync(const std::string& token, int timeout);
  int GetServerVersionAsync(int timeout);
  static bool CheckEmailPasswd(const std::string& email, const std::string& password);

  // The service's end of the pipe belongs to root or to this user; logs an
  // info line when not.
  bool ServiceIsTrusted() const;

  std::shared_ptr<CDllModel> GetModel() const;
  JSON::Connection::Ptr GetConnection() const;
  std::shared_ptr<CCommandManager> GetCommandManager() const;
  Core::WorkLoop::Ptr GetWorkLoop() const;
  CLoginFsm::Ptr GetLoginFsm() const { return login_fsm_; }

 private:
  void OnConnectionMessage(const JSON::Connection::Ptr& connection, const Json::Value& message);
  void OnConnectionError(const JSON::Connection::Ptr& connection, int error);
  void OnPipeFailed();
  void SchedulePipeTimer();
  void ResetLoggedOutComputers(const std::string& ids);
  int SendToService(const char* name, int timeout, Json::Value parameters,
                    const std::function<bool(const JSON::Connection::Ptr&,
                                             const std::shared_ptr<CCommandManager>&, int id)>&
                        hand_over);

  mutable std::mutex state_mutex_;  // the handles below and the account texts
  std::shared_ptr<CDllModel> model_;
  JSON::Connection::Ptr connection_;
  std::shared_ptr<CCommandManager> manager_;
  Core::WorkLoop::Ptr loop_;
  std::string account_email_;
  std::string server_version_;
  std::string nick_;
  std::string login_reason_;
  PipeEndpoints pipe_endpoints_;

  std::atomic<EPipeState> pipe_state_{EPS_not_connected};
  unsigned talking_mask_ = 0;
  std::atomic<bool> started_{false};
  int pipe_countdown_ = 0;
  bool still_connected_logged_ = false;

  // What the connection's callbacks reach the controller through: cleared at
  // shut-down, after which a late callback of a link touches nothing.
  struct CallbackGuard {
    std::mutex mutex;
    CDllController* controller;
  };
  std::shared_ptr<CallbackGuard> callback_guard_;

  std::mutex records_mutex_;
  std::map<int, Json::Value> records_;
  int next_id_ = 1;

  CEventQueue::Ptr events_;
  CLoginFsm::Ptr login_fsm_;

  std::mutex proxy_mutex_;
  std::condition_variable proxy_arrived_cv_;
  bool proxy_arrived_ = false;
  ProxySettings::Ptr proxy_settings_;
};

}  // namespace corvane::control
