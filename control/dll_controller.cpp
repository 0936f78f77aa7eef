/*
 * Keeps the client library's link to the service alive and connects it with the model, the command
 * manager and the event queue. A timer on the work loop calls CheckPipe, which opens a link when
 * there is none; messages on it go to the command manager, and the handlers here update the model
 * or post events that clients fetch with GetEvents. state_mutex_ guards the shared pointers and
 * account texts, proxy_mutex_ the proxy settings. A model must be attached before Start, and
 * Shutdown stops callbacks before it ends the link, the loop and the commands.
 */
#include "control/dll_controller.h"

#include <chrono>

#include "control/command_manager.h"
#include "control/dll_model.h"
#include "control/pipe_timings.h"
#include "control/service_pipe.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/rotating_file_writer.h"
#include "core/settings_global.h"
#include "core/settings_paths.h"
#include "core/tools.h"
#include "net/json_text.h"
#include "net/ssl_context.h"

namespace corvane::control {

namespace {

// The object check comes first because JsonCpp does not allow a lookup by key on an array or a
// plain value.
std::string Text(const Json::Value& message, const char* key) {
  return message.isObject() ? Core::JsonText(message[key]) : std::string();
}

void SetUpOwnLog() {
  // When the host process has already set up logging, its writers and levels stay as they are.
  if (Core::Logging::Initialized()) return;
  const bool root = Platform::IsLaunchedAsRoot();
  auto* writer = Core::Logging::CreateRotatingFileWriter(Settings::Paths::GetLogs(root), "dll",
                                                         ".log", 10485760, 5);
  if (!writer) return;
  Core::Logging::SetLevel(3, 0);
  Core::Logging::AddWriter(writer, 0);
}

}  // namespace

CDllController::CDllController()
    : events_(CEventQueue::Create()),
      login_fsm_(std::make_shared<CLoginFsm>(this)),
      proxy_settings_(ProxySettings::Create()) {}

// Shutdown comes first because callbacks and loop work hold a bare pointer to this object. The
// model outlives the controller if someone else shares it, so its callbacks are cleared as well.
CDllController::~CDllController() {
  if (started_) Shutdown();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    loop_.reset();
  }
  AttachModel(nullptr);
  std::shared_ptr<CCommandManager> manager;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Swapped out under the lock and released after it: ending the manager's commands may call
    // back into getters that take state_mutex_.
    manager.swap(manager_);
  }
  manager.reset();
}

// Replaces the model; null only detaches the old one. The callbacks capture a bare this, so a
// model that is let go must lose them or it could call a controller that is gone. Both models are
// called outside the lock, since std::mutex is not recursive and a callback may need it.
void CDllController::AttachModel(std::shared_ptr<CDllModel> model) {
  std::shared_ptr<CDllModel> old;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    old = model_;
    model_ = model;
  }
  if (old) old->ClearCallbacks();
  if (!model) return;
  model->SetStatusChangedCallback([this] { OnStatusChanged(); });
  model->SetComputerChangedCallback([this](const std::string& id) { OnComputerChanged(id); });
}

// Like the three getters below, hands out a shared pointer copied under the lock. The caller's
// copy keeps the object alive even if Shutdown or AttachModel swaps the member meanwhile, and it
// may be null.
std::shared_ptr<CDllModel> CDllController::GetModel() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return model_;
}

JSON::Connection::Ptr CDllController::GetConnection() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return connection_;
}

std::shared_ptr<CCommandManager> CDllController::GetCommandManager() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return manager_;
}

Core::WorkLoop::Ptr CDllController::GetWorkLoop() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return loop_;
}

