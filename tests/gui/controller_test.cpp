/*
 * Drives a CController against a scripted library and checks what comes out at its far ends: the
 * calls the library recorded, the pages and notes the window was asked for, the delegate calls,
 * the log and the model. A test usually sets the library's answers with Script, starts the
 * controller, then feeds JSON event arrays through Dispatch. Take on the window or delegate hands
 * over the calls since the last Take, so it is also used to throw away what the set-up caused.
 * Proxy settings arrive on the controller's own loop and have to be waited for; the effects of
 * dispatched events are checked straight after the call.
 */
#include "gui/controller.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/ui_text.h"
#include "tests/gui/controller_fixture.h"
#include "tests/support/eventually.h"

namespace corvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Builds the text the window records for a notification. The wording comes from the text table by
// its entry, so the expectations hold when a text is reworded.
std::string Note(int type, int entry) {
  return "Notification " + std::to_string(type) + " " + UiTextUtf8(entry);
}

// The library answers with JSON inside JSON: "out" holds the settings as a compact string, not as
// a nested object, so they are serialised once on their own and again as part of the answer. The
// flag and the port are strings too.
std::string ProxyAnswer(const std::string& host) {
  Json::Value settings(Json::objectValue);
  settings["proxy_settings"]["proxy_enabled"] = "true";
  settings["proxy_settings"]["proxy_type"] = "http";
  settings["proxy_settings"]["proxy_host"] = host;
  settings["proxy_settings"]["proxy_port"] = "3128";
  Json::Value answer(Json::objectValue);
  answer["result"] = 1;
  answer["out"] = Core::JsonCompact(settings);
  return Core::JsonCompact(answer);
}

std::string ProxyHost(const CModel& model) {
  const auto settings = model.GetProxySettings();
  return settings ? settings->proxy_host : "<none>";
}

// Carries no "server" member, so it moves the pipe and leaves the model's server state as it was.
const char* kPipeUp = R"([{"event": "status_changed", "status": {"pipe": "connected"}}])";

// --- Life cycle ---

TEST_F(ControllerTest, StartRunsTheLibraryThenShowsTheNoServicePage) {
  controller_->Start(&window_);
  // The order is part of the check: the library is initialised and its events enabled before the
  // callback is registered.
  EXPECT_EQ(CallNames(), (Calls{"CV_InitLibrary", "CV_EnableEvents", "CV_SetEventCallback"}));
  EXPECT_EQ(fake_cv_api::Calls().at(1)["args"], Parse("[1]"));
  EXPECT_EQ(window_.Take(), Calls{"SelectPage 8"});
  EXPECT_EQ(controller_->GetPipeState(), kPipeDisconnected);
  EXPECT_TRUE(GuiLog().Contains("corvane library initialized"));
}

TEST_F(ControllerTest, StartWithoutWindowDecidesPagesAndShowsNone) {
  // With no window the pipe and server states must still advance; the login request is there
  // because it would otherwise select a page and show a note.
  controller_->Start(nullptr);
  Dispatch(R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}},
               {"event": "login_required", "server_error": "no_node"}])");
  EXPECT_EQ(controller_->GetPipeState(), kPipeConnected);
  EXPECT_EQ(model_->ServerState(), 1);
  EXPECT_TRUE(window_.Take().empty());
}

TEST_F(ControllerTest, StopIsCleanTwiceAndWithoutStart) {
  // Stop does not depend on an earlier Start: each of the two calls reaches CV_DeinitLibrary.
  controller_->Stop();
  controller_->Stop();
  EXPECT_EQ(CallNames(), (Calls{"CV_DeinitLibrary", "CV_DeinitLibrary"}));
  controller_->Start(&window_);
  controller_->Stop();
  // Drops the calls recorded since Start, so that a page selected by the login request below would
  // be the only thing left to find.
  window_.Take();
  Dispatch(R"([{"event": "login_required"}])");
  EXPECT_TRUE(window_.Take().empty()) << "a stopped controller reaches no window";
}

