// The controller's glue without a pipe: account facts, login requests,
// events rendered at fetch time, the proxy wait, and the waitable flag.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/dll_controller.h"
#include "control/dll_events.h"
#include "control/dll_model.h"
#include "control/node_record.h"
#include "control/waitable_flag.h"
#include "core/json_text.h"

namespace {

using namespace corvane;
using namespace corvane::control;
using namespace std::chrono_literals;

// Text that does not parse fails the test and is printed, but the helper still returns, so the
// checks after it run too.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// With no service behind it, a test plays the service by calling the controller's handlers and the
// model's setters directly, and plays the user by fetching events. Nothing runs in the background
// unless a test starts it, so most checks need no polling.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_.AttachModel(model_);
    controller_.EnableEvents(true);
  }
  // Fetching removes the events, so each call shows what was raised since the last one. An empty
  // string means that nothing was waiting, which differs from the empty list that a limit of 0
  // gives.
  std::string Events() {
    const std::string text = controller_.GetEvents(-1);
    return text.empty() ? "" : Core::JsonCompact(Parse(text));
  }

  // Members are destroyed in reverse order, so the controller goes before this reference to the
  // model does.
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  CDllController controller_;
};

TEST_F(Controller, MiscInfoKeepsTheAccountFactsAndANickPerEmail) {
  // A nick with neither an e-mail nor a version is dropped without an event.
  controller_.SetMiscInfo("", "", "ignored");
  EXPECT_EQ(Events(), "");
  controller_.SetMiscInfo("a@x", "7.1", "Boss");
  controller_.SetMiscInfo("a@x", "", "");
  // Two calls before the fetch give one event. The empty version and nick of the second call did
  // not erase 7.1 and Boss, since an empty argument leaves the known value in place.
  EXPECT_EQ(Events(), R"([{"email":"a@x","event":"misc_info","nick":"Boss","server_version":"7.1"}])");
  EXPECT_EQ(model_->GetAccountEmail(), "a@x");
  // Another e-mail drops the nick of the earlier one.
  controller_.SetMiscInfo("b@x", "", "");
  EXPECT_EQ(Events(), R"([{"email":"b@x","event":"misc_info","server_version":"7.1"}])");
  // An empty e-mail keeps b@x here, so a new version alone does not look like a change of account.
  controller_.SetMiscInfo("", "7.2", "");
  EXPECT_EQ(Events(), R"([{"email":"b@x","event":"misc_info","server_version":"7.2"}])");
}

TEST_F(Controller, OnlyACompleteLoginRequestAsksForALogin) {
  // This request lacks the csr, without which there is nothing to have signed, so neither an event
  // nor a change of state may follow.
  controller_.OnRequestLogin(Parse(R"({"name":"box","hid":"h1","server_error":"expired"})"));
  EXPECT_EQ(Events(), "");
  EXPECT_NE(model_->GetServerState(), CDllModel::kServerLoginRequired);
  controller_.OnRequestLogin(
      Parse(R"({"name":"box","platform":"linux","hid":"h1","csr":"PEM","server_error":"expired"})"));
  EXPECT_EQ(model_->GetServerState(), CDllModel::kServerLoginRequired);
  // The csr is kept for the login that the user starts later.
  EXPECT_EQ(controller_.GetLoginFsm()->GetLoginInfo().csr, "PEM");
  // The change of server state can raise an event as well, so the text is searched and not
  // compared as a whole.
  const std::string events = Events();
  EXPECT_NE(events.find(R"({"event":"login_required","server_error":"expired"})"), std::string::npos)
      << events;
  // There is no platform here and the request still counts; without a server_error the event
  // leaves that member out.
  controller_.OnRequestLogin(Parse(R"({"name":"box","hid":"h1","csr":"PEM"})"));
  EXPECT_NE(Events().find(R"({"event":"login_required"})"), std::string::npos);
}

