// The user's actions as library commands. Each runs on the GUI thread; its
// answer comes later as a "command_result" event (controller_results.cpp).
#include <functional>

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

// Takes pending_mutex_ itself and leaves the work to RememberLocked. Code that already holds the
// mutex must call RememberLocked directly, because a std::mutex cannot be locked twice by the same
// thread.
void CController::RememberCommand(int command_id, const std::string& node_id,
                                  const std::string& device_id) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  RememberLocked(command_id, node_id, device_id);
}

// The caller must hold pending_mutex_. The entry and newest_id_ change under one lock, so
// TakeCommand cannot see one without the other.
void CController::RememberLocked(int command_id, const std::string& node_id,
                                 const std::string& device_id) {
  pending_[command_id] = {node_id, device_id};
  // The library hands out ids in rising order, wrapping to 1 after INT_MAX.
  newest_id_ = command_id;
}

// Hands out the remembered ids once: the entry is erased, so a second result for the same command
// gives false and its handler stops. When the answer is false, both output strings stay as they
// were.
bool CController::TakeCommand(int command_id, std::string& node_id, std::string& device_id) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  const auto found = pending_.find(command_id);
  if (found != pending_.end()) {
    node_id = std::move(found->second.first);
    device_id = std::move(found->second.second);
    pending_.erase(found);
    return true;
  }
  // The library may answer before the call that started the command has
  // returned its id. Only the command being sent can be that early: every
  // earlier one was remembered or answered, under ids up to the newest.
  if (!sending_ || sending_->answered_id != 0 || command_id <= newest_id_) return false;
  // Tells Send that this command needs no entry any more. With newest_id_ at 7, a result for 8
  // that comes while the call is still running is accepted here; when the call then returns 8,
  // Send finds 8 in answered_id and remembers nothing. Without the mark, the entry for 8 would
  // stay in pending_ with no result left to take it.
  sending_->answered_id = command_id;
  // RememberLocked is skipped for a command answered this early, so the newest id has to move
  // forward here.
  newest_id_ = command_id;
  node_id = sending_->node_id;
  device_id = sending_->device_id;
  return true;
}

void CController::ShowRefusal() {
  Window().ShowPageNotification(1, UiTextUtf8(IDS_ERROR_OPERATION_ERROR));
}

// Starts one library command and ties its id to a computer and device, so that the result handler
// can find the row through TakeCommand. Returns true when the library took the command, false when
// it gave id 0; the refusal has then already been shown.
bool CController::Send(const std::string& node_id, const std::string& device_id, bool mark_busy,
                       const std::function<int()>& call) {
  // Busy before the call: its result may end the operation before the call
  // returns.
  const bool marked = mark_busy && model_->MarkDeviceBusy(node_id, device_id);
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // An answered_id of 0 means no result has come yet. There is a single slot, so one command
    // must be fully sent before the next begins.
    sending_ = SendingCommand{node_id, device_id, 0};
  }
  // The mutex is free during the call. A result arriving on the library's thread needs it in
  // TakeCommand and would otherwise have to wait until the call was over.
  const int command_id = call();
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const bool answered = sending_ && sending_->answered_id == command_id;
    if (command_id != 0 && !answered) RememberLocked(command_id, node_id, device_id);
    // The slot closes under the same lock that stores the entry. Between two separate locks a
    // result could find neither the slot nor the entry and be dropped.
    sending_.reset();
  }
  // After a successful start the busy mark stays, and the result handler ends it through Finish.
  // On a refusal no result will come, so the mark is taken back below, but only if this call set
  // it.
  if (command_id != 0) return true;
  // A refused command has no operation to end: only the busy mark goes.
  if (marked) model_->FinishDeviceOperation(node_id, device_id, 0, false);
  ShowRefusal();
  return false;
}

void CController::LoginComputer(const std::string& email, const std::string& password) {
  // Busy is set before the call because the result handler sets the mode back to none from another
  // thread. Set afterwards, it could overwrite that and leave the page busy after the login has
  // ended.
  Window().SetPageMode(kPageLogin, kModeBusy);
  if (CV_LoginComputerAsync(email.c_str(), password.c_str(), kDefaultTimeout) == 0) {
    Window().SetPageMode(kPageLogin, kModeNone);
    ShowRefusal();
  }
}

// Like the login by password, this goes past Send: a login belongs to no device row, and its
// result handler does not look at the command id.
void CController::LoginComputerByToken(const std::string& token) {
  Window().SetPageMode(kPageLogin, kModeBusy);
  if (CV_LoginComputerByTokenAsync(token.c_str(), kDefaultTimeout) == 0) {
    Window().SetPageMode(kPageLogin, kModeNone);
    Window().SetPageMode(kPageToken, kModeNone);
    ShowRefusal();
  }
}

// Nothing is remembered for this command, since its result brings the settings back in its
// parameters and the handler reads them from there.
void CController::SetProxySettings(const corvane::control::ProxySettings::Ptr& settings) {
  // Null settings are sent as an empty text, so the library still gets a valid pointer.
  const std::string text =
      settings ? corvane::JSON::ValueToString(corvane::control::ProxySettings::ToJson(*settings))
               : std::string();
  if (CV_SetProxySettingsAsync(text.c_str(), kDefaultTimeout) == 0) ShowRefusal();
}

void CController::DisconnectAll() {
  // With the server link up the service ends the connections itself.
  if (model_->ServerState() != 1) CV_DisconnectAllAsync();
}

// The empty device id stands for the computer itself. No row is marked busy.
void CController::LogoutComputer(const std::string& node_id) {
  Send(node_id, "", false,
       [&] { return CV_LogoutComputerAsync(node_id.c_str(), kDefaultTimeout); });
}