TEST_F(ControllerTest, ProxySettingsAreFetchedWhenTheLinkComesUpFromDisconnected) {
  // The array gives one answer per call, in order. The host in the model therefore tells which
  // fetch filled it.
  Script(R"({"CV_GetProxySettings": [)" + ProxyAnswer("first") + "," + ProxyAnswer("second") +
         "]}");
  Start();
  window_.shown = kPageDevices;
  Dispatch(kPipeUp);  // 1 -> 2
  // The fetch runs on the controller's loop, so the model fills some time after Dispatch returns.
  // Waiting here also keeps the first fetch apart from the transitions that follow.
  ASSERT_TRUE(Eventually([&] { return ProxyHost(*model_) == "first"; }));
  // A broken pipe is state 3, not 1. If coming back from it fetched as well, that fetch would use
  // up "second" and the count below would be 3 instead of 2.
  Dispatch(R"([{"event": "status_changed", "status": {"pipe": "broken"}}])");
  Dispatch(kPipeUp);  // 3 -> 2: no fetch
  Dispatch(R"([{"event": "status_changed", "status": {"pipe": "disconnected"}}])");
  Dispatch(kPipeUp);  // 1 -> 2
  ASSERT_TRUE(Eventually([&] { return ProxyHost(*model_) == "second"; }));
  // The loop runs in posting order: a fetch for 3 -> 2 would have come first.
  EXPECT_EQ(CountCalls("CV_GetProxySettings"), 2);
  EXPECT_EQ(fake_cv_api::Calls().back()["args"], Parse("[-1]"));
}

TEST_F(ControllerTest, ALinkUpDuringStartStillFetchesTheProxySettings) {
  // The library may report the link while Start is still registering.
  Script(R"({"CV_SetEventCallback": {"result": 1, "before": true, "events": [
               {"after_ms": 0, "event": {"event": "status_changed",
                                         "status": {"pipe": "connected"}}}]},
             "CV_GetProxySettings": )" + ProxyAnswer("early") + "}");
  // The pipe comes up inside the CV_SetEventCallback call, before Start has returned. The settings
  // reach the model only if a fetch asked for that early is kept and run.
  controller_->Start(&window_);
  EXPECT_TRUE(Eventually([&] { return ProxyHost(*model_) == "early"; }));
}

TEST_F(ControllerTest, AnUnparsableProxyAnswerKeepsTheModelsSettings) {
  model_->SetProxySettings(control::ProxySettings::Create(true, "http", "kept", "1", "true", false,
                                                          "", ""));
  // The call itself succeeds with result 1; it is the text in "out" that breaks off after the
  // member name and cannot be parsed.
  Script(R"({"CV_GetProxySettings": {"result": 1, "out": "{\"proxy_settings\": "}})");
  Start();
  window_.shown = kPageDevices;
  Dispatch(kPipeUp);
  // The count rises when the library is called, which is before the answer has been dealt with.
  // Checking the model at this point could pass too early, hence the join that follows.
  ASSERT_TRUE(Eventually([&] { return CountCalls("CV_GetProxySettings") == 1; }));
  controller_.reset();  // joins the loop, so the fetch has ended
  EXPECT_EQ(ProxyHost(*model_), "kept");
  // The member is null after the reset, so it gets a new controller on the same model before the
  // test body ends.
  controller_ = std::make_shared<CController>(model_);
}

// --- Event dispatch ---

