#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "gui/gui_settings.h"
#include "gui/model.h"
#include "gui/model_records.h"
#include "tests/gui/model_fixture.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::testing {

// Every command the rows send is accepted as command 5.
inline const char* kRowCommandsAccepted = R"({"answers": {
  "CV_SetComputerNameAsync": {"result": 5}, "CV_ConnectDeviceAsync": {"result": 5},
  "CV_DisconnectDeviceAsync": {"result": 5}, "CV_ChangeConnectionParametersAsync": {"result": 5},
  "CV_ForgetConnectionAsync": {"result": 5}, "CV_MakeInviteAsync": {"result": 5},
  "CV_AcceptInviteAsync": {"result": 5}, "CV_DelInviteAsync": {"result": 5},
  "CV_LockDeviceAsync": {"result": 5}, "CV_SetDisconnectTimeoutAsync": {"result": 5},
  "CV_SetDeviceDescriptionAsync": {"result": 5}, "CV_SetComportNameAsync": {"result": 5}}})";

// The rows work on the process's model and controller. Each test starts
// them over an account "me@example.com" with this computer "L", another own
// computer "O", a computer "F" of "f@example.com" (all online) and the own
// computer "X" offline, and the fake library accepting every command.
class RowTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWorld(); }
  void TearDown() override { model_->Reset(); }

  void ResetWorld() {
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
    model_ = CModel::Instance();
    model_->SetDelegate(nullptr);
    model_->Reset();
    model_->ClearShareSettingsKey();
    model_->SetTeamInfo(Json::Value(Json::objectValue));
    model_->SetNick("");
    model_->ClearAccountDetails();
    model_->SetEmail("me@example.com");
    model_->SetLocalNodeId("L");
    model_->SetShowTraffic(true);
    model_->SetDefaultCompression(2);
    model_->SetAutoReconnect(true);
    model_->SetKeepDevices(false);
    model_->SetShowOfflineNodes(true);
    model_->SetShowUsbDevices(true);
    model_->SetShowSerialPorts(true);
    GuiSettings::Set("invites_autocomplete", "");
    model_->UpdateNode(Computer("L", "online", "", true));
    model_->UpdateNode(Computer("O", "online"));
    model_->UpdateNode(Computer("F", "online", "f@example.com"));
    model_->UpdateNode(Computer("X", "offline"));
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
  }

  // The library calls so far as "name args", args as compact JSON; the
  // event reads are left out.
  static std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const Json::Value& call : fake_cv_api::Calls()) {
      const std::string name = call["call"].asString();
      if (name == "CV_GetEvents") continue;
      sent.push_back(name + " " + Core::JsonCompact(call["args"]));
    }
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
    return sent;
  }

  std::shared_ptr<CModel> model_;
};

// Runs `open`, which runs a modal menu or box; once that shows, `inspect`
// gets it from a timer inside its loop, and then it is closed unless
// `inspect` closed it. Fails when nothing showed within ten seconds.
inline void WithPopup(const std::function<void()>& open,
                      const std::function<void(QWidget*)>& inspect) {
  bool seen = false;
  auto* poll = new QTimer;
  int tries = 0;
  QObject::connect(poll, &QTimer::timeout, [&] {
    QWidget* shown = QApplication::activePopupWidget();
    if (shown == nullptr) shown = QApplication::activeModalWidget();
    if (shown == nullptr) {
      if (++tries > 1000) poll->stop();
      return;
    }
    poll->stop();
    seen = true;
    const QPointer<QWidget> guard(shown);
    inspect(shown);
    // Submenus opened by `inspect` close with their menu.
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    if (guard && guard == QApplication::activeModalWidget()) guard->close();
  });
  poll->start(10);
  open();
  poll->stop();
  delete poll;
  EXPECT_TRUE(seen) << "no menu or box showed";
}

// A menu's items, one line each: "Text", with "-" in front when disabled and
// "*" after when checked; submenu items as "Submenu/Text"; "|" a separator.
inline std::vector<std::string> MenuLines(const QMenu* menu, const std::string& prefix = "") {
  std::vector<std::string> lines;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      lines.push_back(prefix + "|");
      continue;
    }
    if (action->menu() != nullptr) {
      const auto sub =
          MenuLines(action->menu(), prefix + action->text().toStdString() + "/");
      lines.insert(lines.end(), sub.begin(), sub.end());
      continue;
    }
    lines.push_back((action->isEnabled() ? "" : "-") + prefix + action->text().toStdString() +
                    (action->isChecked() ? "*" : ""));
  }
  return lines;
}

// The action at "Submenu/Text" (or "Text"); null when there is none.
inline QAction* FindMenuAction(const QMenu* menu, const std::string& path) {
  for (QAction* action : menu->actions()) {
    const std::string text = action->text().toStdString();
    if (action->menu() != nullptr && path.rfind(text + "/", 0) == 0)
      return FindMenuAction(action->menu(), path.substr(text.size() + 1));
    if (text == path) return action;
  }
  return nullptr;
}

// A row's child by object name; fails the test when there is none.
template <class T = QLabel>
T* ChildOf(const QWidget& row, const char* name) {
  T* child = row.findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// A row's context menu, as MenuLines gives it.
template <class Row>
std::vector<std::string> RowMenu(Row& row) {
  std::vector<std::string> lines;
  WithPopup([&] { row.contextMenuRequested(QPoint()); },
            [&](QWidget* shown) { lines = MenuLines(qobject_cast<QMenu*>(shown)); });
  return lines;
}

}  // namespace corvane::testing
