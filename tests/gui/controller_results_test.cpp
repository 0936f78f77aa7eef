/*
 * Tests how the controller turns the library's "command_result" events into model changes, window
 * calls and log lines, mostly through tables with one row per result word. A test usually calls
 * Pending to get a clean row and a remembered command id, then Result to build the event and hand
 * it to the controller, and then compares the row's error and busy flag, the window's calls and
 * the log. The checks run as soon as ProcessDllEvents returns, so they count on the handling being
 * finished by then. Taking the recorded calls empties the recorder, so calls left untaken turn up
 * in the next comparison of the same test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/controller.h"
#include "gui/ui_text.h"
#include "tests/gui/controller_fixture.h"

namespace corvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Expected texts are looked up by their entry, so rewording a UI text does not break these tests.
std::string T(int entry) { return UiTextUtf8(entry); }
std::string Note(int entry) { return "Notification 1 " + T(entry); }
// Must match the line RecordingWindow::ShowDialogNotification records, "Dialog TYPE
// CAPTION|HEADER|TEXT". A negative header stands for an empty one, which leaves two bars side by
// side.
std::string Dialog(int type, int caption, int header, const std::string& text) {
  return "Dialog " + std::to_string(type) + " " + T(caption) + "|" +
         (header < 0 ? std::string() : T(header)) + "|" + text;
}
std::string Error(int header, int text) {
  return (header < 0 ? std::string() : T(header)) + "|" + T(text);
}

// The id that Pending remembers and Result sends; the two must agree or the handler finds no row.
// The JSON text in ResultsThatReachNoHandler spells out the same 7.
constexpr int kId = 7;

// Whether the log holds the line "LEVEL|TEXT" (whatever its tag).
bool Logged(const std::string& level_and_text) {
  // The first bar splits the argument, so later bars stay in the text. The bar is required:
  // without one, the substr for the text below would throw.
  const auto bar = level_and_text.find('|');
  const std::string level = level_and_text.substr(0, bar + 1);
  // The text keeps its leading bar, so it has to fill the whole last field of the line. "4|port is
  // busy" looks for a line that starts with "4|" and ends with "|port is busy"; a line ending in
  // "|remote port is busy" does not match.
  const std::string text = level_and_text.substr(bar);
  // The size check comes before the subtraction, which would wrap around for a line shorter than
  // the text.
  for (const std::string& line : GuiLog().Lines())
    if (line.rfind(level, 0) == 0 && line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      return true;
  return false;
}

// Adds the two halves of a command's life to the account fixture: Pending stands for sending it,
// Result for the library's answer.
class ControllerResultsTest : public AccountControllerTest {
 protected:
  // A "command_result" event for command id 7.
  void Result(const std::string& command, const std::string& status, const std::string& word,
              Json::Value parameters = Json::Value(Json::objectValue),
              Json::Value result = Json::Value(Json::objectValue)) {
    // The Json arguments are taken by value, so adding "command" and "error" here does not change
    // the caller's objects, and a test can reuse one parameters object for many results.
    Json::Value event(Json::objectValue);
    event["event"] = "command_result";
    event["id_cmd"] = kId;
    event["status"] = status;
    parameters["command"] = command;
    event["parameters"] = parameters;
    // Only a finished command carries a result. For "timeout" and other statuses the word is
    // dropped, which is why the tests pass "" there.
    if (status == "finished") {
      result["error"] = word;
      event["result"] = result;
    }
    // Clearing here limits the log checks that follow to the lines of this one event. The window's
    // and the model's recorded calls are not cleared.
    GuiLog().Clear();
    controller_->ProcessDllEvents(event);
  }
  // Remembers id 7 for the row and marks it busy, as the command did.
  void Pending(const std::string& node, const std::string& device) {
    model_->FinishDeviceOperation(node, device, 4, true);
    model_->CloseRowError(node, device);
    controller_->RememberCommand(kId, node, device);
    // An empty device means the command concerns the computer itself, so there is no device row to
    // mark.
    if (!device.empty()) model_->MarkDeviceBusy(node, device);
    // Drops the calls caused by the preparation, so that the next Take returns only what the
    // result caused.
    window_.Take();
    delegate_.Take();
  }
};

TEST_F(ControllerResultsTest, LoginWords) {
  const std::string prefix = "https: `add node` response: ";
  struct Case {
    const char* word;
    std::string log;  // "" when the word writes no line of its own
    Calls window;     // after the login page leaves its busy mode
  };
  // The window column holds only what follows the two page mode calls that every word causes. Bad
  // credentials and token errors give a notification, refusals add a dialog to it, and the two
  // version words switch to another page with no notification.
  const Case cases[] = {
      {"NODE_EXISTS", "4|" + prefix + "node exists and we were unable to delete it",
       {Note(IDS_ERROR_NODE_EXISTS)}},
      {"NOT_REGISTERED", "4|" + prefix + "not registered", {Note(IDS_ERROR_USER_NOT_REGISTERED)}},
      {"WRONG_PASSWORD", "4|" + prefix + "password?",
       {Note(IDS_ERROR_WRONG_PASSWORD), "SetPageMode 2 3"}},
      {"CONFIRM_REQUIRED", "4|" + prefix + "user not confirmed - something wrong",
       {Note(IDS_ERROR_USER_NOT_CONFIRMED)}},
      {"PERMISSION_DENIED", "4|" + prefix + "permission denied",
       {Note(IDS_ERROR_LOGIN_FAILED),
        Dialog(3, IDS_ERROR_TITLE, IDS_ERROR_LOGIN_FAILED_HEADER,
               T(IDS_ERROR_LOGIN_FAILED_BANNED_MESSAGE))}},
      {"bad_certificate", "", {Note(IDS_ERROR_LOGIN_BAD_CERTIFICATE)}},
      {"wrong_local_time", "", {Note(IDS_ERROR_LOGIN_BAD_LOCAL_TIME)}},
      {"http_connection_error", "4|https connection error",
       {Note(IDS_ERROR_HTTPS_CONNECTION_FAILED)}},
      {"unsupported_protocol", "", {"SelectPage 10"}},
      {"WRONG_VERSION", "", {"SelectPage 10"}},
      {"KEY_UNKNOWN", "3|" + prefix + "token unknown", {Note(IDS_TOKEN_ERROR_INVALID)}},
      {"KEY_REVOKED", "3|" + prefix + "token revoked", {Note(IDS_TOKEN_ERROR_INVALID)}},
      {"KEY_DISABLED", "3|" + prefix + "token disabled", {Note(IDS_TOKEN_ERROR_DISABLED)}},
      {"KEY_USED", "3|" + prefix + "token was used", {Note(IDS_TOKEN_ERROR_USED)}},
      {"only_token_allowed",
       "3|" + prefix + "you can't log in to team account with email/password.",
       {Note(IDS_ERROR_LOGIN_FAILED),
        Dialog(9, IDS_ERROR_TITLE, IDS_SUBACC_CANT_LOGIN_PWD_TITLE,
               T(IDS_SUBACC_CANT_LOGIN_PWD_TEXT))}},
      {"disabled", "3|" + prefix + "you can't log in to disabled team account.",
       {Note(IDS_ERROR_LOGIN_FAILED),
        Dialog(9, IDS_ERROR_TITLE, IDS_SUBACC_CANT_LOGIN_PWD_TITLE,
               T(IDS_SUBACC_CANT_LOGIN_DISABLED_TEXT))}},
      {"master_cant_login", "3|" + prefix + "you can't log in to team admin account.",
       {Note(IDS_ERROR_LOGIN_FAILED),
        Dialog(10, IDS_ERROR_TITLE, IDS_SUBACC_CANT_LOGIN_PWD_TITLE,
               T(IDS_SUBACC_MASTER_CANT_LOGIN_TEXT))}},
      {"node_blocked", "4|" + prefix + "permission denied",
       {Note(IDS_ERROR_LOGIN_FAILED),
        Dialog(14, IDS_ERROR_TITLE, IDS_ERROR_LOGIN_FAILED_HEADER,
               T(IDSD_LOGIN_NODE_BLOCKED_TEXT))}},
      {"strange", "4|login node operation error: strange", {Note(IDS_ERROR_OPERATION_ERROR)}},
      {"", "4|login node operation error: ", {Note(IDS_ERROR_OPERATION_ERROR)}},
  };
  // Both login commands must treat every word alike, down to the "add node" prefix in the log, so
  // the whole table runs once for each.
  for (const char* command : {"LoginComputer", "LoginComputerByToken"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.word);
      // A known address is set before each case so that the check for an empty one proves the
      // failed login cleared it. It is set before the Take calls, which drop anything the change
      // itself reports.
      model_->SetEmail("me@example.com");
      window_.shown = kPageLogin;
      window_.Take();
      delegate_.Take();
      Result(command, "finished", c.word);
      // The busy mode is left on both pages first; the calls particular to the word must come
      // after that, since the comparison includes the order.
      Calls expected{"SetPageMode 2 0", "SetPageMode 3 0"};
      expected.insert(expected.end(), c.window.begin(), c.window.end());
      EXPECT_EQ(window_.Take(), expected);
      EXPECT_EQ(model_->Email(), "");
      EXPECT_EQ(delegate_.Take(), Calls{"AccountChanged"});
      if (!c.log.empty()) {
        EXPECT_TRUE(Logged(c.log)) << c.log;
      }
      // Catches a line with the prefix for a word that should not write one. For
      // "bad_certificate", whose log is "", the find gives npos, so any prefix line fails the
      // test; for a row that expects the prefix the condition cannot fail.
      EXPECT_FALSE(GuiLog().Contains(prefix) && c.log.find(prefix) == std::string::npos);
    }
  }
}

TEST_F(ControllerResultsTest, LoginSuccessAndTimeout) {
  // A timeout has no result object, yet both pages must still leave their busy mode, or the user
  // could not try again.
  Result("LoginComputer", "timeout", "");
  EXPECT_EQ(window_.Take(),
            (Calls{"SetPageMode 2 0", "SetPageMode 3 0", Note(IDS_ERROR_HTTPS_TIMEOUT)}));
  EXPECT_TRUE(GuiLog().Contains("login operation timeout"));

  // The address comes from the result, not from the parameters, which are empty here.
  Json::Value result(Json::objectValue);
  result["user_email"] = "new@example.com";
  Result("LoginComputer", "finished", "OK", Json::Value(Json::objectValue), result);
  EXPECT_EQ(window_.Take(),
            (Calls{"SetPageMode 2 0", "SetPageMode 3 0", "SelectPage 7", "SetPageMode 7 9"}));
  EXPECT_EQ(model_->Email(), "new@example.com");
}

TEST_F(ControllerResultsTest, ConnectWords) {
  struct Case {
    const char* status;
    const char* word;
    std::string error;  // the row's error
    Calls window;
    const char* log;
  };
  const std::string busy_fix = "EditItem R d1";
  // Only "device_busy" also opens the item's editor, because the name in conflict is on this
  // computer; "remote_device_busy" just sets the error. An unknown word and a status such as
  // "cancelled" both end in the general connect failure, but only the unknown word gets a header.
  const Case cases[] = {
      {"finished", "OK", "<none>", {}, nullptr},
      {"finished", "answer_timeout",
       Error(IDS_ERROR_CONNECT_ANSWER_TIMEOUT, IDS_ERROR_CONNECT_ANSWER_TIMEOUT), {},
       "4|no answer from other node"},
      {"finished", "device_busy",
       Error(IDS_ERROR_CONNECT_LOCAL_NAME, IDS_ERROR_CONNECT_LOCAL_NAME_DESCR), {busy_fix},
       "4|port is busy"},
      {"finished", "remote_device_busy",
       Error(IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY, IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY_DESCR), {},
       "4|remote port is busy"},
      {"finished", "offline", Error(IDS_ERROR_OFFLINE, IDS_ERROR_OFFLINE), {},
       "4|offline: can't connect"},
      {"finished", "other", Error(IDS_ERROR_OPERATION_ERROR, IDS_ERROR_CONNECT_FAILED), {},
       nullptr},
      {"timeout", "", Error(-1, IDS_ERROR_CONNECT_TIMEOUT), {},
       "4|connect to device command timed out"},
      {"cancelled", "", Error(-1, IDS_ERROR_CONNECT_FAILED), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.word);
    // Each result uses up the remembered id, so it has to be remembered again for every case.
    Pending("R", "d1");
    Result("ConnectDevice", c.status, c.word);
    EXPECT_FALSE(Busy("R", "d1"));
    EXPECT_EQ(RowError("R", "d1"), c.error);
    EXPECT_EQ(window_.Take(), c.window);
    // A null log means that the row makes no claim about the log, not that nothing was written.
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
    EXPECT_TRUE(GuiLog().Contains("OnCommandResult_ConnectDevice|status: " + std::string(c.status)));
  }
}

TEST_F(ControllerResultsTest, MissingDriverNamesTheComputerThatLacksIt) {
  const std::string name = model_->GetNodeName("R");
  // The library's word does not say which side lacks the driver. The model's flag for this
  // computer decides: if its own driver is fine, the text blames the other computer, otherwise
  // this one.
  for (bool own_driver_ok : {true, false}) {
    SCOPED_TRACE(own_driver_ok);
    model_->SetUsbDriverOk(own_driver_ok);
    for (const char* word : {"no_driver", "driver_error"}) {
      Pending("R", "d1");
      Result("ConnectDevice", "finished", word);
      const int text = own_driver_ok ? IDS_ERROR_CONNECT_DRIVER_REMOTE_USB_MESSAGE
                                     : IDS_ERROR_CONNECT_DRIVER_LOCAL_USB_MESSAGE;
      EXPECT_EQ(window_.Take(),
                Calls{Dialog(4, IDS_ERROR_TITLE, IDS_ERROR_CONNECT_DRIVER_HEADER,
                             FillPlaceholder(T(text), "{node}", name))});
      EXPECT_TRUE(GuiLog().Contains("no driver installed on some computer"));
    }
  }
  // Without the device's record the dialog has no text.
  controller_->RememberCommand(kId, "R", "gone");
  Result("ConnectDevice", "finished", "no_driver");
  EXPECT_EQ(window_.Take(),
            Calls{Dialog(4, IDS_ERROR_TITLE, IDS_ERROR_CONNECT_DRIVER_HEADER, "")});
}

TEST_F(ControllerResultsTest, InviteWords) {
  // These dialogs have a caption and no header, hence the two bars before the text.
  const std::string title_only = "Dialog 7 " + T(IDS_ERROR_INVITE_TITLE) + "||";
  struct Case {
    const char* word;
    Calls window;
    std::string error;
    const char* log;
  };
  // Refusals the user can understand go to a dialog and leave the row without an error.
  // "already_exists" is silent, and an unknown word such as "nope" does the opposite of the
  // refusals: a row error and no dialog.
  const Case cases[] = {
      {"already_exists", {}, "<none>", nullptr},
      {"user_not_found",
       {title_only + FillPlaceholder(T(IDS_ERROR_INVITE_USER_NOT_FOUND), "{email}",
                                     "x@example.com", true)},
       "<none>", nullptr},
      {"invites_disabled", {title_only + T(IDS_ERROR_INVITE_ADD_DISABLED_MESSAGE)}, "<none>",
       "3|can't send invite: invites disabled"},
      {"invites_max_limit", {title_only + T(IDS_ERROR_INVITE_ADD_MAXLIMIT_MESSAGE)}, "<none>",
       "3|can't send invite: invites max limit"},
      {"invites_outside_disabled", {title_only + T(IDS_ERROR_INVITE_ADD_OUTSIDE_MESSAGE)},
       "<none>", "3|can't send invite: invites outside the team disabled"},
      {"invites_master_disabled", {title_only + T(IDS_ERROR_INVITE_ADD_MASTER_MESSAGE)},
       "<none>", "3|can't send invite: invites to master disabled"},
      {"nope", {}, Error(-1, IDS_ERROR_OPERATION_ERROR), nullptr},
  };
  Json::Value parameters(Json::objectValue);
  parameters["email"] = "x@example.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Pending("R", "d1");
    Result("AddInvite", "finished", c.word, parameters);
    EXPECT_FALSE(Busy("R", "d1"));
    EXPECT_EQ(window_.Take(), c.window);
    EXPECT_EQ(RowError("R", "d1"), c.error);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
  }
  // The expected text is filled in by the same function the table relies on, so if the UI text
  // lost its placeholder the comparison could still pass with no address shown. This check rules
  // that out.
  EXPECT_NE(T(IDS_ERROR_INVITE_USER_NOT_FOUND).find("{email}"), std::string::npos);
}

TEST_F(ControllerResultsTest, InviteSentIsRecordedAndNamesTheDevice) {
  Json::Value parameters(Json::objectValue);
  parameters["email"] = "x@example.com";
  Json::Value result(Json::objectValue);
  result["id_invite"] = "i5";
  const auto record = model_->FindDevice("R", "d1");
  ASSERT_NE(record, nullptr);
  std::string name = "Scanner";
  {
    // The lock is held just for the access to the record and is released before Pending and Result
    // call into the model. The record is looked up before the lock is taken, as in the fixture.
    auto lock = model_->LockNodes();
    record->name = name;
  }
  // Builds the expected notification for a computer, a text entry and a device name, filling the
  // three placeholders one after another.
  const auto sent = [&](const std::string& node, int entry,
                        const std::string& device_name) {
    std::string text = FillPlaceholder(T(entry), "{device}", device_name);
    text = FillPlaceholder(text, "{node}", model_->GetNodeName(node));
    return "Notification 1 " + FillPlaceholder(text, "{email}", "x@example.com");
  };
  Pending("R", "d1");
  Result("AddInvite", "finished", "OK", parameters, result);
  EXPECT_EQ(window_.Take(), Calls{sent("R", IDS_INVITE_CREATED_REMOTE, name)});
  {
    auto lock = model_->LockNodes();
    // The new invite is stored under the "id_invite" of the result, with the address from the
    // parameters. If it is missing, the index operator adds an empty entry and the comparison
    // fails instead of throwing.
    EXPECT_EQ(record->invites["i5"], std::make_pair(std::string("x@example.com"),
                                                    std::string("created")));
  }
  const auto own = model_->FindDevice("L", "ld");
  {
    auto lock = model_->LockNodes();
    // Sets the record's name and the expected one together. The device now belongs to this
    // computer, so the local text is expected instead of the remote one.
    own->name = name = "Printer";
  }
  Pending("L", "ld");
  Result("AddInvite", "finished", "OK", parameters, result);
  EXPECT_EQ(window_.Take(), Calls{sent("L", IDS_INVITE_CREATED_LOCAL, name)});
  // The record went away before the result: the device is named by its id.
  controller_->RememberCommand(kId, "R", "gone");
  Result("AddInvite", "finished", "OK", parameters, result);
  EXPECT_EQ(window_.Take(), Calls{sent("R", IDS_INVITE_CREATED_REMOTE, "gone")});
}

TEST_F(ControllerResultsTest, AcceptAndDeleteInvite) {
  Json::Value parameters(Json::objectValue);
  parameters["id_invite"] = "i1";
  const auto record = model_->FindDevice("R", "d1");
  // Returns a copy made under the lock, so the checks can read it after the lock is gone.
  const auto invites = [&] {
    auto lock = model_->LockNodes();
    return record->invites;
  };
  // Puts the invite back to "created", both after an accept changed it and after a delete removed
  // it.
  const auto put = [&] {
    auto lock = model_->LockNodes();
    record->invites["i1"] = {"x@example.com", "created"};
  };
  put();
  Pending("R", "d1");
  Result("AcceptInvite", "finished", "OK", parameters);
  EXPECT_EQ(invites().at("i1").second, "accepted");
  EXPECT_EQ(window_.Take(), Calls{"Notification 1 " + FillPlaceholder(T(IDS_INVITE_ACCEPTED),
                                                                       "{email}", "x@example.com")});
  EXPECT_FALSE(Busy("R", "d1"));

  Pending("R", "d1");
  // The parameters hold only the invite's id, so the address in the notification has to be read
  // from the record before the entry is erased.
  Result("DelInvite", "finished", "OK", parameters);
  EXPECT_EQ(invites().count("i1"), 0u);
  EXPECT_EQ(window_.Take(), Calls{"Notification 1 " + FillPlaceholder(T(IDS_INVITE_DELETED),
                                                                      "{email}", "x@example.com")});
  for (const char* command : {"AcceptInvite", "DelInvite"}) {
    SCOPED_TRACE(command);
    put();
    Pending("R", "d1");
    Result(command, "finished", "failed", parameters);
    // A refused command must leave the invite as it was: neither "accepted" nor erased.
    EXPECT_EQ(invites().at("i1").second, "created");
    EXPECT_EQ(RowError("R", "d1"), Error(-1, IDS_ERROR_OPERATION_ERROR));
    EXPECT_TRUE(window_.Take().empty());
    // Without the device's record nothing happens.
    controller_->RememberCommand(kId, "R", "gone");
    Result(command, "finished", "OK", parameters);
    EXPECT_TRUE(window_.Take().empty());
  }
}

TEST_F(ControllerResultsTest, PlainHandlers) {
  struct Case {
    const char* command;
    const char* node;
    const char* device;
    const char* word;
    bool busy_before;
    std::string error;
    Calls window;
    const char* log;
  };
  // Here busy_before tells whether the row is still busy when the result arrives. Where it is
  // true, the later check proves that the handler itself ended the operation, on success and on
  // failure alike.
  const Case cases[] = {
      {"SetComputerName", "R", "", "OK", false, "<none>", {}, nullptr},
      {"SetComputerName", "R", "", "name_exist", false, Error(-1, IDS_ERROR_NODE_NAME_EXISTS), {},
       nullptr},
      {"SetComputerName", "R", "", "odd", false, "<none>", {}, "4|status: finished"},
      {"SetComputerName", "R", "", "odd", false, "<none>", {}, "4|error: odd"},
      {"SetDeviceDescription", "L", "ld", "OK", false, "<none>", {}, nullptr},
      {"SetDeviceDescription", "L", "ld", "too_long", false, "<none>", {}, "4|error: too_long"},
      {"LockDevice", "L", "ld", "OK", true, "<none>", {}, nullptr},
      {"LockDevice", "L", "ld", "refused", true, "<none>", {}, "4|error: refused"},
      {"SetDisconnectTimeout", "L", "ld", "OK", true, "<none>", {}, nullptr},
      {"SetDisconnectTimeout", "L", "ld", "bad", true, "<none>", {}, "4|error: bad"},
      {"DisconnectDevice", "R", "d1", "OK", true, "<none>", {}, nullptr},
      {"DisconnectDevice", "R", "d1", "offline", true, Error(IDS_ERROR_OFFLINE, IDS_ERROR_OFFLINE),
       {}, "4|offline: can't disconnect"},
      {"DisconnectDevice", "R", "d1", "other", true,
       Error(IDS_ERROR_OPERATION_ERROR, IDS_ERROR_DISCONNECT), {}, nullptr},
      {"ChangeConnectionParameters", "R", "d1", "OK", false, "<none>", {}, nullptr},
      {"ChangeConnectionParameters", "R", "d1", "other", false,
       Error(IDS_ERROR_OPERATION_ERROR, IDS_ERROR_SET_COMPRESSION), {}, nullptr},
      {"ForgetConnection", "R", "d1", "OK", true, "<none>", {}, nullptr},
      {"ForgetConnection", "R", "d1", "other", true, Error(-1, IDS_ERROR_OPERATION_ERROR), {},
       nullptr},
      {"SetComportName", "R", "d1", "OK", false, "<none>", {}, nullptr},
      {"SetComportName", "R", "d1", "name_in_use", false,
       Error(IDS_ERROR_SET_COMPORT_NAME, IDS_ERROR_SET_COMPORT_NAME_DESCR), {"EditItem R d1"},
       "4|port is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.word);
    Pending(c.node, c.device);
    // Pending has marked the device busy; this undoes it for the commands whose row is not busy
    // while they run.
    if (!c.busy_before) model_->FinishDeviceOperation(c.node, c.device, 4, true);
    Result(c.command, "finished", c.word);
    EXPECT_FALSE(Busy(c.node, c.device));
    EXPECT_EQ(RowError(c.node, c.device), c.error);
    EXPECT_EQ(window_.Take(), c.window);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
    std::string node, device;
    // TakeCommand returning false shows that the entry was used up. An entry left behind after an
    // error would give its row to a later command with the same id.
    EXPECT_FALSE(controller_->TakeCommand(kId, node, device)) << "the handler took it";
  }
}

TEST_F(ControllerResultsTest, LockResultFinishesLockOrUnlock) {
  // A failed lock leaves the row unlocked, a failed unlock locked: the
  // finish kind follows the command's "locked".
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    Json::Value parameters(Json::objectValue);
    parameters["locked"] = locked;
    Pending("L", "ld");
    Result("LockDevice", "finished", "OK", parameters);
    const auto record = model_->FindDevice("L", "ld");
    auto lock = model_->LockNodes();
    EXPECT_EQ(record->locked, locked);
  }
}

TEST_F(ControllerResultsTest, RefusedUnlockKeepsTheRowLockedWithTheLibrarysWord) {
  // The row is first locked by a successful command; otherwise the final check for a locked row
  // would not show that the refused unlock kept that state.
  Json::Value parameters(Json::objectValue);
  parameters["locked"] = true;
  Pending("L", "ld");
  Result("LockDevice", "finished", "OK", parameters);
  parameters["locked"] = false;
  Pending("L", "ld");
  Result("LockDevice", "finished", "access_denied", parameters);
  EXPECT_FALSE(Busy("L", "ld"));
  // The library's word has no UI text of its own here, so it stands unchanged as both header and
  // text.
  EXPECT_EQ(RowError("L", "ld"), "access_denied|access_denied");
  const auto record = model_->FindDevice("L", "ld");
  auto lock = model_->LockNodes();
  EXPECT_TRUE(record->locked);
}

TEST_F(ControllerResultsTest, LogoutResult) {
  Json::Value other(Json::objectValue);
  other["id_comp"] = "R";
  Json::Value own(Json::objectValue);
  own["id_comp"] = "L";
  // An empty device remembers the command for the computer as a whole. It is repeated before each
  // result because the previous one used up the entry.
  controller_->RememberCommand(kId, "R", "");
  Result("LogoutComputer", "timeout", "", other);
  EXPECT_EQ(window_.Take(), Calls{Note(IDS_ERROR_TIMED_OUT)});
  controller_->RememberCommand(kId, "R", "");
  Result("LogoutComputer", "finished", "failed", other);
  EXPECT_EQ(window_.Take(), Calls{Note(IDS_ERROR_LOGOUT)});
  controller_->RememberCommand(kId, "R", "");
  Result("LogoutComputer", "finished", "OK", other);
  EXPECT_TRUE(window_.Take().empty()) << "another computer's logout changes no page";
  // The "id_comp" of the parameters decides whose logout this is. For "R" the local computer's id
  // has to survive.
  EXPECT_EQ(model_->LocalNodeId(), "L");

  // Gives the account a team to lose on logout; the Take after it drops the calls this causes.
  model_->SetTeamInfo(Parse(R"({"name": "Lab"})"));
  delegate_.Take();
  controller_->RememberCommand(kId, "L", "");
  Result("LogoutComputer", "finished", "OK", own);
  EXPECT_EQ(window_.Take(), (Calls{"SelectPage 7", "SetPageMode 7 0"}));
  EXPECT_EQ(model_->LocalNodeId(), "");
  EXPECT_TRUE(model_->GetOrderedNodes().empty());
  // Only the last call is pinned: the title changes after the other model updates, whose number
  // and order are left open.
  const Calls calls = delegate_.Take();
  EXPECT_EQ(calls.back(), "TitleChanged");
}

TEST_F(ControllerResultsTest, ProxySettingsResult) {
  // No command is remembered in this test: the handler needs no row, so it works without an entry.
  Result("SetProxySettings", "timeout", "");
  EXPECT_EQ(window_.Take(), Calls{"Notification 1 @timeout"});
  Result("SetProxySettings", "finished", "invalid_host");
  // The library's word is shown as it is, and a timeout is shown as "@timeout".
  EXPECT_EQ(window_.Take(), Calls{"Notification 1 invalid_host"});
  const auto settings =
      control::ProxySettings::Create(true, "socks5", "p.example", "1080", "false", false, "", "");
  // The settings travel as the event's parameters, and the model must take them over only from a
  // successful result.
  Result("SetProxySettings", "finished", "OK", control::ProxySettings::ToJson(*settings));
  EXPECT_TRUE(window_.Take().empty());
  ASSERT_NE(model_->GetProxySettings(), nullptr);
  EXPECT_EQ(model_->GetProxySettings()->proxy_host, "p.example");
  EXPECT_EQ(model_->GetProxySettings()->proxy_type, "socks5");
}

TEST_F(ControllerResultsTest, ResultsThatReachNoHandler) {
  // An id nobody remembered changes nothing.
  Result("DisconnectDevice", "finished", "offline");
  EXPECT_EQ(RowError("R", "d1"), "<none>");
  EXPECT_TRUE(window_.Take().empty());
  EXPECT_TRUE(delegate_.Take().empty());

  Result("DisconnectAll", "finished", "OK");
  EXPECT_TRUE(GuiLog().Contains("No handler for result of command DisconnectAll"));

  // A finished command without a result keeps its entry.
  Pending("R", "d1");
  // The "result" is a string and not an object, so it counts as missing. The controller then
  // leaves both the entry and the busy flag alone, as the two checks and the last line show.
  Json::Value event = Parse(R"({"event": "command_result", "id_cmd": 7, "status": "finished",
                                "parameters": {"command": "ConnectDevice"}, "result": "OK"})");
  controller_->ProcessDllEvents(event);
  EXPECT_TRUE(GuiLog().Contains("Command has finished but has no result"));
  EXPECT_TRUE(Busy("R", "d1"));
  // Parameters of the wrong shape read as absent: no command, no handler.
  controller_->ProcessDllEvents(Parse(R"({"event": "command_result", "id_cmd": "7x",
                                          "status": "timeout", "parameters": [1]})"));
  std::string node, device;
  // Entry 7 from Pending must have survived both malformed events. TakeCommand also removes it, so
  // this check can be made only once.
  EXPECT_TRUE(controller_->TakeCommand(kId, node, device));
}

}  // namespace
}  // namespace corvane::testing
