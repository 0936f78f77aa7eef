#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "gui/controller.h"
#include "tests/gui/model_fixture.h"
#include "tests/support/capture_writer.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::testing {

// Records what the controller asks of the window. CurrentPage gives the page
// the test sets; with `follow` a selected page becomes the current one, as
// in a window on the same thread.
class RecordingWindow : public CControllerDelegate {
 public:
  virtual ~RecordingWindow() = default;
  void SelectPage(int page) override {
    Record("SelectPage " + std::to_string(page));
    if (follow) shown = page;
  }
  void SetPageMode(int page, int mode) override {
    Record("SetPageMode " + std::to_string(page) + " " + std::to_string(mode));
  }
  void SelectPreviousPage() override { Record("SelectPreviousPage"); }
  int CurrentPage() override { return shown.load(); }
  void EditItem(const std::string& node, const std::string& device) override {
    Record("EditItem " + node + " " + device);
  }
  void ShowDialogNotification(int type, const std::string& caption, const std::string& header,
                              const std::string& text) override {
    Record("Dialog " + std::to_string(type) + " " + caption + "|" + header + "|" + text);
  }
  void ShowPageNotification(int type, const std::string& text) override {
    Record("Notification " + std::to_string(type) + " " + text);
  }
  void ShowServiceProblem(const std::string& cause) override {
    Record("ServiceProblem " + cause);
  }
  void RefreshDevices() override { Record("RefreshDevices"); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

  std::atomic<int> shown{0};
  std::atomic<bool> follow{false};

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Every line of the GUI's log channel, debug lines included.
inline CaptureWriter& GuiLog() {
  static CaptureWriter* writer = [] {
    auto* made = new CaptureWriter;
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    Core::Logging::AddWriter(made, 0);
    return made;
  }();
  return *writer;
}

// The fake library's calls so far, by name, without the callback's reads.
inline std::vector<std::string> LibraryCallNames() {
  std::vector<std::string> names;
  for (const Json::Value& call : fake_cv_api::Calls()) {
    const std::string name = call["call"].asString();
    if (name != "CV_GetEvents") names.push_back(name);
  }
  return names;
}
inline int CountLibraryCalls(const std::string& name) {
  int count = 0;
  for (const Json::Value& call : fake_cv_api::Calls()) count += call["call"].asString() == name;
  return count;
}

// The library's "command_result" for command 41: `command` with
// `parameters` (what the library recorded for it) finished with `result`.
inline Json::Value CommandResult(const char* command, Json::Value parameters,
                                 const Json::Value& result) {
  parameters["command"] = command;
  Json::Value event;
  event["event"] = "command_result";
  event["id_cmd"] = 41;
  event["status"] = "finished";
  event["parameters"] = parameters;
  event["result"] = result;
  return event;
}

// Scripts the fake library: `call` gives command 41, and at once its
// CommandResult, on the library's thread.
inline void AnswerCommand(const char* call, const char* command, Json::Value parameters,
                          const Json::Value& result) {
  Json::Value scenario;
  scenario["answers"][call]["result"] = 41;
  scenario["answers"][call]["events"][0]["after_ms"] = 0;
  scenario["answers"][call]["events"][0]["event"] =
      CommandResult(command, std::move(parameters), result);
  fake_cv_api::SetScenario(scenario);
}

// A controller over a fresh model and the fake library; the window is
// attached by Start().
class ControllerTest : public ModelTest {
 protected:
  void SetUp() override {
    fake_cv_api::SetScenario(Json::Value(Json::objectValue));
    Make();
    controller_ = std::make_shared<CController>(model_);
    GuiLog().Clear();
  }
  void TearDown() override {
    controller_->Stop();
    controller_.reset();
    fake_cv_api::SetScenario(Json::Value(Json::objectValue));
  }

  // {"answers": ANSWERS} with ANSWERS given as JSON text.
  static void Script(const std::string& answers) {
    fake_cv_api::SetScenario(Parse(R"({"answers": )" + answers + "}"));
  }
  // Starts with the window attached and forgets the calls Start made.
  void Start() {
    controller_->Start(&window_);
    window_.Take();
  }
  // Dispatches the events of a JSON array text, as the callback does; the
  // pseudo event "@update" stands for the window asking UpdatePage, and
  // {"event": "@show", "page": N} for the window having shown page N.
  void Dispatch(const std::string& events) {
    for (const Json::Value& event : Parse(events)) {
      const std::string name = event.get("event", "").asString();
      if (name == "@update")
        controller_->UpdatePage();
      else if (name == "@show")
        window_.shown = event["page"].asInt();
      else
        controller_->ProcessDllEvents(event);
    }
  }
  static std::vector<std::string> CallNames() { return LibraryCallNames(); }
  static int CountCalls(const std::string& name) { return CountLibraryCalls(name); }

  RecordingWindow window_;
  std::shared_ptr<CController> controller_;
};

// The controller started over an account: this computer "L" with its device
// "ld", and another computer "R" with the USB device "d1".
class AccountControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    model_->SetLocalNodeId("L");
    model_->UpdateNode(Computer("L", "online", "", true, {{"ld", "on"}}));
    model_->UpdateNode(Computer("R", "online", "", false, {{"d1", "on"}}));
    Start();
    delegate_.Take();
  }
  bool Busy(const std::string& node, const std::string& device) const {
    const auto record = model_->FindDevice(node, device);
    auto lock = model_->LockNodes();
    return record && record->busy;
  }
  // "header|text" of a row's error; "<none>" without one.
  std::string RowError(const std::string& node, const std::string& device) const {
    std::shared_ptr<NotificationInfo> error;
    const auto nodes = model_->GetOrderedNodes();
    const auto record = model_->FindDevice(node, device);
    auto lock = model_->LockNodes();
    if (device.empty()) {
      for (const auto& each : nodes)
        if (each->node_id == node) error = each->error;
    } else if (record) {
      error = record->error;
    }
    return error ? error->header + "|" + error->text : "<none>";
  }
  // Puts an invite into the record of R's d1.
  void Invite(const std::string& id, const std::string& email, const std::string& status) {
    const auto record = model_->FindDevice("R", "d1");
    ASSERT_NE(record, nullptr);
    auto lock = model_->LockNodes();
    record->invites[id] = {email, status};
  }
};

}  // namespace corvane::testing
