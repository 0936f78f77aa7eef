// The page state machine: which page the window shows, from the link to the
// service, the server link, the login requests and the upgrade demand.
#include <cstdlib>

#include "control/cv_api.h"
#include "control/proxy_settings.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "gui/controller.h"
#include "gui/model.h"
#include "gui/ui_text.h"

using corvane::Core::JsonText;
using corvane::control::MemberOf;

namespace {

// Both an empty id and "0" mean that this computer has no identity yet.
bool IsIdentity(const std::string& id) { return !id.empty() && id != "0"; }

// Fetches the proxy settings the service reported; runs on the "controller"
// loop, so it holds the model only.
void FetchProxySettings(const std::shared_ptr<CModel>& model) {
  // Starts as null because each way out frees it, and free accepts null.
  char* text = nullptr;
  if (CV_GetProxySettings(&text, -1) == 0) {
    std::free(text);
    return;
  }
  Json::Value json;
  // Text that is missing, unparsable or not an object leaves the model's present settings alone.
  if (text != nullptr && corvane::Core::ParseJson(text, json) && json.isObject())
    model->SetProxySettings(corvane::control::ProxySettings::FromJson(json));
  std::free(text);
}

}  // namespace

int CController::ShownPage() const { return HasWindow() ? Window().CurrentPage() : 0; }

bool CController::HasLocalIdentity() const { return IsIdentity(model_->LocalNodeId()); }

// Right after a login the server state may still be 0. The flag keeps the offline page away then,
// and UpdatePage falls through to the splash page.
bool CController::IsServerOffline() const {
  return model_->ServerState() == 0 && !just_logged_in_.load();
}

// The first condition that holds decides, so the order is the priority: service link, upgrade,
// login, offline, devices, and splash for the rest. With both an upgrade and a login demanded, the
// upgrade page shows.
void CController::UpdatePage() {
  Delegate& window = Window();
  if (pipe_state_.load() != kPipeConnected) {
    window.SelectPage(kPageNoService);
    return;
  }
  if (upgrade_required_.load()) {
    window.SelectPage(kPageUpgrade);
    return;
  }
  if (login_required_.load()) {
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(login_reason_mutex_);
      // The swap uses the reason up. If the page is worked out again while the login is still
      // required, the reason is empty and the general text shows.
      reason.swap(login_reason_);
    }
    // The page is selected before the notification, which appears on the current page.
    window.SelectPage(kPageLogin);
    if (reason == "no_node")
      window.ShowPageNotification(1, UiTextUtf8(IDS_LOGIN_REASON_NO_NODE));
    else if (reason == "deleted")
      window.ShowPageNotification(0, UiTextUtf8(IDS_LOGIN_REASON_DELETED));
    else
      window.ShowPageNotification(0, UiTextUtf8(IDS_LOGIN_REASON_OTHER));
    return;
  }
  if (IsServerOffline()) {
    window.SelectPage(kPageOffline);
    return;
  }
  if (HasLocalIdentity() && model_->ServerState() == 1) {
    // The exchange below clears the flag even when other computers exist and no hint is shown.
    // From then on a server state of 0 counts as offline again.
    window.SelectPage(kPageDevices);
    // The hint follows a login only once.
    if (just_logged_in_.exchange(false) && !model_->HasOtherNodes())
      window.ShowPageNotification(0, UiTextUtf8(IDS_INSTALL_CORVANE));
    return;
  }
  // Reached, for example, with the server connected but no local identity yet, or just after a
  // login while the state is still 0.
  window.SelectPage(kPageSplash);
  window.SetPageMode(kPageSplash, kModeWait);
}