TEST_F(Controller, EventsRenderWhatHoldsWhenTheyAreFetched) {
  // The first status change is queued here, which gives the status event its place at the head of
  // the list.
  model_->SetPipeConnected(true);
  model_->SetUsbDriverOk(true);
  model_->SetSerialDriverOk(true);
  model_->SetLocalNode("L", "box");
  model_->ApplyLocalComputer(ConvertNodeRecord(Parse(R"({"nid":"L"})")));
  // No computer has this id, so its event is rendered with an empty comp_info.
  controller_.OnComputerChanged("gone");
  // The text "true" for partial comes out as a boolean in the event.
  controller_.OnBanner(Parse(R"({"partial":"true","banners":{"b":{"t":1}}})"));
  controller_.OnBanner(Parse(R"({"partial":"true","banners":{"b":{"t":1}}})"));  // no change
  // The transport's members cmd, tag and err must not reach the user; nid and msg remain.
  controller_.OnChatMessage(Parse(R"({"cmd":"chat_msg","tag":"t","err":"x","nid":"7","msg":{}})"));
  model_->SetTeam(Parse(R"({"members":1})"));
  controller_.OnTeamInfo();
  model_->SetBroken(true);  // a second status change while the first waits
  const Json::Value events = Parse(controller_.GetEvents(-1));
  std::vector<std::string> rendered;
  for (const auto& e : events) rendered.push_back(Core::JsonCompact(e));
  // One status event stands for both changes. It keeps the first one's place but says "broken",
  // which was set last, because its content is read from the model at the fetch.
  EXPECT_EQ(rendered, (std::vector<std::string>{
                          R"({"event":"status_changed","status":{"pipe":"broken","serial_driver":"OK","server":"disconnected","usb_driver":"OK"}})",
                          R"({"comp_info":{"devices":[],"external_ip":"","id_comp":"L","local":true,"status":"online"},"event":"computer_changed","id_comp":"L"})",
                          R"({"comp_info":{},"event":"computer_changed","id_comp":"gone"})",
                          R"({"event":"banner","x_banners":{"banners":{"b":{"t":1}},"partial":true}})",
                          R"({"event":"chat_message","msg":{},"nid":"7"})",
                          R"({"event":"team_info","team":{"members":1}})",
                      }));
  // Taking one at a time leaves the rest.
  controller_.OnComputerChanged("1");
  controller_.OnComputerChanged("2");
  EXPECT_EQ(Parse(controller_.GetEvents(1)).size(), 1u);
  // A limit of 0 gives a list that parses but is empty, and the event for computer 2 stays for the
  // next call.
  EXPECT_EQ(Parse(controller_.GetEvents(0)).size(), 0u);
  EXPECT_EQ(Parse(controller_.GetEvents(-1)).size(), 1u);
  EXPECT_EQ(controller_.GetEvents(-1), "");
}

TEST_F(Controller, WithoutAPipeThereAreNoProxySettingsAndShutdownOnlyDetaches) {
  Json::Value out;
  EXPECT_FALSE(controller_.GetProxySettings(out, 1));
  controller_.Shutdown();
  // This change would raise a status event if the controller were still attached.
  model_->SetPipeConnected(true);
  EXPECT_EQ(controller_.GetEvents(-1), "");  // the model no longer reports
}

// Waits far longer than any test may run: a wait that should have ended
// shows as a result that is not ready within the minute.
std::future<std::string> AwaitEmail(const std::shared_ptr<CDllModel>& model) {
  // The lambda holds its own reference, so the model outlives the wait. The limit of 600000 ms is
  // ten minutes against the 60 s the tests allow. The destructor of a future from std::async
  // blocks until the call is done, so a wait that fails to end also delays the failing test.
  return std::async(std::launch::async, [model] { return model->AwaitAccountEmail(600000); });
}