void CDllController::Start() {
  // Checked before started_ is set, so a Start that came too early can be repeated once a model is
  // attached.
  if (!GetModel()) return;
  bool expected = false;
  // Of several concurrent calls only one gets past this exchange; the others return without
  // waiting for it to finish.
  if (!started_.compare_exchange_strong(expected, true)) return;
  SetUpOwnLog();
  SSL::Initialize();
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Shutdown takes the loop away, so a later Start creates a new one here.
    if (!loop_) {
      loop_ = Core::WorkLoop::Create("wl:dll");
      loop_->Launch(1);
    }
    loop = loop_;
  }
  auto manager = CCommandManager::Create(this);
  // Each start gets its own guard. Callbacks of an earlier run still hold the old one, whose
  // controller pointer is null, and so do nothing.
  auto guard = std::make_shared<CallbackGuard>();
  guard->controller = this;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    callback_guard_ = guard;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    manager.swap(manager_);
  }
  manager.reset();  // an earlier manager ends its commands outside the lock
  events_->SetLoop(loop);
  // The first check runs right here on the caller's thread. With the countdown at 0, the first
  // timer tick checks again.
  pipe_countdown_ = 0;
  CheckPipe();
  SchedulePipeTimer();
}

void CDllController::Shutdown() {
  // Done even when the library was not started. Start does not set these callbacks again;
  // AttachModel does.
  if (const auto model = GetModel()) model->ClearCallbacks();
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return;
  JSON::Connection::Ptr connection;
  std::shared_ptr<CCommandManager> manager;
  Core::WorkLoop::Ptr loop;
  std::shared_ptr<CallbackGuard> guard;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Taking the guard away also stops a CheckPipe that is just opening a link: it finds no guard
    // and ends its new link itself. The link callbacks run with the guard's mutex held, so calling
    // Shutdown from inside one would deadlock.
    guard.swap(callback_guard_);
  }
  if (guard) {
    // Waits for a callback that runs now; none starts afterwards.
    std::lock_guard<std::mutex> lock(guard->mutex);
    guard->controller = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    connection.swap(connection_);
    // Copied, not swapped: the ended manager stays reachable until the next Start replaces it or
    // the destructor frees it.
    manager = manager_;
    loop.swap(loop_);
  }
  if (connection) connection->Terminate();
  events_->SetLoop(nullptr);
  // Joins a running client callback; nothing queued runs afterwards. The
  // commands end after it, so their time-outs never race the loop's work.
  if (loop) loop->Terminate(true);
  if (manager) manager->CancelAll();
  SSL::Cleanup();
}

// Arms a single shot, which OnPipeTimer renews after each tick. Once Shutdown has taken the loop
// there is nothing to arm, the id is 0 and the chain ends.
void CDllController::SchedulePipeTimer() {
  const Core::WorkLoop::Ptr loop = GetWorkLoop();
  const uint64_t id =
      loop ? loop->PerformAfter(GetPipeTimings().pipe_period_ms, [this] { OnPipeTimer(); }) : 0;
  if (id == 0)
    CV_LOGGER(0).Debug("pipe timer not restared. Workloop is %s",
                       loop && loop->IsActive() ? "active" : "stopped");
}

void CDllController::OnPipeTimer() {
  if (pipe_countdown_ > 0) {
    --pipe_countdown_;
  } else {
    // The countdown spaces out the checks. After a success, 4 lets four ticks pass and the fifth
    // checks again; after a failure, 2 lets two pass and the third retries.
    pipe_countdown_ = CheckPipe() ? 4 : 2;
  }
  SchedulePipeTimer();
}

