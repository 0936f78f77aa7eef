#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_settings.h"
#include "gui/main_window.h"
#include "gui/model.h"
#include "tests/gui/controller_fixture.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::testing {

// The program's one window over the fake control library, on the offscreen
// platform. The process's controller and model are the window's; each test
// starts them from a forgotten account, a fresh scenario and no saved
// window geometry.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cv_api::SetScenario(Json::Value(Json::objectValue));
    QSettings(QStringLiteral("Quenmark"), QStringLiteral("corvane")).clear();
    GuiSettings::Set("tos_accepted", 1);
    CModel::Instance()->Reset();
    CModel::Instance()->ClearEmail();
    GuiLog().Clear();
  }
  void TearDown() override {
    window_.reset();
    fake_cv_api::SetScenario(Json::Value(Json::objectValue));
  }

  // Makes and shows the window; with the terms accepted the controller
  // starts, on the no-service page as the fake library has no service.
  MainWindow& Open(bool terms_accepted = true) {
    GuiSettings::Set("tos_accepted", terms_accepted ? 1 : 0);
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QApplication::processEvents();
    return *window_;
  }
  // The model of an account "me@example.com" whose device page lists every
  // computer and device, with no share-settings row open.
  static void ListWholeAccount() {
    const std::shared_ptr<CModel> model = CModel::Instance();
    model->SetShowOfflineNodes(true);
    model->SetShowUsbDevices(true);
    model->SetShowSerialPorts(true);
    model->ClearShareSettingsKey();
    model->SetEmail("me@example.com");
  }
  // Shows a page as the controller would, on the GUI thread.
  void Show(int page) { emit window_->select_page(page); }
  void Mode(int page, int mode) { emit window_->set_page_mode(page, mode); }

  template <class Widget>
  Widget* Find(const char* name) const {
    return window_->findChild<Widget*>(QString::fromLatin1(name));
  }
  QWidget* Widget(const char* name) const { return Find<QWidget>(name); }

  std::unique_ptr<MainWindow> window_;
};

}  // namespace corvane::testing
