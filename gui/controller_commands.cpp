// The user's actions as library commands. Each runs on the GUI thread; its
// answer comes later as a "command_result" event (controller_results.cpp).
#include "control/cv_api.h"
#include "gui/controller.h"
#include "gui/input_checks.h"
#include "gui/model.h"
#include "gui/ui_text.h"
#include "net/json_text.h"

namespace {

// The library's own time-out for each command.
constexpr int kDefaultTimeout = -1;

}  // namespace

void CController::RememberCommand(int command_id, const std::string& node_id,
                                  const std::string& device_id) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_[command_id] = {node_id, device_id};
}

bool CController::TakeCommand(int command_id, std::string& node_id, std::string& device_id) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  const auto found = pending_.find(command_id);
  if (found == pending_.end()) return false;
  node_id = std::move(found->second.first);
  device_id = std::move(found->second.second);
  pending_.erase(found);
  return true;
}

void CController::ShowRefusal() {
  Window().ShowPageNotification(1, UiTextUtf8(IDS_ERROR_OPERATION_ERROR));
}

bool CController::Accepted(int command_id, const std::string& node_id,
                           const std::string& device_id, bool mark_busy, bool notify_refusal) {
  if (command_id == 0) {
    if (notify_refusal) ShowRefusal();
    return false;
  }
  RememberCommand(command_id, node_id, device_id);
  if (mark_busy) model_->MarkDeviceBusy(node_id, device_id);
  return true;
}

void CController::LoginComputer(const std::string& email, const std::string& password) {
  Window().SetPageMode(kPageLogin, kModeBusy);
  if (CV_LoginComputerAsync(email.c_str(), password.c_str(), kDefaultTimeout) == 0) {
    Window().SetPageMode(kPageLogin, kModeNone);
    ShowRefusal();
  }
}

void CController::LoginComputerByToken(const std::string& token) {
  Window().SetPageMode(kPageLogin, kModeBusy);
  if (CV_LoginComputerByTokenAsync(token.c_str(), kDefaultTimeout) == 0) {
    Window().SetPageMode(kPageLogin, kModeNone);
    Window().SetPageMode(kPageToken, kModeNone);
    ShowRefusal();
  }
}

void CController::SetProxySettings(const corvane::control::ProxySettings::Ptr& settings) {
  const std::string text =
      settings ? corvane::JSON::ValueToString(corvane::control::ProxySettings::ToJson(*settings))
               : std::string();
  if (CV_SetProxySettingsAsync(text.c_str(), kDefaultTimeout) == 0) ShowRefusal();
}

void CController::DisconnectAll() {
  // With the server link up the service ends the connections itself.
  if (model_->ServerState() != 1) CV_DisconnectAllAsync();
}

void CController::LogoutComputer(const std::string& node_id) {
  Accepted(CV_LogoutComputerAsync(node_id.c_str(), kDefaultTimeout), node_id, "", false);
}

void CController::SetComputerName(const std::string& node_id, const std::string& name) {
  Accepted(CV_SetComputerNameAsync(node_id.c_str(), name.c_str(), kDefaultTimeout), node_id, "",
           false);
}

void CController::ConnectRemoteDev(const std::string& node_id, const std::string& device_id,
                                   const std::string& compression, bool reconnect,
                                   bool keep_device) {
  Json::Value parameters(Json::objectValue);
  parameters["compress"] = compression;
  parameters["reconnect"] = reconnect ? "true" : "false";
  parameters["keepdev"] = keep_device;
  const std::string text = corvane::JSON::ValueToString(parameters);
  Accepted(CV_ConnectDeviceAsync(node_id.c_str(), device_id.c_str(), text.c_str(),
                                 kDefaultTimeout),
           node_id, device_id, true);
}

void CController::DisconnectDevice(const std::string& node_id, const std::string& device_id) {
  Accepted(CV_DisconnectDeviceAsync(node_id.c_str(), device_id.c_str(), kDefaultTimeout), node_id,
           device_id, true);
}

void CController::ChangeConnectionParameters(const std::string& node_id,
                                             const std::string& device_id,
                                             const Json::Value& parameters) {
  const std::string text = corvane::JSON::ValueToString(parameters);
  Accepted(CV_ChangeConnectionParametersAsync(node_id.c_str(), device_id.c_str(), text.c_str(),
                                              kDefaultTimeout),
           node_id, device_id, false);
}

void CController::ForgetConnection(const std::string& node_id, const std::string& device_id) {
  Accepted(CV_ForgetConnectionAsync(node_id.c_str(), device_id.c_str(), kDefaultTimeout), node_id,
           device_id, true);
}

void CController::AddInvite(const std::string& node_id, const std::string& device_id,
                            const std::string& email) {
  if (email.empty()) return;
  if (!IsValidEmail(email)) {
    Window().ShowPageNotification(1, UiTextUtf8(IDS_ERROR_INVALID_EMAIL));
    return;
  }
  if (const auto device = model_->FindDevice(node_id, device_id)) {
    bool duplicate = false;
    bool accepted = false;
    {
      auto lock = model_->LockNodes();
      for (const auto& [id, invite] : device->invites) {
        if (invite.first != email) continue;
        duplicate = true;
        accepted = invite.second == "accepted";
        break;
      }
    }
    if (duplicate) {
      const std::string text = FillPlaceholder(
          UiTextUtf8(accepted ? IDS_ERROR_INVITE_DUPLICATE_ACCEPTED : IDS_ERROR_INVITE_DUPLICATE_SENT),
          "{email}", model_->GetDisplayName(email));
      Window().ShowDialogNotification(7, UiTextUtf8(IDS_ERROR_INVITE_TITLE), "", text);
      return;
    }
  }
  Accepted(CV_MakeInviteAsync(node_id.c_str(), device_id.c_str(), email.c_str(), kDefaultTimeout),
           node_id, device_id, true);
}

void CController::AcceptInvite(const std::string& node_id, const std::string& device_id,
                               const std::string& invite_id) {
  Accepted(CV_AcceptInviteAsync(invite_id.c_str(), kDefaultTimeout), node_id, device_id, true);
}

void CController::DelInvite(const std::string& node_id, const std::string& device_id,
                            const std::string& invite_id) {
  Accepted(CV_DelInviteAsync(invite_id.c_str(), kDefaultTimeout), node_id, device_id, true);
}

void CController::LockDevice(const std::string& device_id, bool lock) {
  // Remembered under the own id, which the result's row is found by.
  Accepted(CV_LockDeviceAsync("local", device_id.c_str(), lock ? 1 : 0, kDefaultTimeout),
           model_->LocalNodeId(), device_id, true);
}

void CController::SetDisconnectTimeout(const std::string& device_id, int timeout) {
  Accepted(CV_SetDisconnectTimeoutAsync("local", device_id.c_str(), timeout, kDefaultTimeout),
           model_->LocalNodeId(), device_id, true);
}

void CController::SetDeviceDescription(const std::string& device_id,
                                       const std::string& description) {
  Accepted(CV_SetDeviceDescriptionAsync("local", device_id.c_str(), description.c_str(),
                                        kDefaultTimeout),
           model_->LocalNodeId(), device_id, false);
}

void CController::SetComportName(const std::string& node_id, const std::string& device_id,
                                 const std::string& name) {
  Accepted(CV_SetComportNameAsync(node_id.c_str(), device_id.c_str(), name.c_str(),
                                  kDefaultTimeout),
           node_id, device_id, false);
}
