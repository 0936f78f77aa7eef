// The answers to the controller's commands: each "command_result" event goes
// to the handler registered for its command, on the library's thread.
#include <climits>

#include "control/proxy_settings.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "gui/controller.h"
#include "gui/model.h"
#include "gui/result_words.h"
#include "gui/ui_text.h"
#include "protocol/vocabulary_daemon.h"

using corvane::Core::JsonText;
using corvane::control::MemberOf;

namespace {

// The outcome word of a result; the handlers take exactly "OK" as success.
std::string Word(const Json::Value& result) { return JsonText(MemberOf(result, "error")); }

// A negative entry means no text, while 0 is looked up like any other.
std::string Text(int entry) { return entry < 0 ? std::string() : UiTextUtf8(entry); }

}  // namespace

// Checks the event's shape, then calls the handler found by the command's name. The handlers can
// rely on parameters being an object, and on result being one when the status is "finished".
void CController::OnDllEventCommandResult(const Json::Value& event) {
  auto log = CV_LOGGER(0);
  const int id =
      static_cast<int>(corvane::Core::JsonInt(MemberOf(event, "id_cmd"), 0, INT_MIN, INT_MAX));
  const std::string status = JsonText(MemberOf(event, "status"));
  Json::Value parameters = MemberOf(event, "parameters");
  if (!parameters.isObject()) {
    if (!parameters.isNull()) log.Debug("command result parameters are not an object: ignored");
    parameters = Json::Value(Json::objectValue);
  }
  const std::string command = JsonText(MemberOf(parameters, "command"));
  // Stays null for every status but "finished". Handlers that must tell a time-out from a failure
  // therefore look at the status, not at the result.
  Json::Value result;
  if (status == "finished") {
    const Json::Value& answer = MemberOf(event, "result");
    if (!answer.isObject()) {
      log.Debug("Command has finished but has no result");
      return;
    }
    result = answer;
  }
  const auto handler = handlers_.find(command);
  if (handler == handlers_.end()) {
    log.Debug("No handler for result of command %s", command.c_str());
    return;
  }
  (this->*handler->second)(id, status, parameters, result);
}

// Ends the busy state that Send set. The kind tells the model which operation ended; anything but
// "OK" is passed on as a failure.
void CController::Finish(const std::string& node_id, const std::string& device_id, int kind,
                         const std::string& word) {
  model_->FinishDeviceOperation(node_id, device_id, kind, word == "OK");
}

// Carries out what one table row asks for, each part independently of the others. Log level and
// dialog use 0 for "nothing"; notification, row text and login mode use a negative number, so 0 is
// a real value there. A row with level 0, notification -1 and dialog 7 opens a dialog and writes
// no log line.
void CController::React(corvane::Core::Logging::Logger& log, const ResultWord& row,
                        const std::string& word, const std::string& node_id,
                        const std::string& device_id, const std::string& dialog_text) {
  if (row.log_level != 0) {
    // With log_word set, the service's word follows the fixed text: "error: " and "busy" give
    // "error: busy".
    const std::string line = std::string(row.log_line) + (row.log_word ? word : std::string());
    // The line goes through "%s" because it may hold a word from the service, and a percent sign
    // in it must not be read as a format.
    if (log.Enabled(row.log_level)) log.Log(row.log_level, "%s", line.c_str());
  }
  if (row.notification >= 0) Window().ShowPageNotification(1, Text(row.notification));
  // The caller passes the finished dialog text, since some texts have placeholders that only the
  // caller can fill.
  if (row.dialog != 0)
    Window().ShowDialogNotification(row.dialog, Text(row.caption), Text(row.header), dialog_text);
  if (row.row_text >= 0)
    model_->SetRowError(node_id, device_id, Text(row.row_header), Text(row.row_text));
  if (row.login_mode >= 0) Window().SetPageMode(kPageLogin, row.login_mode);
  // Takes the same way as an upgrade demand in a status event, so the flag is set and the page
  // rules are the same.
  if (row.upgrade) OnServerUpgradeRequired();
  if (row.edit_item) Window().EditItem(node_id, device_id);
}

// The common course of a result: take the remembered ids, end the operation, look the word up in
// the table and react. A result whose command was not remembered, or was already taken, changes
// nothing.
void CController::TakeAndReact(corvane::Core::Logging::Logger& log, int command_id,
                               const Json::Value& result, const ResultWords& table,
                               int finish_kind) {
  std::string node_id, device_id;
  if (!TakeCommand(command_id, node_id, device_id)) return;
  const std::string word = Word(result);
  // A finish_kind of 0 is for commands that Send started without a busy mark, such as names,
  // descriptions and connection parameters. A command that does mark the row must pass its kind,
  // or the row is not released here.
  if (finish_kind != 0) Finish(node_id, device_id, finish_kind, word);
  const ResultWord& row = FindResultWord(table, word);
  React(log, row, word, node_id, device_id, Text(row.text));
}

