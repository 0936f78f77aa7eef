/*
 * Connects the client control library to the model and the window. Start installs the delegate,
 * the event target and a worker loop before it starts the library, which then calls
 * OnDllEventCallback. That callback parses the queued text as an array and passes each element to
 * ProcessDllEvents, which logs it with passwords masked and picks a handler by event name. Most
 * handlers shown here write what they read into the model. Stop undoes the attachment in the
 * reverse direction, window first, and the destructor also ends the loop.
 */
#include "gui/controller.h"

#include <cstdlib>
#include <utility>

#include "control/cv_api.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "gui/model.h"
#include "net/json_passwords.h"

using corvane::Core::JsonText;
using corvane::control::MemberOf;

namespace {

// The controller whose Start ran last: the one the library's events reach.
std::mutex target_mutex;
// Held weakly, so being the target does not keep a controller alive; once it is destroyed, lock()
// gives null and events are dropped.
std::weak_ptr<CController> target;

std::shared_ptr<CController> EventTarget() {
  std::lock_guard<std::mutex> lock(target_mutex);
  return target.lock();
}

// A missing counter or one sent as text, such as "12.5", counts as 0.0 instead of making asDouble
// throw.
double JsonDouble(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

// Takes ownership of a text the library handed out.
struct LibraryText {
  char* text = nullptr;
  // The text is released on every return path; free accepts null, so a call that handed nothing
  // out needs no special case.
  ~LibraryText() { std::free(text); }
};

}  // namespace

// Made through make_shared because Start calls weak_from_this, which gives an empty pointer for an
// object no shared_ptr owns.
std::shared_ptr<CController> CController::Instance() {
  static const std::shared_ptr<CController> instance =
      std::make_shared<CController>(CModel::Instance());
  return instance;
}

// The table maps a command's name to the handler of its result; both login commands share one. The
// delegate starts as the no-op object, never null, so Window() can be dereferenced before Start.
CController::CController(std::shared_ptr<CModel> model)
    : handlers_{
          {"SetComputerName", &CController::OnCommandResult_ChangeCompName},
          {"SetDeviceDescription", &CController::OnCommandResult_ChangeDeviceDescription},
          {"LockDevice", &CController::OnCommandResult_SetAccessDevice},
          {"SetDisconnectTimeout", &CController::OnCommandResult_SetDisconnectTimeout},
          {"ConnectDevice", &CController::OnCommandResult_ConnectDevice},
          {"DisconnectDevice", &CController::OnCommandResult_DisconnectDevice},
          {"ChangeConnectionParameters",
           &CController::OnCommandResult_ChangeConnectionParameters},
          {"ForgetConnection", &CController::OnCommandResult_ForgetConnection},
          {"AddInvite", &CController::OnCommandResult_AddInvite},
          {"AcceptInvite", &CController::OnCommandResult_AcceptInvite},
          {"DelInvite", &CController::OnCommandResult_DeleteInvite},
          {"LogoutComputer", &CController::OnCommandResult_DeleteNode},
          {"SetComportName", &CController::OnCommandResult_SetComportName},
          {"SetProxySettings", &CController::OnCommandResult_SetProxySettings},
          {"LoginComputer", &CController::OnCommandResult_LoginNode},
          {"LoginComputerByToken", &CController::OnCommandResult_LoginNode},
      },
      delegate_(&NoopControllerDelegate::Instance()),
      model_(std::move(model)) {}

CController::~CController() {
  // Stop only empties the loop's queue. The worker thread is ended below, once the library no
  // longer runs.
  Stop();
  if (const auto loop = SwapLoop(nullptr)) {
    auto log = CV_LOGGER(0);
    log.Debug("Terminating WorkLoop...");
    // The loop has already been taken out of work_loop_, so loop_mutex_ is not held while
    // Terminate joins the worker; an operation calling CurrentLoop can still finish.
    loop->Terminate(true);
    log.Debug("WorkLoop terminated.");
  }
}

// Returns a shared copy, so the caller's loop object stays alive even if another thread swaps the
// member meanwhile.
corvane::Core::WorkLoop::Ptr CController::CurrentLoop() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  return work_loop_;
}

corvane::Core::WorkLoop::Ptr CController::SwapLoop(corvane::Core::WorkLoop::Ptr loop) {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  // After the swap the parameter holds the previous loop, which may be null; the caller has to
  // terminate it.
  std::swap(work_loop_, loop);
  return loop;
}

