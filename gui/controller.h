#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "control/proxy_settings.h"
#include "core/logging.h"
#include "core/work_loop.h"
#include "gui/controller_delegate.h"

class CModel;
struct ResultWord;

// Pages of the main window, by their index in its stack.
enum ControllerPage : int {
  kPageTerms = 1,
  kPageLogin = 2,
  kPageToken = 3,
  kPageSplash = 7,
  kPageNoService = 8,
  kPageOffline = 9,
  kPageUpgrade = 10,
  kPageDevices = 11,
  kPageProxy = 12,
};

// Modes of the splash page and of the login page.
enum ControllerPageMode : int {
  kModeNone = 0,
  kModeBusy = 1,
  kModePasswordError = 3,
  kModeWait = 7,
  kModeConnectingServer = 9,
};

// State of the control library's link to the service.
enum PipeState : int {
  kPipeBusy = 0,
  kPipeDisconnected = 1,
  kPipeConnected = 2,
  kPipeBroken = 3,
};

// Between the window and the client control library: starts and stops the
// library, turns its events into model updates and page changes, and the
// user's actions into library commands. Events and results are handled on the
// library's thread "wl:dll"; commands run on the GUI thread; the "controller"
// loop only fetches the proxy settings when the link to the service comes up.
// The window is reached only through the Delegate.
class CController : public std::enable_shared_from_this<CController> {
 public:
  using Delegate = CControllerDelegate;
  using Handler = void (CController::*)(int command_id, const std::string& status,
                                        const Json::Value& parameters, const Json::Value& result);

  // The program's controller over the program's model, made at the first call.
  static std::shared_ptr<CController> Instance();

  explicit CController(std::shared_ptr<CModel> model);
  virtual ~CController();
  CController(const CController&) = delete;
  CController& operator=(const CController&) = delete;

  // Attaches the window (none for null), starts the library and the loop,
  // and chooses the first page. Its events then reach this controller.
  void Start(Delegate* delegate);
  // Detaches the window, then stops the library; a second call does nothing
  // more.
  void Stop();
  int GetPipeState() const { return pipe_state_.load(); }
  // A window is attached: Start ran with one and Stop has not run since.
  // Before that the state machine chooses no page.
  bool HasWindow() const { return delegate_.load() != &NoopControllerDelegate::Instance(); }

  // The library's event callback: takes every queued event and dispatches
  // each, in order, to the started controller.
  static void OnDllEventCallback();
  void ProcessDllEvents(const Json::Value& event);

  // Page state machine.
  void UpdatePage();
  bool IsServerOffline() const;
  void OnStatusChanged(const Json::Value& status);
  void OnPipeChanged(int state);
  void OnServerChanged(bool connected);
  void OnServerUpgradeRequired();
  void OnLoginRequired(const Json::Value& event);

  // Commands; each runs on the GUI thread and is answered by a result event.
  void LoginComputer(const std::string& email, const std::string& password);
  void LoginComputerByToken(const std::string& token);
  void SetProxySettings(const corvane::control::ProxySettings::Ptr& settings);
  void DisconnectAll();
  void LogoutComputer(const std::string& node_id);
  void SetComputerName(const std::string& node_id, const std::string& name);
  void ConnectRemoteDev(const std::string& node_id, const std::string& device_id,
                        const std::string& compression, bool reconnect, bool keep_device);
  void DisconnectDevice(const std::string& node_id, const std::string& device_id);
  void ChangeConnectionParameters(const std::string& node_id, const std::string& device_id,
                                  const Json::Value& parameters);
  void ForgetConnection(const std::string& node_id, const std::string& device_id);
  void AddInvite(const std::string& node_id, const std::string& device_id,
                 const std::string& email);
  void AcceptInvite(const std::string& node_id, const std::string& device_id,
                    const std::string& invite_id);
  void DelInvite(const std::string& node_id, const std::string& device_id,
                 const std::string& invite_id);
  void LockDevice(const std::string& device_id, bool lock);
  void SetDisconnectTimeout(const std::string& device_id, int timeout);
  void SetDeviceDescription(const std::string& device_id, const std::string& description);
  void SetComportName(const std::string& node_id, const std::string& device_id,
                      const std::string& name);

  // The pending-command table: command id to (node id, device id).
  void RememberCommand(int command_id, const std::string& node_id, const std::string& device_id);
  // Moves the entry out; false when the id has none. A result that comes
  // while its command is still being sent takes that command's row.
  bool TakeCommand(int command_id, std::string& node_id, std::string& device_id);

  void OnDllEventCommandResult(const Json::Value& event);