void CController::OnCommandResult_ChangeCompName(int id, const std::string& status,
                                                 const Json::Value&, const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::computer_name, 0);
}

void CController::OnCommandResult_ChangeDeviceDescription(int id, const std::string& status,
                                                          const Json::Value&,
                                                          const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::logged_error, 0);
}

// The "locked" parameter tells which change was asked for, since lock and unlock share one
// command. Only a refused unlock is treated apart: unlock with "access_denied" takes the lower
// path, lock with "access_denied" goes through the table.
void CController::OnCommandResult_SetAccessDevice(int id, const std::string& status,
                                                  const Json::Value& parameters,
                                                  const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  const bool locked = corvane::control::IsTrue(MemberOf(parameters, "locked"));
  const std::string word = Word(result);
  // Decided before the command is taken, because TakeAndReact takes it itself and a second
  // TakeCommand would find nothing.
  if (locked || word != "access_denied") {
    TakeAndReact(log, id, result, result_words::logged_error,
                 locked ? CModel::kLock : CModel::kUnlock);
    return;
  }
  // Only root and the admin group unlock a device locked on first sight:
  // the row stays locked and says why.
  std::string node_id, device_id;
  if (!TakeCommand(id, node_id, device_id)) return;
  Finish(node_id, device_id, CModel::kUnlock, word);
  log.Debug("error: %s", word.c_str());
  // The service's word serves as both the header and the text of the row's error; here it can only
  // be "access_denied".
  model_->SetRowError(node_id, device_id, word, word);
}

void CController::OnCommandResult_SetDisconnectTimeout(int id, const std::string& status,
                                                       const Json::Value&,
                                                       const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::logged_error, CModel::kSetDisconnectTimeout);
}

// Written out instead of using TakeAndReact, because a time-out and a failure without a result
// have their own row texts, and a driver problem needs a text chosen by device type.
void CController::OnCommandResult_ConnectDevice(int id, const std::string& status,
                                                const Json::Value&, const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  std::string node_id, device_id;
  if (!TakeCommand(id, node_id, device_id)) return;
  const std::string word = Word(result);
  // Comes before the status checks, so that a time-out or failure also ends the busy state.
  Finish(node_id, device_id, CModel::kConnect, word);
  if (status == "timeout") {
    log.Debug("connect to device command timed out");
    model_->SetRowError(node_id, device_id, "", Text(IDS_ERROR_CONNECT_TIMEOUT));
    return;
  }
  // Any status other than "finished" or "timeout" has no result word to look up, so the row gets
  // the general failure text.
  if (status != "finished") {
    model_->SetRowError(node_id, device_id, "", Text(IDS_ERROR_CONNECT_FAILED));
    return;
  }
  const ResultWord& row = FindResultWord(result_words::connect, word);
  std::string dialog_text = Text(row.text);
  // Two facts choose the text: the kind of device and whether this computer's driver for it works.
  // For a USB device with UsbDriverOk false the local USB text is taken; with it true the trouble
  // is put down to the other computer. The driver flags come from the last status event.
  if (row.driver_text) {
    dialog_text.clear();
    // If the device has left the model meanwhile, the dialog text stays empty.
    if (const auto device = model_->FindDevice(node_id, device_id)) {
      int entry = -1;
      if (device->type() == kUsbDeviceRecord)
        entry = model_->UsbDriverOk() ? IDS_ERROR_CONNECT_DRIVER_REMOTE_USB_MESSAGE
                                      : IDS_ERROR_CONNECT_DRIVER_LOCAL_USB_MESSAGE;
      else
        entry = model_->SerialDriverOk() ? IDS_ERROR_CONNECT_DRIVER_REMOTE_COM_MESSAGE
                                         : IDS_ERROR_CONNECT_DRIVER_LOCAL_COM_MESSAGE;
      dialog_text = FillPlaceholder(Text(entry), "{node}", model_->GetNodeName(node_id));
    }
  }
  React(log, row, word, node_id, device_id, dialog_text);
}

// The row was marked busy when the command was sent, so the kind is passed on to release it.
void CController::OnCommandResult_DisconnectDevice(int id, const std::string& status,
                                                   const Json::Value&, const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::disconnect, CModel::kDisconnect);
}

// Sent without a busy mark, hence kind 0: only the table's reaction follows.
void CController::OnCommandResult_ChangeConnectionParameters(int id, const std::string& status,
                                                             const Json::Value&,
                                                             const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::connection_parameters, 0);
}