TEST_F(ControllerTest, EventsOfOneArrayAreLoggedThenHandledInOrder) {
  Script(R"({"CV_GetEvents": {"result": 1, "out":
      "[{\"event\": \"misc_info\", \"email\": \"a@example.com\"},
        {\"event\": \"computer_changed\", \"comp_info\": {\"id_comp\": \"R\", \"status\": \"online\"}}]"}})");
  Start();
  std::vector<std::string> seen;
  // The hook runs inside the delegate call and looks at the log at that moment. Seeing "+first"
  // without "+second" during AccountChanged proves that the second event is not logged until the
  // first has been handled.
  delegate_.hook = [&](const std::string& call) {
    seen.push_back(call + (GuiLog().Contains("event: misc_info") ? " +first" : "") +
                   (GuiLog().Contains("event: computer_changed") ? " +second" : ""));
  };
  // Enters where the library does: a static function without arguments, which has to find the
  // started controller and fetch the event text through CV_GetEvents.
  CController::OnDllEventCallback();
  // The hook refers to the local `seen`, while the delegate belongs to the fixture and outlives
  // it. It must be cleared before the test returns.
  delegate_.hook = nullptr;
  EXPECT_EQ(seen, (Calls{"AccountChanged +first", "RefreshDevices +first +second"}));
  EXPECT_EQ(model_->Email(), "a@example.com");
  EXPECT_EQ(model_->GetNodeName("R"), "");  // the record exists, without a name
  // The count is what proves that the record exists; the empty name alone would not.
  EXPECT_EQ(model_->GetOrderedNodes().size(), 1u);
}

TEST_F(ControllerTest, ComputerChangedUpdatesRemovesOrIgnores) {
  struct Case {
    const char* name;
    Json::Value comp_info;
    size_t computers;  // of the two the model holds before
  };
  Json::Value local_deleted = Computer("L", "deleted", "", true);
  Json::Value zero = Computer("0");
  Json::Value empty = Computer("");
  const Case cases[] = {
      {"the own computer deleted is updated", local_deleted, 2},
      {"another computer deleted is removed", Computer("R", "deleted"), 1},
      {"id 0 changes nothing", zero, 2},
      {"an empty id changes nothing", empty, 2},
      {"a new computer is added", Computer("N"), 3},
  };
  // The model is rebuilt for each case with the own computer L and the other computer R, so the
  // counts start from 2: deleting R gives 1, adding N gives 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->Reset();
    model_->SetLocalNodeId("L");
    model_->UpdateNode(Computer("L", "online", "", true));
    model_->UpdateNode(Computer("R"));
    Json::Value event(Json::objectValue);
    event["event"] = "computer_changed";
    event["comp_info"] = c.comp_info;
    // Hands over one event object directly, without an array around it.
    controller_->ProcessDllEvents(event);
    EXPECT_EQ(model_->GetOrderedNodes().size(), c.computers);
  }
  // Runs on the model the last case left, which holds L, R and N. The 3 below depends on that case
  // staying last.
  Dispatch(R"([{"event": "computer_changed", "comp_info": "not an object"},
               {"event": "computer_changed"}])");
  EXPECT_EQ(model_->GetOrderedNodes().size(), 3u);
}

TEST_F(ControllerTest, MiscInfoFillsTheAccountAndLeavesWhatIsEmpty) {
  model_->SetNick("old");
  // Two answers for two misc_info events: the account is read on each event, even when the event's
  // own members are all empty. The first read succeeds and the second fails with result 0.
  Script(R"({"CV_GetAccountInfo": [{"result": 1, "out": "{\"username\": \"ann\", \"subacc\": \"true\"}"},
                                   {"result": 0}]})");
  Dispatch(R"([{"event": "misc_info", "email": "", "server_version": "", "nick": ""}])");
  EXPECT_EQ(model_->Nick(), "old");
  // This also shows that storing the account record makes no delegate call by itself.
  EXPECT_TRUE(delegate_.Take().empty()) << "empty members change nothing";
  EXPECT_TRUE(model_->HasAccountDetails());
  EXPECT_EQ(model_->AccountUserName(), "ann");
  EXPECT_TRUE(model_->IsTeamMember());

  Dispatch(R"([{"event": "misc_info", "email": "b@example.com", "server_version": "7.1",
                "nick": "bee"}])");
  EXPECT_EQ(model_->Email(), "b@example.com");
  EXPECT_EQ(model_->ServerVersion(), "7.1");
  EXPECT_EQ(model_->Nick(), "bee");
  // Three members changed but two calls are expected, so notifications are not one per member.
  EXPECT_EQ(delegate_.Take(), (Calls{"AccountChanged", "TitleChanged"}));
  // A failed read drops the record of the earlier event instead of keeping outdated details.
  EXPECT_FALSE(model_->HasAccountDetails()) << "an account record that cannot be read";
}

