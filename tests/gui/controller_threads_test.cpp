#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/controller.h"
#include "gui/ui_text.h"
#include "tests/gui/controller_fixture.h"
#include "tests/support/eventually.h"

namespace corvane::testing {
namespace {

constexpr int kCommands = 250;

// 1,000 events: each rename is answered, after a while, by its result and by three other
// events that move the page machine and the model meanwhile.
Json::Value RenameAnswers() {
  Json::Value answers(Json::arrayValue);
  for (int id = 1; id <= kCommands; ++id) {
    Json::Value answer(Json::objectValue);
    answer["result"] = id;
    answer["events"] = Parse(R"([
      {"after_ms": 0, "event": {"event": "status_changed",
                                "status": {"pipe": "broken", "server": "disconnected"}}},
      {"after_ms": 1, "event": {"event": "computer_changed",
                                "comp_info": {"id_comp": "R", "status": "online"}}},
      {"after_ms": 2, "event": {"event": "status_changed",
                                "status": {"pipe": "connected", "server": "connected"}}},
      {"after_ms": 100, "event": {"event": "command_result", "status": "finished",
                                  "result": {"error": "OK"},
                                  "parameters": {"command": "SetComputerName"}}}])");
    answers.append(answer);
  }
  return answers;
}

size_t HandledResults() {
  const auto lines = GuiLog().Lines();
  return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("OnCommandResult_ChangeCompName|status: finished") != std::string::npos;
  });
}

TEST_F(ControllerTest, EventsOnTheLibraryThreadWhileCommandsRunOnThisOne) {
  Json::Value scenario(Json::objectValue);
  scenario["answers"]["CV_SetComputerNameAsync"] = RenameAnswers();
  fake_cv_api::SetScenario(scenario);
  controller_->Start(&window_);
  window_.shown = kPageDevices;
  for (int i = 1; i <= kCommands; ++i) {
    controller_->SetComputerName("R", "name " + std::to_string(i));
    if (i % 50 == 0) controller_->UpdatePage();  // as the splash timer does
  }
  ASSERT_TRUE(Eventually([] { return HandledResults() == kCommands * 1u; },
                         std::chrono::seconds(60)))
      << HandledResults() << " results handled";
  // Every result took its own entry: none is left, none was taken twice.
  for (int id = 1; id <= kCommands; ++id) {
    std::string node, device;
    EXPECT_FALSE(controller_->TakeCommand(id, node, device)) << id;
  }
  EXPECT_EQ(HandledResults(), kCommands * 1u);
}

// Scripts the fake library: `call` gives command `id`, and the result of
// command `result_id`, `command` with the word, is handled on the library's
// thread before the call returns.
void AnswerInsideTheCall(const char* call, int id, const char* command, int result_id,
                         const char* word, Json::Value parameters = Json::Value(Json::objectValue)) {
  Json::Value result(Json::objectValue);
  result["error"] = word;
  Json::Value event = CommandResult(command, std::move(parameters), result);
  event["id_cmd"] = result_id;
  Json::Value scenario;
  scenario["answers"][call]["result"] = id;
  scenario["answers"][call]["before"] = true;
  scenario["answers"][call]["events"][0]["after_ms"] = 0;
  scenario["answers"][call]["events"][0]["event"] = event;
  fake_cv_api::SetScenario(scenario);
}

class ControllerEarlyResultTest : public AccountControllerTest {};

// The library's thread answers while the GUI thread is still inside the call
// that started the command: the result still finds its row, and nothing stays
// behind, neither the entry nor the row's busy mark.
TEST_F(ControllerEarlyResultTest, AResultBeforeTheCallReturnsFindsItsRow) {
  const std::string offline = UiTextUtf8(IDS_ERROR_OFFLINE);
  struct Case {
    const char* call;
    const char* command;
    std::function<void(CController&)> act;
    const char* word;
    const char* node;
    const char* device;
    std::string error;  // the row's error afterwards
  };
  const Case cases[] = {
      {"CV_ConnectDeviceAsync", "ConnectDevice",
       [](CController& c) { c.ConnectRemoteDev("R", "d1", "lz4", true, false); }, "offline", "R",
       "d1", offline + "|" + offline},
      {"CV_DisconnectDeviceAsync", "DisconnectDevice",
       [](CController& c) { c.DisconnectDevice("R", "d1"); }, "OK", "R", "d1", "<none>"},
      {"CV_LockDeviceAsync", "LockDevice", [](CController& c) { c.LockDevice("ld", true); }, "OK",
       "L", "ld", "<none>"},
      {"CV_SetComputerNameAsync", "SetComputerName",
       [](CController& c) { c.SetComputerName("R", "Box"); }, "name_exist", "R", "",
       "|" + UiTextUtf8(IDS_ERROR_NODE_NAME_EXISTS)},
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    model_->CloseRowError(c.node, c.device);
    ++id;  // the library's ids rise
    AnswerInsideTheCall(c.call, id, c.command, id, c.word);
    c.act(*controller_);
    EXPECT_FALSE(Busy(c.node, c.device));
    EXPECT_EQ(RowError(c.node, c.device), c.error);
    std::string node, device;
    EXPECT_FALSE(controller_->TakeCommand(id, node, device)) << "nothing left to take";
  }
}

// While a command is sent, a result under an id not newer than the last one
// remembered is not taken for it.
TEST_F(ControllerEarlyResultTest, AnOlderUnknownResultTakesNothing) {
  controller_->RememberCommand(50, "R", "d1");
  std::string node, device;
  ASSERT_TRUE(controller_->TakeCommand(50, node, device));
  EXPECT_FALSE(controller_->TakeCommand(51, node, device)) << "no command is being sent";
  AnswerInsideTheCall("CV_DisconnectDeviceAsync", 52, "DisconnectDevice", 49, "offline");
  controller_->DisconnectDevice("R", "d1");
  EXPECT_EQ(RowError("R", "d1"), "<none>");
  EXPECT_TRUE(Busy("R", "d1")) << "its own result is still to come";
  ASSERT_TRUE(controller_->TakeCommand(52, node, device)) << "remembered when the call returned";
  EXPECT_EQ(node + "/" + device, "R/d1");
}

TEST_F(ControllerTest, StopWhileTheLibraryStillFiresEvents) {
  Json::Value events(Json::arrayValue);
  for (int i = 0; i < 200; ++i) {
    Json::Value item(Json::objectValue);
    item["after_ms"] = i;
    item["event"] = Parse(i % 2 == 0
                              ? R"({"event": "status_changed", "status": {"pipe": "connected"}})"
                              : R"({"event": "login_required", "server_error": "no_node"})");
    events.append(item);
  }
  Json::Value scenario(Json::objectValue);
  scenario["answers"]["CV_SetEventCallback"]["result"] = 1;
  scenario["answers"]["CV_SetEventCallback"]["events"] = events;
  fake_cv_api::SetScenario(scenario);
  controller_->Start(&window_);
  ASSERT_TRUE(Eventually([] { return GuiLog().Contains("event: login_required"); }));
  controller_->Stop();
  window_.Take();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(window_.Take().empty()) << "nothing reaches the window after Stop";
  controller_.reset();
  controller_ = std::make_shared<CController>(model_);
}

}  // namespace
}  // namespace corvane::testing
