#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/controller.h"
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