// The service link is handled before the server link, because UpdatePage shows the no-service page
// for as long as pipe_state_ is not connected.
void CController::OnStatusChanged(const Json::Value& status) {
  model_->SetUsbDriverOk(JsonText(MemberOf(status, "usb_driver")) == "OK");
  model_->SetSerialDriverOk(JsonText(MemberOf(status, "serial_driver")) == "OK");

  const std::string pipe = JsonText(MemberOf(status, "pipe"));
  const std::string problem =
      pipe == "no_secure_link" ? JsonText(MemberOf(status, "pipe_error")) : std::string();
  // The window hears of a cause only when it changes. Any word other than "no_secure_link" makes
  // the cause empty, which brings back the page's usual text.
  if (problem != service_problem_) {
    service_problem_ = problem;
    Window().ShowServiceProblem(problem);
  }
  // An unknown word, and "no_secure_link" too, counts as disconnected.
  OnPipeChanged(pipe == "connected" ? kPipeConnected
                : pipe == "busy"    ? kPipeBusy
                : pipe == "broken"  ? kPipeBroken
                                    : kPipeDisconnected);

  const std::string server = JsonText(MemberOf(status, "server"));
  if (server == "disconnected") {
    model_->ClearShareSettingsKey();
    if (model_->ServerState() != 0) OnServerChanged(false);
  } else if (server == "connected") {
    if (model_->ServerState() != 1) OnServerChanged(true);
  } else if (server == "server_upgrade_required") {
    OnServerUpgradeRequired();
  }
}

void CController::OnPipeChanged(int state) {
  const int stored = pipe_state_.load();
  if (state == stored) return;
  // Settings are fetched only on the step from disconnected to connected, not on a return from
  // busy or broken.
  if (state == kPipeConnected && stored == kPipeDisconnected) {
    if (const auto loop = CurrentLoop()) {
      // The lambda's own shared pointer keeps the model alive until the loop has run it, whatever
      // happens to the controller.
      std::shared_ptr<CModel> model = model_;
      loop->Perform([model] { FetchProxySettings(model); });
    }
  }
  if (ShownPage() == kPageSplash) {
    // The splash page waits for what comes next; only a connected link makes
    // it look again. The state is stored first, so that look does not fall
    // back to the no-service page.
    if (state == kPipeConnected) {
      pipe_state_.store(state);
      UpdatePage();
    }
    return;
  }
  pipe_state_.store(state);
  if (state == kPipeConnected) {
    UpdatePage();
  } else if (state == kPipeDisconnected) {
    // Only a disconnected link empties the model. Busy and broken show the same page but keep the
    // data.
    model_->Reset();
    Window().SelectPage(kPageNoService);
  } else {
    Window().SelectPage(kPageNoService);
  }
}

void CController::OnServerChanged(bool connected) {
  // On the proxy page the change is put off, not lost: the model's state stays as it was, so the
  // next status with the same word calls this again.
  if (ShownPage() == kPageProxy) return;
  if (connected) {
    model_->SetServerState(1);
    if (HasLocalIdentity())
      UpdatePage();
    else
      Window().SelectPage(kPageSplash);
    return;
  }
  model_->Reset();
  // Set after the reset, so that the state is 0 whatever the reset leaves.
  model_->SetServerState(0);
  if (ShownPage() == kPageDevices) Window().SelectPage(kPageOffline);
}

void CController::OnServerUpgradeRequired() {
  // Stored first, since UpdatePage reads it. A user on the proxy page stays there, and the flag
  // takes effect at the next UpdatePage.
  upgrade_required_.store(true);
  const int page = ShownPage();
  if (page == kPageSplash)
    UpdatePage();
  else if (page != kPageUpgrade && page != kPageProxy)
    Window().SelectPage(kPageUpgrade);
}

void CController::OnLoginRequired(const Json::Value& event) {
  login_required_.store(true);
  just_logged_in_.store(false);
  {
    std::lock_guard<std::mutex> lock(login_reason_mutex_);
    login_reason_ = JsonText(MemberOf(event, "server_error"));
  }
  if (!HasWindow()) {
    UpdatePage();
    return;
  }
  const int page = ShownPage();
  // These two pages go straight to login with the general text. From any other page UpdatePage
  // decides, so a missing service link or an upgrade demand still comes first.
  if (page == kPageOffline || page == kPageDevices) {
    Window().SelectPage(kPageLogin);
    Window().ShowPageNotification(0, UiTextUtf8(IDS_LOGIN_REASON_OTHER));
  } else {
    UpdatePage();
  }
}