TEST_F(ControllerTest, LoggedEventsHideSecretsAndConnectionStatusIsNotLogged) {
  // Both secrets contain the same marker word, so a single search of the log covers the login key
  // and the proxy password, which sits one level deeper.
  Dispatch(R"([
    {"event": "command_result", "id_cmd": 4, "status": "finished", "result": {"error": "KEY_USED"},
     "parameters": {"command": "LoginComputerByToken", "key": "tok-SECRET-1"}},
    {"event": "command_result", "id_cmd": 5, "status": "finished", "result": {"error": "bad"},
     "parameters": {"command": "SetProxySettings",
                    "proxy_auth": {"proxy_user": "u", "proxy_passwd": "pw-SECRET-2"}}},
    {"event": "connection_status", "id_comp": "R", "id_device": "d", "status": "connected",
     "stats": {"kbytes_in": 2.5, "kbytes_out": 1}}])");
  EXPECT_TRUE(GuiLog().Contains("JSON|event: command_result: LoginComputerByToken {4}: finished:"));
  EXPECT_TRUE(GuiLog().Contains("event: command_result: SetProxySettings {5}: finished:"));
  // The mask has to be present. Without this check the search for the marker would also pass if
  // the parameters were not logged at all.
  EXPECT_TRUE(GuiLog().Contains("*****"));
  EXPECT_FALSE(GuiLog().Contains("SECRET"));
  EXPECT_FALSE(GuiLog().Contains("connection_status"));
  const auto status = model_->GetConnectionStatus("R", "d");
  ASSERT_NE(status, nullptr) << "the status reached the model unlogged";
}

TEST_F(ControllerTest, BannersAndTeamOnlyWithTheirMembers) {
  struct Case {
    const char* event;
    Calls model_calls;
  };
  const Case cases[] = {
      {R"({"event": "banner"})", {}},
      {R"({"event": "banner", "x_banners": {"banners": {"b1": {"valid": "true", "text": "t"}}}})",
       {"UpdateBanners"}},
      {R"({"event": "team_info"})", {}},
      {R"({"event": "team_info", "team": {"name": "Lab"}})", {"TitleChanged"}},
      {R"({"event": "multiconn_bwlist", "team": {"name": "Other"}})", {}},
  };
  // The cases share one model without a reset. The last one carries a team under another event
  // name and must change nothing: the event's name decides, not the members it holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    controller_->ProcessDllEvents(Parse(c.event));
    EXPECT_EQ(delegate_.Take(), c.model_calls);
  }
  EXPECT_EQ(model_->GetBanners().size(), 1u);
}

TEST_F(ControllerTest, UnparsableOrNonArrayEventTextsDispatchNothing) {
  // Three ways to be unusable: an array cut off in the middle, an object where an array is
  // expected, and an array whose items are not objects or have a name that is not a string.
  for (const char* text : {"[{\"event\": \"misc_info\", \"email\": ", "{\"event\": \"misc_info\"}",
                           "[1, \"two\", null, {\"event\": 3}]"}) {
    SCOPED_TRACE(text);
    Json::Value answers(Json::objectValue);
    answers["CV_GetEvents"]["result"] = 1;
    answers["CV_GetEvents"]["out"] = text;
    Script(Core::JsonCompact(answers));
    controller_->Start(&window_);
    // Start selects a page of its own, which must not be mistaken for an effect of the event text.
    window_.Take();
    delegate_.Take();
    CController::OnDllEventCallback();
    EXPECT_TRUE(delegate_.Take().empty());
    EXPECT_TRUE(window_.Take().empty());
    controller_->Stop();
  }
  // 33 is the length of the first text, the one cut off after "email": and a space. The log gets
  // the size in place of the content.
  EXPECT_TRUE(GuiLog().Contains("Error parsing json event form dll: 33 bytes"));
  EXPECT_FALSE(GuiLog().Contains("misc_info")) << "a text that cannot be masked is not logged";
}