void CController::OnCommandResult_ForgetConnection(int id, const std::string& status,
                                                   const Json::Value&, const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::forget_connection, CModel::kForgetConnection);
}

// A table row with edit_item set opens the editor again for this device, through the ids
// remembered when the name was sent.
void CController::OnCommandResult_SetComportName(int id, const std::string& status,
                                                 const Json::Value&, const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  TakeAndReact(log, id, result, result_words::comport_name, 0);
}

// On success the new invite enters the model here, which lets the duplicate check in AddInvite
// find it before the user sends again. Its state "created" makes that check report it as sent, not
// as accepted.
void CController::OnCommandResult_AddInvite(int id, const std::string& status,
                                            const Json::Value& parameters,
                                            const Json::Value& result) {
  auto log = CV_LOGGER(0);
  log.Debug("status: %s", status.c_str());
  std::string node_id, device_id;
  // The ids must come from the remembered command, as the invite's address is the only thing read
  // from the parameters.
  if (!TakeCommand(id, node_id, device_id)) return;
  const std::string word = Word(result);
  const std::string email = JsonText(MemberOf(parameters, "email"));
  const auto device = model_->FindDevice(node_id, device_id);
  // These defaults serve when the device is no longer in the model: the message then names it by
  // its id and uses the remote wording.
  std::string device_name = device_id;
  bool local = false;
  if (device) {
    // The GUI thread reads the invites under this lock. The name and the local flag are copied
    // out, so the record is not touched once the lock is gone.
    auto lock = model_->LockNodes();
    if (word == "OK")
      device->invites[JsonText(MemberOf(result, "id_invite"))] = {email, "created"};
    // A record without a name is still named, by its id.
    if (!device->name.empty()) device_name = device->name;
    local = device->local;
  }
  Finish(node_id, device_id, CModel::kSendInvite, word);
  const std::string display_name = model_->GetDisplayName(email);
  if (word == "OK") {
    std::string text = Text(local ? IDS_INVITE_CREATED_LOCAL : IDS_INVITE_CREATED_REMOTE);
    text = FillPlaceholder(text, "{device}", device_name);
    text = FillPlaceholder(text, "{node}", model_->GetNodeName(node_id));
    text = FillPlaceholder(text, "{email}", display_name);
    Window().ShowPageNotification(1, text);
    return;
  }
  // Refusals follow the table, with the invited person's display name put into the dialog text.
  const ResultWord& row = FindResultWord(result_words::add_invite, word);
  React(log, row, word, node_id, device_id,
        FillPlaceholder(Text(row.text), "{email}", display_name, true));
}

// Shared by accepting and deleting, which differ only in what happens to the invite, the kind of
// operation and the message. The invite changes in the model only when the word is "OK"; after a
// refusal it stays as it was.
void CController::FinishInviteChange(int id, const Json::Value& parameters,
                                     const Json::Value& result, bool accept) {
  std::string node_id, device_id;
  if (!TakeCommand(id, node_id, device_id)) return;
  const auto device = model_->FindDevice(node_id, device_id);
  // The command has been taken by now, so its entry is gone from pending_ even though there is no
  // row left to update.
  if (!device) return;
  const std::string word = Word(result);
  const std::string invite_id = JsonText(MemberOf(parameters, "id_invite"));
  // Stays empty if the invite is no longer in the list. The operation is ended and the outcome
  // shown all the same.
  std::string email;
  {
    auto lock = model_->LockNodes();
    const auto invite = device->invites.find(invite_id);
    if (invite != device->invites.end()) {
      // Copied before the erase below, which destroys the entry while the message still needs the
      // address.
      email = invite->second.first;
      if (word == "OK") {
        if (accept)
          invite->second.second = "accepted";
        else
          device->invites.erase(invite);
      }
    }
  }
  // Called after the block above has released the nodes lock.
  Finish(node_id, device_id, accept ? CModel::kAcceptInvite : CModel::kDeleteInvite, word);
  if (word == "OK") {
    Window().ShowPageNotification(
        1, FillPlaceholder(Text(accept ? IDS_INVITE_ACCEPTED : IDS_INVITE_DELETED), "{email}",
                           model_->GetDisplayName(email)));
  } else {
    // A failure is shown on the device's own row, a success in the page's notification bar.
    model_->SetRowError(node_id, device_id, "", Text(IDS_ERROR_OPERATION_ERROR));
  }
}

void CController::OnCommandResult_AcceptInvite(int id, const std::string& status,
                                               const Json::Value& parameters,
                                               const Json::Value& result) {
  CV_LOGGER(0).Debug("status: %s", status.c_str());
  FinishInviteChange(id, parameters, result, true);
}