// Returns true when a link exists or was just opened. It does not probe an existing link; a broken
// one is noticed by OnConnectionError, which clears connection_ so that the next check opens
// another.
bool CDllController::CheckPipe() {
  if (GetConnection()) {
    if (!still_connected_logged_) {
      CV_LOGGER(0).Verbose("still connected.");
      // Logged once per link, as the check repeats for as long as the link lasts; the flag is
      // cleared when a check finds no link.
      still_connected_logged_ = true;
    }
    return true;
  }
  CV_LOGGER(0).Debug("No connection to service(daemon).");
  still_connected_logged_ = false;
  std::string host = Settings::Global::Get("gui_host", Settings::Global::Default::gui_host);
  const std::string port = Settings::Global::Get("gui_port", Settings::Global::Default::gui_port);
  // Both are wildcard addresses that a server listens on, not ones to connect to, so the loopback
  // address takes their place.
  if (host == "0.0.0.0" || host == "::0") host = "127.0.0.1";
  const PipeTimings& timings = GetPipeTimings();
  PipeEndpoints endpoints;
  std::string secure_link_problem;
  auto transport = OpenServicePipe(host, port, timings.connect_ms, timings.handshake_ms,
                                   &endpoints, &secure_link_problem);
  if (!transport) {
    if (const auto model = GetModel()) {
      if (!secure_link_problem.empty()) {
        // Said once while it lasts: the pipe is checked again every second.
        if (model->GetPipeState() != CDllModel::kPipeNoSecureLink)
          CV_LOGGER(0).Error("Failed to create SSL Transport to Daemon: %s",
                             secure_link_problem.c_str());
        model->SetPipeNoSecureLink(secure_link_problem);
      } else if (model->GetPipeState() == CDllModel::kPipeNoSecureLink) {
        // The secure-link problem is over but the pipe still cannot be opened, so the model must
        // not go on showing the old reason.
        model->SetPipeState(CDllModel::kPipeDisconnected);
      }
    }
    OnPipeFailed();
    return false;
  }
  CV_LOGGER(0).Info("pipe is connected, start reading");
  const auto manager = GetCommandManager();
  // The old link's commands end first, so none of them can mark this pipe
  // as not talking.
  if (manager) manager->CancelAll();
  // Silence noted on the old link says nothing about this one, so each kind starts out as talking.
  talking_mask_ = 0;
  pipe_state_ = EPS_connected;
  // Clients see the pipe connected once the service's status has come on it
  // (OnServiceStatus): a service slow to speak is not yet one that serves.
  if (const auto model = GetModel()) model->SetPipeAwaitingStatus();

  const std::string prefix = "daemon-" + Platform::GetConsoleUser() + "-" +
                             std::to_string(Core::Tools::Time() / 1000) + "-";
  auto connection = JSON::Connection::Create(std::move(transport), "Daemon", prefix);
  // The callbacks hold the link weakly; a strong pointer inside its own callbacks would keep it
  // alive for good. lock() may therefore give null, which both handlers check.
  std::weak_ptr<JSON::Connection> weak = connection;
  JSON::Connection::LaunchOptions options;
  options.deliverUnclaimedReplies = true;
  std::shared_ptr<CallbackGuard> guard;
  {
    // One lock with the guard: a Shutdown that took the guard first finds no
    // link to end, so this one ends here; one that comes later ends it.
    std::lock_guard<std::mutex> lock(state_mutex_);
    guard = callback_guard_;
    if (guard) {
      connection_ = connection;
      // Stored under the same lock as connection_, so no reader pairs the new link with an earlier
      // link's endpoints.
      pipe_endpoints_ = endpoints;
    }
  }
  if (!guard) {
    connection->Terminate();
    return false;
  }
  // Launched only after connection_ is set, because OnConnectionError and OnServiceStatus ignore a
  // link that is not the current one. Each callback holds the guard's mutex for its whole run,
  // which is what lets Shutdown wait for it.
  connection->Launch(
      [guard, weak](const std::string&, const std::string&, const Json::Value& message) {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->controller) guard->controller->OnConnectionMessage(weak.lock(), message);
      },
      [guard, weak](const std::error_code& code) {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->controller) guard->controller->OnConnectionError(weak.lock(), code.value());
      },
      GetWorkLoop(), options);
  connection->Ping(std::chrono::seconds(GetPipeTimings().keepalive_s), false);
  // Requested on every new link, since GetProxySettings sends nothing itself and only waits for
  // settings to arrive.
  if (manager) manager->RequestProxySettings(connection, -1);
  return true;
}

