// Menus and account actions, the page links, the offline page's panel and the
// window title.
#include "gui/main_window.h"

#include <json/value.h>

#include "gui/ui_text.h"

QString MainWindow::window_title() const {
  const std::shared_ptr<CModel> model = CModel::Instance();
  const std::string email = model->Email();
  if (email.empty()) return UiText(IDS_MAINWINDOW_TITLE);
  const std::string shown = model->GetDisplayName(email);
  Json::Value team;
  model->Team().AsJson(team);
  const std::string team_name = team.get("name", "").isString() ? team["name"].asString() : "";
  std::string title;
  if (!team_name.empty()) {
    title = FillPlaceholder(UiTextUtf8(IDS_MAINWINDOW_TITLE_TEAM), "{email}", shown, true);
    title = FillPlaceholder(title, "{name}", team_name, true);
  } else {
    title = FillPlaceholder(UiTextUtf8(IDS_MAINWINDOW_TITLE_EMAIL), "{email}", shown, true);
  }
  return QString::fromUtf8(title);
}

void MainWindow::update_window_title() { emit set_window_title(window_title()); }

void MainWindow::actionFileExitTriggered() {}

void MainWindow::menuManageShow() {}

void MainWindow::actionManageLockTriggered() {}

void MainWindow::actionManageUnlockTriggered() {}

void MainWindow::actionManageSendInviteTriggered() {}

void MainWindow::actionManageAcceptInviteTriggered() {}

void MainWindow::actionManageDeleteInviteTriggered() {}

void MainWindow::actionManageChangeDeviceDescriptionTriggered() {}

void MainWindow::actionManageConnectCompressionBestspeedTriggered() {}

void MainWindow::actionManageConnectCompressionBestsizeTriggered() {}

void MainWindow::actionManageConnectCompressionNoneTriggered() {}

void MainWindow::actionManageDisconnectTriggered() {}

void MainWindow::actionManageForgetConnectionTriggered() {}

void MainWindow::actionManageSetCompressionBestspeedTriggered(bool /*checked*/) {}

void MainWindow::actionManageSetCompressionBestsizeTriggered(bool /*checked*/) {}

void MainWindow::actionManageSetCompressionNoneTriggered(bool /*checked*/) {}

void MainWindow::actionManageChangeSerialPortNameTriggered() {}

void MainWindow::menuOptionsShow() {}

void MainWindow::actionOptionsDefaultCompressionBestspeedTriggered(bool /*checked*/) {}

void MainWindow::actionOptionsDefaultCompressionBestsizeTriggered(bool /*checked*/) {}

void MainWindow::actionOptionsDefaultCompressionNoneTriggered(bool /*checked*/) {}

void MainWindow::actionOptionsAutoReconnectDevicesTriggered(bool /*checked*/) {}

void MainWindow::actionOptionsKeepConnectionsActiveTriggered(bool /*checked*/) {}

void MainWindow::actionOptionsProxySettingsTriggered() {}

void MainWindow::menuAccountShow() {}

void MainWindow::actionAccountSettingsTriggered() {}

void MainWindow::actionAccountTokensListTriggered() {}

void MainWindow::actionAccountLogoutTriggered() {}

void MainWindow::menuViewShow() {}

void MainWindow::actionViewShowTrafficForConnectedDeviceTriggered(bool /*checked*/) {}

void MainWindow::actionHelpUserGuideTriggered() {}

void MainWindow::actionHelpCheckForUpdatesTriggered() {}

void MainWindow::actionHelpAboutTriggered() {}

void MainWindow::contactSupportClicked() {}

void MainWindow::downloadClicked() {}

void MainWindow::offline_timer_tick() {}

void MainWindow::offlineDisconnectAllClicked() {}
