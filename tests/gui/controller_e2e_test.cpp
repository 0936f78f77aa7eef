// The controller end to end: the real control library in this process,
// corvaned-sim without an identity as its service, testing/central and the
// account-server stand-in; no window, the recording one in its place. The
// whole program runs inside a network namespace of its own.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file_writer.h"
#include "core/logging.h"
#include "gui/controller.h"
#include "gui/model.h"
#include "gui/ui_text.h"
#include "net/ssl_context.h"
#include "tests/control/login_e2e_world.h"
#include "tests/gui/controller_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compares whole texts and ignores order; a call with other arguments does not match.
bool Holds(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Sets up the service world, the log, the model and the controller for each test. The controller
// works with the window and the model, so it is stopped and released in TearDown, before the
// members it uses are destroyed.
class ControllerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SSL::Initialize();
    ASSERT_EQ(world_.Fault(), "");
    // Waits until the service has listed the simulated device, so the library is not pointed at a
    // service that is still starting.
    ASSERT_TRUE(world_.NodeSays("  Demo (USB/VID_")) << ReadFile(world_.NodeOutput());
    world_.PointLibraryAtNode();

    log_ = logs_.Path() / "gui.log";
    // The writer is registered once for the process and later tests only give it a new file name.
    // Adding one per test would leave several writers logging, some into directories already
    // removed.
    static Core::Logging::FileWriter* writer = nullptr;
    if (writer == nullptr) {
      writer = Core::Logging::CreateFileWriter(log_);
      Core::Logging::SetLevel(Core::Logging::kDebug, 0);
      Core::Logging::AddWriter(writer, 0);
    } else {
      writer->SetFilename(log_);
    }
    model_ = std::make_shared<CModel>();
    controller_ = std::make_shared<CController>(model_);
    window_.follow = true;
  }
  void TearDown() override {
    controller_->Stop();
    controller_.reset();
  }

  // Waits for the page, asking for it again now and then as the splash
  // page's timer does.
  bool ReachesPage(int page, std::chrono::seconds timeout) {
    // Only the splash page is asked to update; from other pages the controller has to move on by
    // itself. The pause keeps the polling slow, and the second look catches a change made during
    // it.
    return Eventually(
        [&] {
          if (window_.shown == page) return true;
          if (window_.shown == kPageSplash) controller_->UpdatePage();
          std::this_thread::sleep_for(100ms);
          return window_.shown == page;
        },
        timeout);
  }
  // Records the window's calls while waiting for one.
  bool Asked(const std::string& call, std::chrono::seconds timeout = 30s) {
    // Take empties the window's record, so the calls are kept in seen_, where a test can also look
    // for those that came before the awaited one. Old calls match too: clear seen_ before a step
    // that waits for a call seen earlier.
    return Eventually(
        [&] {
          for (const std::string& each : window_.Take()) seen_.push_back(each);
          return Holds(seen_, call);
        },
        timeout);
  }

  LoginE2eWorld world_{{"plug 1-1 1 2 product=Demo"}};
  TempDir logs_;
  fs::path log_;
  RecordingWindow window_;
  std::shared_ptr<CModel> model_;
  std::shared_ptr<CController> controller_;
  std::vector<std::string> seen_;
};

TEST_F(ControllerE2e, FromTheNoServicePageToTheDevicesOfALoggedInComputer) {
  controller_->Start(&window_);
  ASSERT_TRUE(Asked("SelectPage 8"));
  // The page for the missing service must be the very first thing the window is told.
  EXPECT_EQ(seen_.front(), "SelectPage 8");
  ASSERT_TRUE(ReachesPage(kPageLogin, 60s)) << window_.shown;
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& each : window_.Take()) seen_.push_back(each);
    return std::any_of(seen_.begin(), seen_.end(), [](const std::string& call) {
      return call.rfind("Notification ", 0) == 0;
    });
  }, 30s)) << "the login page tells why";

  // Drops the notification collected above, so that the checks below see only what the failed
  // login causes.
  seen_.clear();
  controller_->LoginComputer(LoginE2eWorld::kEmail, "wrong");
  ASSERT_TRUE(Asked("SetPageMode 2 3"));
  // Both calls must already be recorded by the poll that finds "SetPageMode 2 3"; they are not
  // waited for.
  EXPECT_TRUE(Holds(seen_, "SetPageMode 2 1"));
  EXPECT_TRUE(Holds(seen_, "Notification 1 " + UiTextUtf8(IDS_ERROR_WRONG_PASSWORD)));

  seen_.clear();
  controller_->LoginComputer(LoginE2eWorld::kEmail, LoginE2eWorld::kPassword);
  ASSERT_TRUE(Asked("SetPageMode 7 9"));
  ASSERT_TRUE(ReachesPage(kPageDevices, 30s)) << window_.shown;

  const std::string local = model_->LocalNodeId();
  EXPECT_FALSE(local.empty());
  EXPECT_NE(local, "0");
  std::string demo;
  // The device list may arrive after the page is shown, so the nodes are fetched anew on each
  // pass. The devices are read under the model's lock, because the controller may change them
  // meanwhile.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& node : model_->GetOrderedNodes()) {
      if (node->node_id != local) continue;
      auto lock = model_->LockNodes();
      for (const auto& [id, device] : node->devices)
        if (device->name == "Demo" && device->state == kDeviceOnline) demo = id;
    }
    return !demo.empty();
  }, 30s));
  EXPECT_TRUE(Eventually([&] { return model_->HasAccountDetails(); }, 30s));
  EXPECT_EQ(model_->Email(), LoginE2eWorld::kEmail);

  const auto record = model_->FindDevice(local, demo);
  ASSERT_NE(record, nullptr);
  controller_->LockDevice(demo, true);
  {
    // The row turns busy with the command itself, not with its result, so this is checked at once
    // and without waiting.
    auto lock = model_->LockNodes();
    EXPECT_TRUE(record->busy);
  }
  // The lock is complete only when the device is reported locked and the busy mark is gone; either
  // one alone would be a state in between.
  EXPECT_TRUE(Eventually([&] {
    const auto now = model_->FindDevice(local, demo);
    auto lock = model_->LockNodes();
    return now && now->locked && !now->busy;
  }, 30s));

  controller_->Stop();
  const std::string written = ReadFile(log_);
  // Finding the login's result first proves that the log was written, so that the missing password
  // below means something.
  EXPECT_NE(written.find("event: command_result: LoginComputer"), std::string::npos);
  EXPECT_EQ(written.find(LoginE2eWorld::kPassword), std::string::npos) << "no password in gui.log";
}

}  // namespace
}  // namespace corvane::testing