bool CDllController::ServiceIsTrusted() const {
  PipeEndpoints endpoints;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Copied so that the check below runs without holding state_mutex_.
    endpoints = pipe_endpoints_;
  }
  if (ServiceEndIsTrusted(endpoints)) return true;
  CV_LOGGER(0).Info("the service's end of the pipe belongs to neither root nor this user");
  return false;
}

// Advances the state after a failed attempt to open the pipe and tells the model only on the first
// failure in a row. After a lost link, the first failed retry goes from EPS_connected to
// EPS_disconnected and tells it; the second goes to EPS_still_disconnected silently; later ones
// only log.
void CDllController::OnPipeFailed() {
  const auto model = GetModel();
  const auto tell = [&model] {
    if (model) model->SetPipeConnected(false);
  };
  switch (pipe_state_.load()) {
    case EPS_not_connected:
      CV_LOGGER(0).Info("EPS_not_connected -> EPS_still_not_connected");
      pipe_state_ = EPS_still_not_connected;
      tell();
      break;
    case EPS_connected:
      CV_LOGGER(0).Info("EPS_connected -> EPS_disconnected");
      pipe_state_ = EPS_disconnected;
      tell();
      break;
    case EPS_connected_but_dont_talking:
      CV_LOGGER(0).Info("EPS_connected_but_dont_talking -> EPS_disconnected");
      pipe_state_ = EPS_disconnected;
      tell();
      break;
    case EPS_disconnected:
      CV_LOGGER(0).Info("EPS_disconnected -> EPS_still_disconnected");
      pipe_state_ = EPS_still_disconnected;
      break;
    default:
      CV_LOGGER(0).Info("default (%d)", static_cast<int>(pipe_state_.load()));
  }
}

// Keeps one bit per kind, set while that kind is silent; the service counts as talking only when
// no bit is set. If kind 1 falls silent the mask goes from 0 to 2 and the model is marked broken;
// kind 0 makes it 3 with no further change. When kind 1 recovers the mask is 1, still silent, and
// only kind 0's recovery clears the mark.
void CDllController::OnServiceTalking(ETalkingKind kind, bool talking) {
  const bool was_silent = talking_mask_ != 0;
  if (talking)
    talking_mask_ &= ~(1u << kind);
  else
    talking_mask_ |= 1u << kind;
  const bool silent = talking_mask_ != 0;
  if (silent == was_silent) return;
  const auto model = GetModel();
  if (pipe_state_ == EPS_connected && silent) {
    CV_LOGGER(0).Info("pipe connected but service don't talking");
    pipe_state_ = EPS_connected_but_dont_talking;
    if (model) model->SetBroken(true);
  } else if (pipe_state_ == EPS_connected_but_dont_talking && !silent) {
    CV_LOGGER(0).Info("pipe connected and service again talking");
    pipe_state_ = EPS_connected;
    if (model) model->SetBroken(false);
    // The device list may have changed during the silence, so it is requested anew.
    if (const auto manager = GetCommandManager()) manager->RequestLocalListDev(GetConnection());
  }
}

void CDllController::OnConnectionMessage(const JSON::Connection::Ptr& connection,
                                         const Json::Value& message) {
  // The link may already be gone by the time its message is delivered; such a message is dropped.
  if (!connection) return;
  if (const auto manager = GetCommandManager()) manager->OnMessage(connection, message);
}

void CDllController::OnConnectionError(const JSON::Connection::Ptr& connection, int error) {
  JSON::Connection::Ptr current;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A late error of an earlier link leaves the current one alone.
    if (!connection || connection != connection_) return;
    // Clearing connection_ lets the next CheckPipe open a new link. The model is not told here:
    // OnPipeFailed does that if the new attempt fails.
    current.swap(connection_);
  }
  CV_LOGGER(0).Info("Connection to service failed (%d)", error);
  current->Terminate();
}

void CDllController::OnServiceStatus(const JSON::Connection::Ptr& connection) {
  // A late status of an earlier link says nothing of this one.
  if (!connection || connection != GetConnection()) return;
  // This is the step that ends the waiting state CheckPipe set when it opened the link.
  if (const auto model = GetModel()) model->SetPipeConnected(true);
}

