#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "gui/model.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

// JSON text from a test's own source; a text that does not parse fails the test.
inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// A computer object of the event "computer_changed" with USB devices in the
// given states ("on", "off", "connected": online and connected to `client`).
inline Json::Value Computer(const std::string& id, const std::string& status = "online",
                     const std::string& email = "", bool local = false,
                     const std::vector<std::pair<std::string, std::string>>& devices = {}) {
  Json::Value computer(Json::objectValue);
  computer["id_comp"] = id;
  computer["comp_name"] = "name of " + id;
  computer["status"] = status;
  computer["local"] = local;
  if (!email.empty()) computer["email"] = email;
  computer["devices"] = Json::Value(Json::arrayValue);
  for (const auto& [device_id, state] : devices) {
    Json::Value device(Json::objectValue);
    device["kind"] = "usbdevice";
    device["id_device"] = device_id;
    device["access"] = "allow";
    device["status"] = state == "off" ? "offline" : "online";
    if (state == "connected") {
      device["connect_info"]["status"] = "done";
      device["connect_info"]["id_comp_client"] = "L";
    }
    computer["devices"].append(device);
  }
  return computer;
}

// Records the model's delegate calls and whether any came with a model
// mutex held; `hook` runs inside each call, to call back into the model.
class RecordingDelegate : public CModel::Delegate {
 public:
  virtual ~RecordingDelegate() = default;
  void RefreshDevices() override { Record("RefreshDevices"); }
  void RefreshConnection(const std::string& node, const std::string& device) override {
    Record("RefreshConnection " + node + " " + device);
  }
  void AccountChanged() override { Record("AccountChanged"); }
  void TitleChanged() override { Record("TitleChanged"); }
  void UpdateBanners() override { Record("UpdateBanners"); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  int CallsUnderLock() const { return under_lock_; }

  std::function<void(const std::string& call)> hook;

 private:
  void Record(const std::string& call) {
    if (ModelLock::HeldByThisThread() != 0) ++under_lock_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    if (hook) hook(call);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<int> under_lock_{0};
};

// A private system root (main.conf) and a fresh home (gui.conf) for one
// test; the model is made by Make() once the test has prepared the files.
class ModelTest : public ::testing::Test {
 protected:
  ModelTest() {
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.Path().c_str(), 1);
  }
  ~ModelTest() override {
    if (model_) model_->SetDelegate(nullptr);
    model_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  CModel& Make() {
    model_ = std::make_shared<CModel>();
    model_->SetDelegate(&delegate_);
    return *model_;
  }

  std::filesystem::path GuiConf() const { return home_.Path() / ".corvane" / "gui.conf"; }
  std::filesystem::path MainConf() const { return Settings::Global::def_config_path(); }
  void WriteMainConf(const std::string& text) {
    std::filesystem::create_directories(MainConf().parent_path());
    std::ofstream(MainConf(), std::ios::binary | std::ios::trunc) << text;
  }
  void WriteGuiConf(const std::string& text) {
    std::filesystem::create_directories(GuiConf().parent_path());
    std::ofstream(GuiConf(), std::ios::binary | std::ios::trunc) << text;
  }
  // gui.conf's members, or null when it does not parse.
  Json::Value StoredGui() const {
    Json::Value stored;
    Core::ParseJson(ReadFile(GuiConf()), stored);
    return stored;
  }

  TempRoot root_;
  TempDir home_;
  std::string old_home_;
  RecordingDelegate delegate_;
  std::shared_ptr<CModel> model_;
};

}  // namespace corvane::testing