void CController::Start(Delegate* delegate) {
  auto log = CV_LOGGER(0);
  delegate_.store(delegate != nullptr ? delegate : &NoopControllerDelegate::Instance());
  {
    std::lock_guard<std::mutex> lock(target_mutex);
    target = weak_from_this();
  }
  // The loop before the library: the first status event may already bring
  // the link up, and its proxy fetch must find the loop.
  log.Debug("Launching WorkLoop...");
  auto loop = corvane::Core::WorkLoop::Create("controller");
  loop->Launch(1);
  // On a repeated Start the new loop is installed before the old one is terminated, so CurrentLoop
  // gives one or the other and not null in between.
  if (const auto old = SwapLoop(loop)) old->Terminate(true);
  log.Debug("WorkLoop launched.");

  {
    // A new library counts its command ids from the start again.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    newest_id_ = 0;
  }
  CV_InitLibrary();
  const int enabled = CV_EnableEvents(1);
  const int callback = CV_SetEventCallback(&CController::OnDllEventCallback);
  // Both calls report success as non-zero. A failure is only logged, and the first page is still
  // chosen.
  if (enabled != 0 && callback != 0)
    log.Debug("corvane library initialized");
  else
    log.Debug("corvane library initialization failed: %d-%d", callback, enabled);
  UpdatePage();
}

void CController::Stop() {
  // The window first: from here on nothing reaches it, whatever the library
  // still delivers while it stops.
  delegate_.store(&NoopControllerDelegate::Instance());
  {
    std::lock_guard<std::mutex> lock(target_mutex);
    const auto current = target.lock();
    // When called from the destructor the weak target has already expired, hence the test for
    // null. A different live controller that started later stays the target.
    if (!current || current.get() == this) target.reset();
  }
  CV_DeinitLibrary();
  // The link went with the library: a later Start sees it come up again and
  // fetches what the service holds anew.
  pipe_state_.store(kPipeDisconnected);
  // Drops what is queued but leaves the worker running; the next Start or the destructor
  // terminates this loop.
  if (const auto loop = CurrentLoop()) loop->CancelAll();
}

// The callback carries no data itself: it fetches the queued events as one JSON text and handles
// them in array order. Text that does not parse, or is not an array, is dropped whole.
void CController::OnDllEventCallback() {
  auto log = CV_LOGGER(0);
  LibraryText text;
  if (CV_GetEvents(-1, &text.text) == 0) {
    log.Debug("no events available");
    return;
  }
  const std::string raw = text.text != nullptr ? text.text : "";
  Json::Value events;
  if (!corvane::Core::ParseJson(raw, events)) {
    // Its size only: a text that does not parse cannot be masked.
    log.Debug("Error parsing json event form dll: %zu bytes", raw.size());
    return;
  }
  if (!events.isArray()) {
    log.Debug("events dropped: not an array");
    return;
  }
  // Taken once for the whole batch: the shared pointer keeps the controller alive until the last
  // event is handled, and all of them reach the same one even if another Start runs meanwhile.
  const auto controller = EventTarget();
  if (!controller) return;
  for (const Json::Value& event : events) controller->ProcessDllEvents(event);
}

// Logging comes before the shape check, so a malformed event still leaves a trace. An event with
// an unknown name is logged and otherwise ignored.
void CController::ProcessDllEvents(const Json::Value& event) {
  LogEvent(event);
  if (!event.isObject()) return;
  const std::string name = JsonText(MemberOf(event, "event"));
  if (name == "login_required") {
    CV_LOGGER(0).Debug("This computer is not logged to the system. Log in, please.");
    OnLoginRequired(event);
  } else if (name == "status_changed") {
    OnStatusChanged(MemberOf(event, "status"));
  } else if (name == "computer_changed") {
    OnComputerChanged(MemberOf(event, "comp_info"));
  } else if (name == "command_result") {
    OnDllEventCommandResult(event);
  } else if (name == "misc_info") {
    OnMiscInfo(event);
  } else if (name == "connection_status") {
    OnConnectionStatus(event);
  } else if (name == "banner") {
    OnBanner(event);
  } else if (name == "team_info") {
    OnTeamInfo(event);
  }
}