void CController::SetComputerName(const std::string& node_id, const std::string& name) {
  Send(node_id, "", false,
       [&] { return CV_SetComputerNameAsync(node_id.c_str(), name.c_str(), kDefaultTimeout); });
}

void CController::ConnectRemoteDev(const std::string& node_id, const std::string& device_id,
                                   const std::string& compression, bool reconnect,
                                   bool keep_device) {
  Json::Value parameters(Json::objectValue);
  parameters["compress"] = compression;
  // The two flags differ in type: "reconnect" travels as the text "true" or "false", "keepdev" as
  // a JSON boolean. Keep each as it is when adding parameters.
  parameters["reconnect"] = reconnect ? "true" : "false";
  parameters["keepdev"] = keep_device;
  const std::string text = corvane::JSON::ValueToString(parameters);
  // The lambda refers to local variables and arguments, which works because Send runs it before
  // returning. It must not be stored for later.
  Send(node_id, device_id, true, [&] {
    return CV_ConnectDeviceAsync(node_id.c_str(), device_id.c_str(), text.c_str(), kDefaultTimeout);
  });
}

void CController::DisconnectDevice(const std::string& node_id, const std::string& device_id) {
  Send(node_id, device_id, true, [&] {
    return CV_DisconnectDeviceAsync(node_id.c_str(), device_id.c_str(), kDefaultTimeout);
  });
}

// The parameters go out as given, and the row is not marked busy; the matching result handler
// therefore ends no operation.
void CController::ChangeConnectionParameters(const std::string& node_id,
                                             const std::string& device_id,
                                             const Json::Value& parameters) {
  const std::string text = corvane::JSON::ValueToString(parameters);
  Send(node_id, device_id, false, [&] {
    return CV_ChangeConnectionParametersAsync(node_id.c_str(), device_id.c_str(), text.c_str(),
                                              kDefaultTimeout);
  });
}

void CController::ForgetConnection(const std::string& node_id, const std::string& device_id) {
  Send(node_id, device_id, true, [&] {
    return CV_ForgetConnectionAsync(node_id.c_str(), device_id.c_str(), kDefaultTimeout);
  });
}

// An empty address is ignored without a message, a malformed one gives an error on the page, and
// one already invited to this device gives a dialog. Only what passes all three is sent.
void CController::AddInvite(const std::string& node_id, const std::string& device_id,
                            const std::string& email) {
  if (email.empty()) return;
  if (!IsValidEmail(email)) {
    Window().ShowPageNotification(1, UiTextUtf8(IDS_ERROR_INVALID_EMAIL));
    return;
  }
  // A device the model does not know skips the duplicate check, and the command is still sent.
  if (const auto device = model_->FindDevice(node_id, device_id)) {
    bool duplicate = false;
    bool accepted = false;
    {
      // Result handlers change the invites on the library's thread under this same lock. Only two
      // flags leave the block, so the lock is gone before the dialog text is built.
      auto lock = model_->LockNodes();
      for (const auto& [id, invite] : device->invites) {
        // The comparison is exact, so an address that differs only in upper or lower case counts
        // as another one.
        if (invite.first != email) continue;
        duplicate = true;
        // Any state but "accepted" is reported as sent, for instance the "created" that a new
        // invite starts with.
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
  Send(node_id, device_id, true, [&] {
    return CV_MakeInviteAsync(node_id.c_str(), device_id.c_str(), email.c_str(), kDefaultTimeout);
  });
}

// The library needs only the invite id. The node and device ids are remembered so that the result
// can end the busy state of the right row.
void CController::AcceptInvite(const std::string& node_id, const std::string& device_id,
                               const std::string& invite_id) {
  Send(node_id, device_id, true,
       [&] { return CV_AcceptInviteAsync(invite_id.c_str(), kDefaultTimeout); });
}

void CController::DelInvite(const std::string& node_id, const std::string& device_id,
                            const std::string& invite_id) {
  Send(node_id, device_id, true,
       [&] { return CV_DelInviteAsync(invite_id.c_str(), kDefaultTimeout); });
}

// The library is told "local", while the command is remembered under the computer's real id. The
// answer's handler chooses lock or unlock from the result's parameters, not from what is
// remembered here.
void CController::LockDevice(const std::string& device_id, bool lock) {
  // Remembered under the own id, which the result's row is found by.
  Send(model_->LocalNodeId(), device_id, true, [&] {
    return CV_LockDeviceAsync("local", device_id.c_str(), lock ? 1 : 0, kDefaultTimeout);
  });
}

void CController::SetDisconnectTimeout(const std::string& device_id, int timeout) {
  Send(model_->LocalNodeId(), device_id, true, [&] {
    return CV_SetDisconnectTimeoutAsync("local", device_id.c_str(), timeout, kDefaultTimeout);
  });
}

// Unlike the lock and the time-out, a new description leaves the row free for other work, so no
// busy mark is set.
void CController::SetDeviceDescription(const std::string& device_id,
                                       const std::string& description) {
  Send(model_->LocalNodeId(), device_id, false, [&] {
    return CV_SetDeviceDescriptionAsync("local", device_id.c_str(), description.c_str(),
                                        kDefaultTimeout);
  });
}

void CController::SetComportName(const std::string& node_id, const std::string& device_id,
                                 const std::string& name) {
  Send(node_id, device_id, false, [&] {
    return CV_SetComportNameAsync(node_id.c_str(), device_id.c_str(), name.c_str(),
                                  kDefaultTimeout);
  });
}
