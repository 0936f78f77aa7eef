/*
 * Drives the controller's commands against a scripted control library and a recording window. One
 * table of commands feeds two tests, one with a library that accepts each call and one with a
 * library that refuses it. A case scripts the replies, clears the device rows, runs the command,
 * then compares the library call, the window calls, the remembered command and the row's busy
 * mark. The remaining tests cover proxy settings, disconnecting all, and the checks made on an
 * invite before it is sent. Replies have to be scripted before the command runs, since the
 * controller acts on the returned id at once.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/controller.h"
#include "gui/ui_text.h"
#include "tests/gui/controller_fixture.h"

namespace corvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Each call returns 5, the id under which the tests then look for the remembered command. A
// command added to the table needs its reply here too, or it counts as refused.
const char* kAllAccepted = R"({
  "CV_LoginComputerAsync": {"result": 5}, "CV_LoginComputerByTokenAsync": {"result": 5},
  "CV_SetProxySettingsAsync": {"result": 5}, "CV_DisconnectAllAsync": {"result": 5},
  "CV_LogoutComputerAsync": {"result": 5}, "CV_SetComputerNameAsync": {"result": 5},
  "CV_ConnectDeviceAsync": {"result": 5}, "CV_DisconnectDeviceAsync": {"result": 5},
  "CV_ChangeConnectionParametersAsync": {"result": 5}, "CV_ForgetConnectionAsync": {"result": 5},
  "CV_MakeInviteAsync": {"result": 5}, "CV_AcceptInviteAsync": {"result": 5},
  "CV_DelInviteAsync": {"result": 5}, "CV_LockDeviceAsync": {"result": 5},
  "CV_SetDisconnectTimeoutAsync": {"result": 5}, "CV_SetDeviceDescriptionAsync": {"result": 5},
  "CV_SetComportNameAsync": {"result": 5}})";

// One row serves both the accepting and the refusing test, so before must hold what the window is
// told ahead of the library's answer.
struct CommandCase {
  const char* name;
  std::function<void(CController&)> act;
  const char* call;
  const char* args;        // JSON array
  Calls before;            // window calls when accepted
  const char* node;        // remembered under id 5; null: nothing remembered
  // Read only when node is set. An empty text, as for logout, stands for a command on a whole
  // computer and not on one device.
  const char* device;
  bool busy;               // the device row is busy afterwards
};

class ControllerCommandsTest : public AccountControllerTest {};

// Connection parameters travel as JSON text inside the argument array, so they are compared
// character by character: key order, spacing, and reconnect as a text beside keepdev as a boolean
// all matter. Accepting or deleting an invite sends only the invite's id, yet the row of R and d1
// is remembered. Commands on own devices send "local" but remember "L".
std::vector<CommandCase> Commands() {
  return {
      {"login", [](CController& c) { c.LoginComputer("a@example.com", "pw"); },
       "CV_LoginComputerAsync", R"(["a@example.com", "pw", -1])", {"SetPageMode 2 1"}, nullptr,
       nullptr, false},
      {"token login", [](CController& c) { c.LoginComputerByToken("tok"); },
       "CV_LoginComputerByTokenAsync", R"(["tok", -1])", {"SetPageMode 2 1"}, nullptr, nullptr,
       false},
      {"logout", [](CController& c) { c.LogoutComputer("R"); }, "CV_LogoutComputerAsync",
       R"(["R", -1])", {}, "R", "", false},
      {"computer name", [](CController& c) { c.SetComputerName("R", "Box"); },
       "CV_SetComputerNameAsync", R"(["R", "Box", -1])", {}, "R", "", false},
      {"connect",
       [](CController& c) { c.ConnectRemoteDev("R", "d1", "lz4", true, false); },
       "CV_ConnectDeviceAsync",
       R"(["R", "d1", "{\"compress\":\"lz4\",\"keepdev\":false,\"reconnect\":\"true\"}", -1])", {},
       "R", "d1", true},
      {"connect without reconnect, keeping the device",
       [](CController& c) { c.ConnectRemoteDev("R", "d1", "none", false, true); },
       "CV_ConnectDeviceAsync",
       R"(["R", "d1", "{\"compress\":\"none\",\"keepdev\":true,\"reconnect\":\"false\"}", -1])",
       {}, "R", "d1", true},
      {"disconnect", [](CController& c) { c.DisconnectDevice("R", "d1"); },
       "CV_DisconnectDeviceAsync", R"(["R", "d1", -1])", {}, "R", "d1", true},
      {"connection parameters",
       [](CController& c) { c.ChangeConnectionParameters("R", "d1", Parse(R"({"compress": "zlib"})")); },
       "CV_ChangeConnectionParametersAsync", R"(["R", "d1", "{\"compress\":\"zlib\"}", -1])", {},
       "R", "d1", false},
      {"forget", [](CController& c) { c.ForgetConnection("R", "d1"); },
       "CV_ForgetConnectionAsync", R"(["R", "d1", -1])", {}, "R", "d1", true},
      {"invite", [](CController& c) { c.AddInvite("R", "d1", "x@example.com"); },
       "CV_MakeInviteAsync", R"(["R", "d1", "x@example.com", -1])", {}, "R", "d1", true},
      {"accept invite", [](CController& c) { c.AcceptInvite("R", "d1", "i9"); },
       "CV_AcceptInviteAsync", R"(["i9", -1])", {}, "R", "d1", true},
      {"delete invite", [](CController& c) { c.DelInvite("R", "d1", "i9"); },
       "CV_DelInviteAsync", R"(["i9", -1])", {}, "R", "d1", true},
      {"lock remembers the own id, not \"local\"",
       [](CController& c) { c.LockDevice("ld", true); }, "CV_LockDeviceAsync",
       R"(["local", "ld", 1, -1])", {}, "L", "ld", true},
      {"unlock", [](CController& c) { c.LockDevice("ld", false); }, "CV_LockDeviceAsync",
       R"(["local", "ld", 0, -1])", {}, "L", "ld", true},
      {"disconnect time-out", [](CController& c) { c.SetDisconnectTimeout("ld", 30); },
       "CV_SetDisconnectTimeoutAsync", R"(["local", "ld", 30, -1])", {}, "L", "ld", true},
      {"description", [](CController& c) { c.SetDeviceDescription("ld", "scanner"); },
       "CV_SetDeviceDescriptionAsync", R"(["local", "ld", "scanner", -1])", {}, "L", "ld", false},
      {"serial port name", [](CController& c) { c.SetComportName("R", "d1", "ttyV0"); },
       "CV_SetComportNameAsync", R"(["R", "d1", "ttyV0", -1])", {}, "R", "d1", false},
  };
}

TEST_F(ControllerCommandsTest, EachCommandCallsTheLibraryAndRemembersItsRow) {
  for (const CommandCase& c : Commands()) {
    SCOPED_TRACE(c.name);
    Script(kAllAccepted);
    // The cases share two device rows. Without clearing them, the busy mark left by "disconnect"
    // would still be there when "connection parameters" expects an idle row.
    model_->FinishDeviceOperation("R", "d1", 4, true);
    model_->FinishDeviceOperation("L", "ld", 4, true);
    c.act(*controller_);
    const auto calls = fake_cv_api::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["call"].asString(), c.call);
    // Both sides are parsed values, so spacing in the table's outer array does not matter.
    EXPECT_EQ(calls[0]["args"], Parse(c.args));
    EXPECT_EQ(window_.Take(), c.before);
    std::string node, device;
    // The two logins belong to no row, so nothing may be found under their id.
    if (c.node == nullptr) {
      EXPECT_FALSE(controller_->TakeCommand(5, node, device));
    } else {
      ASSERT_TRUE(controller_->TakeCommand(5, node, device));
      EXPECT_EQ(node, c.node);
      EXPECT_EQ(device, c.device);
      EXPECT_FALSE(controller_->TakeCommand(5, node, device)) << "taken once";
      EXPECT_EQ(Busy(node, device), c.busy);
    }
  }
}

TEST_F(ControllerCommandsTest, ARefusedCommandShowsTheNoticeAndRemembersNothing) {
  const std::string notice = "Notification 1 " + UiTextUtf8(IDS_ERROR_OPERATION_ERROR);
  for (const CommandCase& c : Commands()) {
    SCOPED_TRACE(c.name);
    Script("{}");  // every command refused with 0
    model_->FinishDeviceOperation("R", "d1", 4, true);
    model_->FinishDeviceOperation("L", "ld", 4, true);
    c.act(*controller_);
    // The window first gets the same calls as on success, then the login page's mode is set back.
    // A refused token login gives "SetPageMode 2 1", "SetPageMode 2 0", "SetPageMode 3 0" and the
    // notice, in that order.
    Calls expected = c.before;
    if (!expected.empty()) {
      expected.push_back("SetPageMode 2 0");
      if (std::string(c.call) == "CV_LoginComputerByTokenAsync") expected.push_back("SetPageMode 3 0");
    }
    expected.push_back(notice);
    EXPECT_EQ(window_.Take(), expected);
    std::string node, device;
    // A refusal returns 0, so a command wrongly remembered would be found under that id.
    EXPECT_FALSE(controller_->TakeCommand(0, node, device));
    // Both rows are checked, whichever one the case used: a refused command must not leave its row
    // busy.
    EXPECT_FALSE(Busy("R", "d1"));
    EXPECT_FALSE(Busy("L", "ld"));
  }
}

TEST_F(ControllerCommandsTest, ProxySettingsGoAsTheirCompactJson) {
  Script(kAllAccepted);
  controller_->SetProxySettings(
      control::ProxySettings::Create(true, "http", "h", "8080", "true", true, "u", "pw"));
  const auto calls = fake_cv_api::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"].asString(), "CV_SetProxySettingsAsync");
  // The settings are sent as text in the first argument. Parsing it back compares the values with
  // those of an equal settings object, whatever the order of keys.
  Json::Value sent;
  ASSERT_TRUE(Core::ParseJson(calls[0]["args"][0].asString(), sent));
  EXPECT_EQ(sent, control::ProxySettings::ToJson(*control::ProxySettings::Create(
                      true, "http", "h", "8080", "true", true, "u", "pw")));
  EXPECT_EQ(calls[0]["args"][1].asInt(), -1);
  EXPECT_TRUE(window_.Take().empty());
}

TEST_F(ControllerCommandsTest, DisconnectAllOnlyWhileTheServerIsAway) {
  // State 1 must make no call at all, while 0 and -1 must each make exactly one.
  for (int state : {1, 0, -1}) {
    SCOPED_TRACE(state);
    // The call is refused here as well, and unlike the commands in the table this one must show no
    // notice.
    Script("{}");
    model_->SetServerState(state);
    controller_->DisconnectAll();
    EXPECT_EQ(CallNames(), state == 1 ? Calls{} : Calls{"CV_DisconnectAllAsync"});
    EXPECT_TRUE(window_.Take().empty()) << "a refusal shows nothing";
  }
}

TEST_F(ControllerCommandsTest, InviteChecksBeforeSending) {
  Invite("i1", "acc@example.com", "accepted");
  Invite("i2", "wait@example.com", "created");
  const std::string title = UiTextUtf8(IDS_ERROR_INVITE_TITLE);
  struct Case {
    const char* email;
    // Also the expected busy mark: the row becomes busy only when the invite really goes out.
    bool sent;
    Calls window;
  };
  // An empty address is dropped silently, a malformed one gets a notice, and one already invited
  // gets a dialog whose text depends on whether that invite is accepted or still waiting.
  const Case cases[] = {
      {"", false, {}},
      {"a@b.c", false, {"Notification 1 " + UiTextUtf8(IDS_ERROR_INVALID_EMAIL)}},
      {"acc@example.com", false,
       {"Dialog 7 " + title + "||" +
        FillPlaceholder(UiTextUtf8(IDS_ERROR_INVITE_DUPLICATE_ACCEPTED), "{email}",
                        "acc@example.com")}},
      {"wait@example.com", false,
       {"Dialog 7 " + title + "||" +
        FillPlaceholder(UiTextUtf8(IDS_ERROR_INVITE_DUPLICATE_SENT), "{email}",
                        "wait@example.com")}},
      {"Acc@example.com", true, {}},  // compared case-sensitively
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // The library would accept the invite, so a missing call can only come from the controller's
    // own checks.
    Script(kAllAccepted);
    model_->FinishDeviceOperation("R", "d1", 10, true);
    controller_->AddInvite("R", "d1", c.email);
    EXPECT_EQ(CallNames(), c.sent ? Calls{"CV_MakeInviteAsync"} : Calls{});
    EXPECT_EQ(window_.Take(), c.window);
    EXPECT_EQ(Busy("R", "d1"), c.sent);
  }
}

}  // namespace
}  // namespace corvane::testing