void CController::LogEvent(const Json::Value& event) {
  corvane::Core::Logging::Logger log("JSON", 0);
  if (!event.isObject()) {
    // Masked too: a secret must not reach the log whatever the shape.
    Json::Value copy = event;
    corvane::JSON::MaskPasswords(copy);
    log.Info("event: %s", copy.toStyledString().c_str());
    return;
  }
  const std::string name = JsonText(MemberOf(event, "event"));
  // Sent every few seconds per connection: it would drown the log.
  if (name == "connection_status") return;
  // Masking changes the value in place, so it works on a copy; the handlers still need the
  // original event.
  Json::Value copy = event;
  corvane::JSON::MaskPasswords(copy);
  if (copy.isMember("parameters")) {
    log.Info("event: %s: %s {%d}: %s: %s", name.c_str(),
             JsonText(MemberOf(MemberOf(copy, "parameters"), "command")).c_str(),
             static_cast<int>(corvane::Core::JsonInt(MemberOf(copy, "id_cmd"), 0, INT32_MIN,
                                                     INT32_MAX)),
             JsonText(MemberOf(copy, "status")).c_str(), copy.toStyledString().c_str());
  } else if (!copy.empty()) {
    log.Info("event: %s %s", name.c_str(), copy.toStyledString().c_str());
  } else {
    log.Info("event: %s", name.c_str());
  }
}

// Records with an empty id or "0" are ignored. For example, status "deleted" with id "17" removes
// that node, unless the record is marked local, when it is updated instead.
void CController::OnComputerChanged(const Json::Value& comp_info) {
  if (!comp_info.isObject()) {
    CV_LOGGER(0).Debug("computer_changed without a comp_info object: dropped");
    return;
  }
  const bool local = corvane::control::IsTrue(MemberOf(comp_info, "local"));
  const std::string id = JsonText(MemberOf(comp_info, "id_comp"));
  const std::string status = JsonText(MemberOf(comp_info, "status"));
  if (id.empty() || id == "0") return;
  // The own computer's record stays even when the service calls it deleted:
  // the login request that follows decides what the window shows.
  if (local || status != "deleted")
    model_->UpdateNode(comp_info);
  else
    model_->RemoveNode(id);
}

// An empty email, version or nick leaves the model's earlier value in place, and only a nick
// triggers the title notification. The account details, by contrast, are either replaced or
// cleared at each event.
void CController::OnMiscInfo(const Json::Value& event) {
  const std::string email = JsonText(MemberOf(event, "email"));
  const std::string server_version = JsonText(MemberOf(event, "server_version"));
  const std::string nick = JsonText(MemberOf(event, "nick"));
  if (!email.empty()) model_->SetEmail(email);
  if (!server_version.empty()) model_->SetServerVersion(server_version);
  if (!nick.empty()) {
    model_->SetNick(nick);
    model_->NotifyTitleChanged();
  }
  // The library stores the account's record before it queues this event.
  LibraryText text;
  Json::Value account;
  // The order of the tests matters: the text is checked for null before it is parsed, and the
  // parse must succeed before the value's type means anything. If one fails, the details are
  // cleared so none from an earlier account remain.
  if (CV_GetAccountInfo(&text.text) != 0 && text.text != nullptr &&
      corvane::Core::ParseJson(text.text, account) && account.isObject()) {
    model_->SetAccountDetails(JsonText(MemberOf(account, "username")),
                              corvane::control::IsTrue(MemberOf(account, "subacc")));
  } else {
    model_->ClearAccountDetails();
  }
}

void CController::OnConnectionStatus(const Json::Value& event) {
  const Json::Value& stats = MemberOf(event, "stats");
  model_->UpdateConnectionStatus(
      JsonText(MemberOf(event, "id_comp")), JsonText(MemberOf(event, "id_device")),
      JsonText(MemberOf(event, "id_connection")), JsonText(MemberOf(event, "status")),
      JsonText(MemberOf(event, "service_auto_connect")), JsonDouble(MemberOf(stats, "kbytes_in")),
      JsonDouble(MemberOf(stats, "kbytes_out")));
}

// An event without the member leaves the banners as they are; if it is present, its value is
// handed over whatever its type. OnTeamInfo follows the same rule.
void CController::OnBanner(const Json::Value& event) {
  if (corvane::control::HasMemberOf(event, "x_banners"))
    model_->SetBanners(MemberOf(event, "x_banners"));
}

void CController::OnTeamInfo(const Json::Value& event) {
  if (corvane::control::HasMemberOf(event, "team")) model_->SetTeamInfo(MemberOf(event, "team"));
}