// --- Page state machine ---

struct PageCase {
  const char* name;
  int pipe;                 // stored before the events
  int shown;                // the page the window shows
  // Both "" and "0" stand for a computer without an identity in the cases below.
  const char* local_id;     // the model's own computer id
  // 1 is connected and 0 disconnected; -1 is what remains after the model has been cleared.
  int server_state;         // the model's server state
  // Events are handled in order, each seeing what the one before left behind. {"event": "@show",
  // "page": 9} changes the page the window shows in the middle of a case.
  const char* events;       // JSON array; {"event": "@update"} asks UpdatePage
  Calls calls;              // what the window is asked
  // As the cases show, 0 is busy, 1 disconnected, 2 connected and 3 broken. An unknown word and
  // "no_secure_link" both end in 1.
  int pipe_after;
  int server_after;
};

// A login request selects the page first and then shows the note on it. The type is 1 for the
// reason no_node and 0 for the other texts.
Calls Login(int type, int entry) { return {"SelectPage 2", Note(type, entry)}; }

// In the expected calls page 2 is login, 7 splash, 8 no service, 9 offline, 10 upgrade and 11
// devices. The choice depends on the pipe, the server state, the own id, the page being shown and
// what earlier events left pending.
TEST_F(ControllerTest, PageStateMachine) {
  // The hint follows a login once. In the login case the result leads to "SelectPage 7" and
  // "SetPageMode 7 9", the first update gives "SelectPage 11" with this note, and the second gives
  // "SelectPage 11" alone.
  const std::string install = Note(0, IDS_INSTALL_CORVANE);
  // A kept login reason is used up by the next choice of page. On the devices page no_node first
  // gives the general text with type 0, the first update then gives the no_node text with type 1,
  // and the second update is back to the general text. An upgrade demand is different: it still
  // leads to page 10 after a login request came in between.
  const PageCase cases[] = {
      {"a busy pipe shows the no-service page", 2, kPageDevices, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "busy"}}])", {"SelectPage 8"}, 0, 1},
      {"an unknown pipe word means disconnected and clears the model", 2, kPageDevices, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "what"}}])", {"SelectPage 8"}, 1, -1},
      {"the splash page ignores a lost pipe", 2, kPageSplash, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "broken"}}])", {}, 2, 1},
      {"on the splash page a connected pipe is stored before the page is chosen", 1, kPageSplash,
       "L", 1, kPipeUp, {"SelectPage 11"}, 2, 1},
      {"a connected pipe without identity shows the splash page waiting", 1, kPageNoService, "0",
       1, kPipeUp, {"SelectPage 7", "SetPageMode 7 7"}, 2, 1},
      {"lost pipe then lost server in one event, the window still on devices", 2, kPageDevices,
       "L", 1, R"([{"event": "status_changed", "status": {"pipe": "broken", "server": "disconnected"}}])",
       {"SelectPage 8", "SelectPage 9"}, 3, 0},
      {"a lost server on the splash page changes the model only", 2, kPageSplash, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "disconnected"}}])", {}, 2, 0},
      {"the offline page while the server is away", 2, kPageSplash, "L", 0,
       R"([{"event": "@update"}])", {"SelectPage 9"}, 2, 0},
      {"a connected server with identity shows the devices page", 2, kPageSplash, "L", 0,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}}])", {"SelectPage 11"},
       2, 1},
      {"a connected server without identity shows the splash page as it is", 2, kPageSplash, "",
       0, R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}}])",
       {"SelectPage 7"}, 2, 1},
      {"a connected server on the proxy page changes nothing, a later one tries again", 2,
       kPageProxy, "L", 0,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}},
           {"event": "@show", "page": 9},
           {"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}}])",
       {"SelectPage 11"}, 2, 1},
      {"a link the library cannot secure: its cause on the no-service page", 2, kPageDevices, "L",
       1, R"([{"event": "status_changed", "status": {"pipe": "no_secure_link", "pipe_error": "no suite"}}])",
       {"ServiceProblem no suite", "SelectPage 8"}, 1, -1},
      {"the cause goes once the link is up", 1, kPageNoService, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "no_secure_link", "pipe_error": "no suite"}},
           {"event": "status_changed", "status": {"pipe": "no_secure_link", "pipe_error": "no suite"}},
           {"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}}])",
       {"ServiceProblem no suite", "ServiceProblem ", "SelectPage 11"}, 2, 1},
      {"the service not running: the no-service page", 1, kPageNoService, "", -1,
       R"([{"event": "@update"}])", {"SelectPage 8"}, 1, -1},
      {"login request on the devices page: the general text, the reason kept for later", 2,
       kPageDevices, "L", 1,
       R"([{"event": "login_required", "server_error": "no_node"}, {"event": "@update"},
           {"event": "@update"}])",
       {"SelectPage 2", Note(0, IDS_LOGIN_REASON_OTHER), "SelectPage 2",
        Note(1, IDS_LOGIN_REASON_NO_NODE), "SelectPage 2", Note(0, IDS_LOGIN_REASON_OTHER)},
       2, 1},
      {"login request on the offline page", 2, kPageOffline, "L", 0,
       R"([{"event": "login_required", "server_error": "deleted"}])",
       Login(0, IDS_LOGIN_REASON_OTHER), 2, 0},
      {"reason deleted", 2, kPageNoService, "L", 1,
       R"([{"event": "login_required", "server_error": "deleted"}])",
       Login(0, IDS_LOGIN_REASON_DELETED), 2, 1},
      {"reason no_node", 2, kPageSplash, "", -1,
       R"([{"event": "login_required", "server_error": "no_node"}])",
       Login(1, IDS_LOGIN_REASON_NO_NODE), 2, -1},
      {"no reason", 2, kPageSplash, "", -1, R"([{"event": "login_required"}])",
       Login(0, IDS_LOGIN_REASON_OTHER), 2, -1},
      {"a login request with the pipe down shows the no-service page", 1, kPageNoService, "", -1,
       R"([{"event": "login_required"}])", {"SelectPage 8"}, 1, -1},
      {"an upgrade demand on the proxy page waits for the next choice", 2, kPageProxy, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "server_upgrade_required"}},
           {"event": "@update"}])",
       {"SelectPage 10"}, 2, 1},
      {"an upgrade demand on the splash page", 2, kPageSplash, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "server_upgrade_required"}}])",
       {"SelectPage 10"}, 2, 1},
      {"an upgrade demand on the upgrade page", 2, kPageUpgrade, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "server_upgrade_required"}}])", {}, 2,
       1},
      {"an upgrade demand on the devices page, and it stays", 2, kPageDevices, "L", 1,
       R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "server_upgrade_required"}},
           {"event": "login_required", "server_error": "no_node"}, {"event": "@update"}])",
       {"SelectPage 10", "SelectPage 2", Note(0, IDS_LOGIN_REASON_OTHER), "SelectPage 10"}, 2, 1},
      {"a login result leads to the devices page with the hint once", 2, kPageLogin, "L", 1,
       R"([{"event": "login_required"},
           {"event": "command_result", "id_cmd": 3, "status": "finished", "result": {"error": "OK"},
            "parameters": {"command": "LoginComputer"}},
           {"event": "@update"}, {"event": "@update"}])",
       {"SelectPage 2", Note(0, IDS_LOGIN_REASON_OTHER), "SetPageMode 2 0", "SetPageMode 3 0",
        "SelectPage 7", "SetPageMode 7 9", "SelectPage 11", install, "SelectPage 11"},
       2, 1},
      {"a server loss right after a login is not the offline page", 2, kPageSplash, "", 0,
       R"([{"event": "command_result", "id_cmd": 3, "status": "finished", "result": {"error": "OK"},
            "parameters": {"command": "LoginComputer"}},
           {"event": "@update"}])",
       {"SetPageMode 2 0", "SetPageMode 3 0", "SelectPage 7", "SetPageMode 7 9", "SelectPage 7",
        "SetPageMode 7 7"},
       2, 0},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller remembers things between events, such as a login reason or the install hint,
    // so each case needs a new one. The model is shared by the cases and is reset instead.
    controller_ = std::make_shared<CController>(model_);
    model_->Reset();
    Start();
    window_.shown = kPageNoService;
    // The pipe state lives in the controller and is set through its normal entry point. A new
    // controller already starts out disconnected, so that state needs no call.
    if (c.pipe != kPipeDisconnected) controller_->OnPipeChanged(c.pipe);
    // Id and server state are set after the pipe change, so that nothing it does to the model can
    // disturb the values of the case.
    model_->SetLocalNodeId(c.local_id);
    model_->SetServerState(c.server_state);
    // The shown page comes last because the set-up may have selected pages itself; Take then
    // discards those calls, leaving the ones caused by the events.
    window_.shown = c.shown;
    window_.Take();
    Dispatch(c.events);
    EXPECT_EQ(window_.Take(), c.calls);
    EXPECT_EQ(controller_->GetPipeState(), c.pipe_after);
    EXPECT_EQ(model_->ServerState(), c.server_after);
    controller_->Stop();
  }
}