void CController::OnCommandResult_DeleteInvite(int id, const std::string& status,
                                               const Json::Value& parameters,
                                               const Json::Value& result) {
  CV_LOGGER(0).Debug("status: %s", status.c_str());
  FinishInviteChange(id, parameters, result, false);
}

// Tells the user of a time-out or failure and leaves the model alone. Only a successful logout of
// this computer empties it.
void CController::OnCommandResult_DeleteNode(int id, const std::string& status,
                                             const Json::Value& parameters,
                                             const Json::Value& result) {
  CV_LOGGER(0).Debug("status: %s", status.c_str());
  std::string node_id, device_id;
  if (!TakeCommand(id, node_id, device_id)) return;
  if (status == "timeout") {
    Window().ShowPageNotification(1, Text(IDS_ERROR_TIMED_OUT));
    return;
  }
  if (Word(result) != "OK") {
    Window().ShowPageNotification(1, Text(IDS_ERROR_LOGOUT));
    return;
  }
  // Another computer's logout reaches the list through its own event.
  if (JsonText(MemberOf(parameters, "id_comp")) != model_->LocalNodeId()) return;
  // The device list, the team and the title all belong to the account just left, so they are
  // cleared or refreshed before the page changes.
  model_->Reset();
  model_->Team().Clear();
  model_->NotifyTitleChanged();
  // Login is not selected here. When the service asks for one, OnLoginRequired finds the splash
  // page showing and lets UpdatePage move on.
  Window().SelectPage(kPageSplash);
  Window().SetPageMode(kPageSplash, kModeNone);
}

// The command id is unused because SetProxySettings remembers nothing. The parameters carry the
// settings that were sent, whatever the outcome.
void CController::OnCommandResult_SetProxySettings(int, const std::string& status,
                                                   const Json::Value& parameters,
                                                   const Json::Value& result) {
  CV_LOGGER(0).Debug("status: %s", status.c_str());
  if (status == "timeout") {
    Window().ShowPageNotification(1, "@timeout");
    return;
  }
  const std::string word = Word(result);
  if (word == "OK") {
    // The model takes the new settings only now that the service has accepted them; until then it
    // holds the earlier ones.
    model_->SetProxySettings(corvane::control::ProxySettings::FromJson(parameters));
    return;
  }
  if (word == corvane::protocolv3::daemon::error::access_denied ||
      word == corvane::protocolv3::daemon::error::bad_parameter) {
    // This user may not change the service's settings, or the service found
    // what was typed unusable: back to the page, with what was typed, to be
    // shown with the refusal and corrected.
    model_->SetRefusedProxySettings(corvane::control::ProxySettings::FromJson(parameters));
    // The refused settings are stored before the page is selected, so they are already in the
    // model when it opens.
    Window().SelectPage(kPageProxy);
  }
  // Every refusal shows the service's own word. For words other than the two above, the current
  // page stays.
  Window().ShowPageNotification(1, word);
}

// Handles logins by password and by token alike. No command id is needed, since neither is
// remembered and a login has no device row.
void CController::OnCommandResult_LoginNode(int, const std::string& status, const Json::Value&,
                                            const Json::Value& result) {
  auto log = CV_LOGGER(0);
  // Both busy modes end before the outcome is looked at, so a time-out or refusal also lets the
  // user try again.
  Window().SetPageMode(kPageLogin, kModeNone);
  // The token page may wait for a token login too.
  Window().SetPageMode(kPageToken, kModeNone);
  if (status == "timeout") {
    log.Debug("login operation timeout");
    Window().ShowPageNotification(1, Text(IDS_ERROR_HTTPS_TIMEOUT));
    return;
  }
  const std::string word = Word(result);
  if (word == "OK") {
    const std::string email = JsonText(MemberOf(result, "user_email"));
    // A result without an address keeps the one the model already has.
    if (!email.empty()) model_->SetEmail(email);
    // UpdatePage would go back to the login page while this flag is set. The flag set next keeps
    // it off the offline page until the server link is up, so the splash page can wait for the
    // connection.
    login_required_.store(false);
    just_logged_in_.store(true);
    Window().SelectPage(kPageSplash);
    Window().SetPageMode(kPageSplash, kModeConnectingServer);
    return;
  }
  // Only a refused login forgets the address; a time-out has returned above and keeps it.
  model_->ClearEmail();
  const ResultWord& row = FindResultWord(result_words::login, word);
  // The ids are empty because a login concerns no computer or device in the list.
  React(log, row, word, "", "", Text(row.text));
}