 private:
  Delegate& Window() const { return *delegate_.load(); }
  // The page the window shows; 0 with no window attached.
  int ShownPage() const;
  corvane::Core::WorkLoop::Ptr CurrentLoop() const;
  // Installs the loop and gives back the one before.
  corvane::Core::WorkLoop::Ptr SwapLoop(corvane::Core::WorkLoop::Ptr loop);
  bool HasLocalIdentity() const;
  void ShowRefusal();
  // Starts a command about a row through `call`, which gives the library's
  // command id: marks the row busy first when asked, remembers an accepted
  // command unless its result came already, and reports a refused one (0).
  // Only the GUI thread sends.
  bool Send(const std::string& node_id, const std::string& device_id, bool mark_busy,
            const std::function<int()>& call);
  void RememberLocked(int command_id, const std::string& node_id, const std::string& device_id);

  void LogEvent(const Json::Value& event);
  void OnComputerChanged(const Json::Value& comp_info);
  void OnMiscInfo(const Json::Value& event);
  void OnConnectionStatus(const Json::Value& event);
  void OnBanner(const Json::Value& event);
  void OnTeamInfo(const Json::Value& event);

  void OnCommandResult_ChangeCompName(int, const std::string&, const Json::Value&,
                                      const Json::Value&);
  void OnCommandResult_ChangeDeviceDescription(int, const std::string&, const Json::Value&,
                                               const Json::Value&);
  void OnCommandResult_SetAccessDevice(int, const std::string&, const Json::Value&,
                                       const Json::Value&);
  void OnCommandResult_SetDisconnectTimeout(int, const std::string&, const Json::Value&,
                                            const Json::Value&);
  void OnCommandResult_ConnectDevice(int, const std::string&, const Json::Value&,
                                     const Json::Value&);
  void OnCommandResult_DisconnectDevice(int, const std::string&, const Json::Value&,
                                        const Json::Value&);
  void OnCommandResult_ChangeConnectionParameters(int, const std::string&, const Json::Value&,
                                                  const Json::Value&);
  void OnCommandResult_ForgetConnection(int, const std::string&, const Json::Value&,
                                        const Json::Value&);
  void OnCommandResult_AddInvite(int, const std::string&, const Json::Value&, const Json::Value&);
  void OnCommandResult_AcceptInvite(int, const std::string&, const Json::Value&,
                                    const Json::Value&);
  void OnCommandResult_DeleteInvite(int, const std::string&, const Json::Value&,
                                    const Json::Value&);
  void OnCommandResult_DeleteNode(int, const std::string&, const Json::Value&, const Json::Value&);
  void OnCommandResult_SetComportName(int, const std::string&, const Json::Value&,
                                      const Json::Value&);
  void OnCommandResult_SetProxySettings(int, const std::string&, const Json::Value&,
                                        const Json::Value&);
  void OnCommandResult_LoginNode(int, const std::string&, const Json::Value&, const Json::Value&);
  // Ends an invite accept or delete: the two differ only in what "OK" does.
  void FinishInviteChange(int command_id, const Json::Value& parameters,
                          const Json::Value& result, bool accept);
  // Carries out one row of a word table for the command's node and device;
  // `dialog_text` is the row's dialog text with its placeholders filled.
  void React(corvane::Core::Logging::Logger& log, const ResultWord& row, const std::string& word,
             const std::string& node_id, const std::string& device_id,
             const std::string& dialog_text);
  // The common handler: takes the command's row, finishes its operation
  // (kind 0: none) and reacts to the word as the table says.
  void TakeAndReact(corvane::Core::Logging::Logger& log, int command_id, const Json::Value& result,
                    const std::vector<ResultWord>& table, int finish_kind);
  // Finish (kind) for the command's row: whether the word was "OK".
  void Finish(const std::string& node_id, const std::string& device_id, int kind,
              const std::string& word);

  std::atomic<int> pipe_state_{kPipeDisconnected};
  std::atomic<bool> login_required_{false};
  std::atomic<bool> just_logged_in_{false};
  std::mutex login_reason_mutex_;
  std::string login_reason_;
  std::atomic<bool> upgrade_required_{false};
  // Why the library cannot secure its link to the service, as last shown;
  // read and written by the event handling only.
  std::string service_problem_;
  mutable std::mutex loop_mutex_;  // guards the pointer only; Start and the events race
  corvane::Core::WorkLoop::Ptr work_loop_;
  std::map<std::string, Handler> handlers_;
  // The command inside its library call, and the id of its result when
  // that came before the call returned.
  struct SendingCommand {
    std::string node_id;
    std::string device_id;
    int answered_id;
  };
  std::mutex pending_mutex_;  // guards pending_, sending_ and newest_id_ only
  std::map<int, std::pair<std::string, std::string>> pending_;
  std::optional<SendingCommand> sending_;
  int newest_id_ = 0;  // the id remembered or answered early last
  std::atomic<Delegate*> delegate_;
  std::shared_ptr<CModel> model_;
};