void CDllController::OnRequestLogin(const Json::Value& message) {
  const bool complete = login_fsm_->SetLoginInfo(Text(message, "name"), Text(message, "platform"),
                                                 Text(message, "hid"), Text(message, "csr"));
  // Without complete login details no login is announced, and the model and the stored reason stay
  // unchanged.
  if (!complete) return;
  if (const auto model = GetModel()) model->SetLoginRequired();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Stored before the event is posted, so a client reacting to the event already finds the
    // reason.
    login_reason_ = Text(message, "server_error");
  }
  PostEvent(std::make_shared<CDllEventLogin>());
}

void CDllController::OnRequiredSoftwareUpgrade() {
  if (const auto model = GetModel()) model->SetUpgradeRequired();
}

// Merges account details, where an empty text means "not given". A different e-mail drops the old
// nick unless a new one comes along. With only a server version given, the e-mail stays; with
// neither, the call changes nothing and posts no event, even if a nick was passed.
void CDllController::SetMiscInfo(const std::string& email, const std::string& server_version,
                                 const std::string& nick) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!email.empty()) {
      if (email != account_email_) nick_.clear();
      account_email_ = email;
      if (!server_version.empty()) server_version_ = server_version;
    } else {
      if (server_version.empty()) return;
      server_version_ = server_version;
    }
    if (!nick.empty()) nick_ = nick;
  }
  if (!email.empty())
    if (const auto model = GetModel()) model->SetAccountEmail(email);
  PostEvent(std::make_shared<CDllEventMiscInfo>());
}

// One lock covers all three texts, so they come from the same update. "nick" is left out when
// empty, while the other two are written even then.
void CDllController::WriteMiscInfo(Json::Value& out) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  out["email"] = account_email_;
  out["server_version"] = server_version_;
  if (!nick_.empty()) out["nick"] = nick_;
}

std::string CDllController::GetLoginReason() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return login_reason_;
}

std::string CDllController::GetAccountEmail() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return account_email_;
}

void CDllController::OnProxySettings(const Json::Value& json) {
  auto settings = ProxySettings::FromJson(json);
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  proxy_settings_ = std::move(settings);
  // Nothing here sets this back, so once settings have arrived, later GetProxySettings calls
  // return at once with the latest ones.
  proxy_arrived_ = true;
  proxy_arrived_cv_.notify_all();
}

// Fails only without a link or a manager. If the wait runs out it still returns true, with the
// settings held at that moment, which before the first arrival are those made in the constructor.
bool CDllController::GetProxySettings(Json::Value& out, int wait_ms) {
  if (!GetConnection() || !GetCommandManager()) return false;
  const auto loop = GetWorkLoop();
  // On the work loop the answer could only arrive after the wait.
  const int ms = loop && loop->OnThread() ? 0 : (wait_ms < 1 ? 10000 : wait_ms);
  std::unique_lock<std::mutex> lock(proxy_mutex_);
  proxy_arrived_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return proxy_arrived_; });
  out = ProxySettings::ToJson(*proxy_settings_);
  return true;
}

void CDllController::OnStatusChanged() { PostEvent(std::make_shared<CDllEventStatus>()); }

void CDllController::OnComputerChanged(const std::string& id) {
  PostEvent(std::make_shared<CDllEventComputer>(id));
}

void CDllController::OnConnectionStatus(const Json::Value& record) {
  PostEvent(std::make_shared<CDllEventConnectionStatus>(record));
}

void CDllController::OnBanner(const Json::Value& x_banners) {
  const auto model = GetModel();
  if (!model) return;
  // SetBanners returns only what changed, so a repeated identical set gives an empty diff and no
  // event. "partial" marks the payload as such a difference.
  const Json::Value diff = model->SetBanners(x_banners);
  if (diff.empty()) return;
  Json::Value payload(Json::objectValue);
  payload["partial"] = true;
  payload["banners"] = diff;
  PostEvent(std::make_shared<CDllEventBanner>(payload));
}