TEST_F(Controller, TheEmailIsAwaitedOnlyWhileLoggedInAndNotYetArrived) {
  using Step = std::function<void(CDllModel&, CDllController&)>;
  // Both tables use this type. In the first loop the step runs before the wait begins, in the
  // second it runs during the wait and must end it.
  struct Row {
    const char* name;
    Step before;  // nothing to wait for after it: the answer comes at once
    std::string want;
  };
  const Step connected = [](CDllModel& m, CDllController&) { m.SetServerConnected(true); };
  for (const Row& row : {
           Row{"server state unknown", [](CDllModel&, CDllController&) {}, ""},
           Row{"login required", [](CDllModel& m, CDllController&) { m.SetLoginRequired(); }, ""},
           Row{"server link lost",
               [](CDllModel& m, CDllController&) {
                 m.SetServerConnected(true);
                 // Having been connected once is not enough: after the loss no e-mail is to be
                 // expected, so the wait must not start.
                 m.SetServerConnected(false);
               },
               ""},
           Row{"already there",
               [](CDllModel& m, CDllController& c) {
                 m.SetServerConnected(true);
                 c.SetMiscInfo("a@x", "7.1", "");
               },
               "a@x"},
       }) {
    SCOPED_TRACE(row.name);
    // A new pair for each row keeps one row's e-mail or server state from deciding the next.
    auto model = std::make_shared<CDllModel>();
    CDllController controller;
    controller.AttachModel(model);
    row.before(*model, controller);
    auto email = AwaitEmail(model);
    ASSERT_EQ(email.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(email.get(), row.want);
  }

  // Connected without the e-mail: the wait ends when it arrives, or when
  // the server or the service goes.
  for (const Row& row : {
           Row{"arrives", [](CDllModel&, CDllController& c) { c.SetMiscInfo("b@x", "", ""); },
               "b@x"},
           Row{"server link lost", [](CDllModel& m, CDllController&) { m.SetServerConnected(false); },
               ""},
           Row{"logged out", [](CDllModel& m, CDllController&) { m.SetLoginRequired(); }, ""},
           Row{"service pipe lost", [](CDllModel& m, CDllController&) { m.SetPipeConnected(false); },
               ""},
       }) {
    SCOPED_TRACE(row.name);
    auto model = std::make_shared<CDllModel>();
    CDllController controller;
    controller.AttachModel(model);
    // The pipe has to be up first, or losing it in the last row would be no change.
    model->SetPipeConnected(true);
    connected(*model, controller);
    // The server is connected and no e-mail is known, the one combination in which the call has to
    // block.
    auto email = AwaitEmail(model);
    // Still waiting: nothing it waits for has happened.
    EXPECT_EQ(email.wait_for(20ms), std::future_status::timeout);
    row.before(*model, controller);
    ASSERT_EQ(email.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(email.get(), row.want);
  }

  // The wait is bounded.
  model_->SetServerConnected(true);
  // Connected and without an e-mail, the call gives up after 10 ms and returns an empty text, the
  // same as when there was nothing to wait for.
  EXPECT_EQ(model_->AwaitAccountEmail(10), "");
}

TEST(WaitableFlag, OneSetWakesEveryWaiterAndWaitsAreBounded) {
  WaitableFlag flag;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.Wait(50));
  // Checks that Wait really waited; 45 in place of 50 leaves 5 ms for differences in clocks and
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 45ms);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&flag] { return flag.Wait(10000); }));
  // Gives the four threads time to enter Wait. A thread that starts late still passes, because the
  // flag stays set.
  std::this_thread::sleep_for(20ms);
  flag.Set(true);
  for (auto& waiter : waiters) {
    // The 5 s here are less than the waiters' own 10 s, so a wait that merely ran out cannot pass
    // for one that was woken.
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
  // Waking four waiters has not reset the flag; it holds until Set(false). A limit of 0 looks at
  // the state without blocking.
  EXPECT_TRUE(flag.Wait(0));
  flag.Set(false);
  EXPECT_FALSE(flag.Wait(0));
}

}  // namespace