TEST_F(ControllerTest, InstallHintOnlyWithoutOtherComputers) {
  Start();
  window_.shown = kPageNoService;
  controller_->OnPipeChanged(kPipeConnected);
  model_->SetLocalNodeId("L");
  model_->UpdateNode(Computer("L", "online", "", true));
  // The second computer is the point of the test: with L alone, the same sequence ends with the
  // install hint.
  model_->UpdateNode(Computer("R", "online", "", false));
  // The server has to count as connected, or the update after the login would return to the splash
  // page instead of going on to the devices.
  model_->SetServerState(1);
  window_.Take();
  Dispatch(R"([{"event": "command_result", "id_cmd": 3, "status": "finished",
                "result": {"error": "OK"}, "parameters": {"command": "LoginComputer"}},
               {"event": "@update"}])");
  const Calls calls = window_.Take();
  // The hint would come after "SelectPage 11", so it is enough that the page selection is the last
  // call.
  EXPECT_EQ(calls.back(), "SelectPage 11");
}

TEST_F(ControllerTest, StatusSetsTheDriverFlagsAndClearsTheShareKeyWhenTheServerGoes) {
  model_->SetShareSettingsKey("R|d");
  // There is no "pipe" member here: driver flags and server state are taken from a status that
  // does not mention the pipe.
  Dispatch(R"([{"event": "status_changed", "status": {"usb_driver": "OK", "serial_driver": "no",
                                                      "server": "disconnected"}}])");
  EXPECT_TRUE(model_->UsbDriverOk());
  EXPECT_FALSE(model_->SerialDriverOk());
  EXPECT_EQ(model_->ShareSettingsKey(), "");
  // Swaps the two words, so that each flag is seen both set and cleared and neither can be
  // following the other.
  Dispatch(R"([{"event": "status_changed", "status": {"usb_driver": "no", "serial_driver": "OK"}}])");
  EXPECT_FALSE(model_->UsbDriverOk());
  EXPECT_TRUE(model_->SerialDriverOk());
}

}  // namespace
}  // namespace corvane::testing