// Both chat events share one class and differ in their name; the service's message is passed on
// whole.
void CDllController::OnChatMessage(const Json::Value& message) {
  PostEvent(std::make_shared<IDllChatEvent>("chat_message", message));
}

void CDllController::OnChatStatus(const Json::Value& message) {
  PostEvent(std::make_shared<IDllChatEvent>("chat_status", message));
}

void CDllController::OnMulticonnBwlist() { PostEvent(std::make_shared<CDllEventMulticonnBwlist>()); }

void CDllController::OnTeamInfo() { PostEvent(std::make_shared<CDllEventTeamInfo>()); }

bool CDllController::PostEvent(IDllEvent::Ptr event) { return events_->Post(std::move(event)); }

void CDllController::SetEventCallback(CEventQueue::Callback callback) {
  events_->SetCallback(callback);
}

void CDllController::EnableEvents(bool on) { events_->Enable(on); }

bool CDllController::GetEventsEnabled() const { return events_->Enabled(); }

// Without a model it returns before popping, so the event stays queued. The text is built now, not
// when the event was posted, and EventToJson is handed the controller for that.
bool CDllController::PopEvent(Json::Value& out) {
  if (!GetModel()) return false;
  const IDllEvent::Ptr event = events_->Pop();
  if (!event) return false;
  out = EventToJson(*event, *this);
  return true;
}

std::string CDllController::GetEvents(int max) {
  const size_t queued = events_->Size();
  if (queued == 0) return {};
  // The limit is fixed at the start, so events posted during the loop wait for the next call. With
  // 5 queued, a max of -1 takes 5, 2 takes 2, and 0 gives an empty array. An empty queue gives an
  // empty text without the line break.
  const size_t wanted = max < 0 ? queued : static_cast<size_t>(max);
  Json::Value array(Json::arrayValue);
  Json::Value event;
  while (array.size() < wanted && PopEvent(event)) array.append(event);
  return JSON::ValueToString(array) + "\n";
}

// As in the other list getters, a missing model gives 0 and leaves out untouched.
int CDllController::GetComputerList(const std::string& filter, std::string& out) {
  const auto model = GetModel();
  return model ? model->GetComputerList(filter, &out) : 0;
}

int CDllController::GetInviteList(const std::string& filter, std::string& out) {
  const auto model = GetModel();
  return model ? model->GetInviteList(filter, &out) : 0;
}

// Here and in the other info getters, true says only that a model was there to ask; it does not
// say that the id was found.
bool CDllController::GetInviteInfo(const std::string& invite, std::string& out) {
  const auto model = GetModel();
  if (!model) return false;
  out = model->GetInviteInfo(invite);
  return true;
}

bool CDllController::GetLocalComputerInfo(std::string& out) {
  const auto model = GetModel();
  if (!model) return false;
  out = model->GetLocalComputerInfo();
  return true;
}

bool CDllController::GetComputerInfo(const std::string& comp, std::string& out) {
  const auto model = GetModel();
  if (!model) return false;
  out = model->GetComputerInfo(comp);
  return true;
}

int CDllController::GetLocalDeviceList(std::string& out) {
  const auto model = GetModel();
  return model ? model->GetLocalDeviceList(&out) : 0;
}

int CDllController::GetDeviceList(const std::string& comp, std::string& out) {
  const auto model = GetModel();
  return model ? model->GetDeviceList(comp, &out) : 0;
}

bool CDllController::GetLocalDeviceInfo(const std::string& dev, std::string& out) {
  const auto model = GetModel();
  if (!model) return false;
  out = model->GetLocalDeviceInfo(dev);
  return true;
}

bool CDllController::GetDeviceInfo(const std::string& comp, const std::string& dev,
                                   std::string& out) {
  const auto model = GetModel();
  if (!model) return false;
  out = model->GetDeviceInfo(comp, dev);
  return true;
}

}  // namespace corvane::control
