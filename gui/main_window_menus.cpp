// Menus and account actions, the page links, the offline page's panel and the
// window title.
#include "gui/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <json/value.h>

#include "gui/about_dialog.h"
#include "gui/controller.h"
#include "gui/hoverable_label.h"
#include "gui/main_window_form.h"
#include "gui/ui_text.h"
#include "gui/usb_item_widget.h"
#include "gui/web_addresses.h"
#include "gui/web_page.h"

namespace {

// The current row of the list when it shows a USB device or a serial port.
CUsbItemWidget* CurrentDeviceRow(const QListWidget* list) {
  // The list may have no current item, or a row of another class. The dynamic_cast gives null for
  // a missing widget as well as for a wrong type, so one test covers both.
  QListWidgetItem* item = list->currentItem();
  auto* row = item ? dynamic_cast<CUsbItemWidget*>(list->itemWidget(item)) : nullptr;
  if (row == nullptr) return nullptr;
  const int kind = row->kind();
  return kind == CBaseItemWidget::kUsbDevice || kind == CBaseItemWidget::kSerialPort ? row
                                                                                     : nullptr;
}

// Checks the one action of the three that stands for `compression`
// (0 none, 1 best size, 2 best speed); another value checks none.
void CheckCompression(int compression, QAction* none, QAction* size, QAction* speed) {
  // The array order is the compression code itself, so code 1 checks `size` and clears the other
  // two. QAction::setChecked emits toggled but not triggered, so handlers connected to triggered
  // do not run from here.
  QAction* const actions[] = {none, size, speed};
  for (int i = 0; i < 3; ++i) actions[i]->setChecked(i == compression);
}

}  // namespace

// Picks one of three texts: the plain title without an account, the title with the address, or the
// title with address and team name.
QString MainWindow::window_title() const {
  const std::shared_ptr<CModel> model = CModel::Instance();
  const std::string email = model->Email();
  if (email.empty()) return UiText(IDS_MAINWINDOW_TITLE);
  const std::string shown = model->GetDisplayName(email);
  Json::Value team;
  model->Team().AsJson(team);
  // A name that is not a string counts as no team. When the name is missing, get answers with the
  // default "", team["name"] then adds a null member to this local value, and asString turns that
  // null into an empty string.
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

// Only emits the text; the call to setWindowTitle is in do_set_window_title.
void MainWindow::update_window_title() { emit set_window_title(window_title()); }

void MainWindow::actionFileExitTriggered() { QCoreApplication::exit(0); }

// Works out every Manage entry anew from the current row and the model, keeping nothing from the
// last time. The record's fields are copied under the node lock, the entries are set from the
// copies, and the ticks and default labels follow whether or not a device is selected.
void MainWindow::menuManageShow() {
  const std::shared_ptr<CModel> model = CModel::Instance();
  const int default_compression = model->DefaultCompression();
  // Used to switch everything off when no USB device is current. A new entry that needs a device
  // belongs in this list too, or it would keep its last state after the selection is gone.
  QAction* const all[] = {
      ui->actionManageLock, ui->actionManageUnlock, ui->actionManageSendInvite,
      ui->actionManageAcceptInvite, ui->actionManageDeleteInvite,
      ui->actionManageChangeDeviceDescription, ui->actionManageConnectCompressionBestspeed,
      ui->actionManageConnectCompressionBestsize, ui->actionManageConnectCompressionNone,
      ui->actionManageDisconnect, ui->actionManageForgetConnection,
      ui->actionManageSetCompressionBestspeed, ui->actionManageSetCompressionBestsize,
      ui->actionManageSetCompressionNone, ui->actionManageChangeSerialPortName};
  // Only USB device rows count here; a serial port counts as no device.
  CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices);
  // The shared pointer keeps the record alive while it is read, even if the row goes away.
  const std::shared_ptr<BaseDeviceInfo> record =
      row != nullptr && row->kind() == CBaseItemWidget::kUsbDevice ? row->Device() : nullptr;
  // Holds unless the record has a compression of its own; -1 there means it has none. With default
  // 2 and a record of -1, best speed is ticked; with a record of 0, none is.
  int checked_compression = default_compression;
  if (record == nullptr) {
    for (QAction* action : all) action->setEnabled(false);
  } else {
    bool local, own, online, locked, has_invites, first_created, first_accepted, has_connection;
    int state;
    {
      // The lock covers only the copying. It is released at the end of this block, so no menu
      // entry is changed while the nodes are locked.
      auto lock = model->LockNodes();
      local = record->local;
      own = record->own_account;
      online = record->node_online;
      locked = record->locked;
      state = record->state;
      has_invites = !record->invites.empty();
      // Only the first invite in the container's order counts. If it is "created" and a later one
      // is "accepted", the device can be accepted but not connected.
      const std::string first = has_invites ? record->invites.begin()->second.second : "";
      first_created = first == "created";
      first_accepted = first == "accepted";
      has_connection = !record->connection_id.empty();
      if (record->compression != -1) checked_compression = record->compression;
    }
    const bool available = state == kDeviceOnline;
    const bool connected = state == kDeviceConnected;
    // Lock and Unlock need opposite values of `locked`, so at most one of them is enabled. Both
    // need the device to be free: a connected one allows neither.
    ui->actionManageLock->setEnabled(local && online && !locked && available);
    ui->actionManageUnlock->setEnabled(local && online && locked && available);
    // A lock stops sharing only for a local device; an own device on another node can be shared
    // while locked.
    ui->actionManageSendInvite->setEnabled(own && online && (!local || !locked));
    // Accepting needs the node online and a first invite still at "created". Deleting needs
    // neither, so an invite can be removed while its node is offline.
    ui->actionManageAcceptInvite->setEnabled(!own && first_created && online);
    ui->actionManageDeleteInvite->setEnabled(!own && has_invites);
    ui->actionManageChangeDeviceDescription->setEnabled(local && online);
    // For example, another account's unlocked device on an online node can be connected once its
    // first invite is "accepted", but not while it is "created".
    const bool connect =
        !local && online && !locked && available && (own || first_accepted);
    ui->actionManageConnectCompressionBestspeed->setEnabled(connect);
    ui->actionManageConnectCompressionBestsize->setEnabled(connect);
    ui->actionManageConnectCompressionNone->setEnabled(connect);
    // Shared by Disconnect and the three Set entries. A local device can be changed even when
    // locked, a remote one only when unlocked.
    const bool change = connected && (local || !locked);
    ui->actionManageDisconnect->setEnabled(change);
    // Applies to a remote device that is offline but still has a connection id, a state in which
    // Disconnect is disabled.
    ui->actionManageForgetConnection->setEnabled(!local && !locked &&
                                                 state == kDeviceOfflineConnected &&
                                                 has_connection);
    ui->actionManageSetCompressionBestspeed->setEnabled(change);
    ui->actionManageSetCompressionBestsize->setEnabled(change);
    ui->actionManageSetCompressionNone->setEnabled(change);
  }
  CheckCompression(checked_compression, ui->actionManageSetCompressionNone,
                   ui->actionManageSetCompressionBestsize,
                   ui->actionManageSetCompressionBestspeed);
  // The entry matching the default gets the text that says so: with default 1, best size has the
  // _DEFAULT text and the other two have the plain one.
  ui->actionManageConnectCompressionBestspeed->setText(UiText(
      default_compression == 2 ? IDS_ACTION_COMPRESS_BEST_SPEED_DEFAULT
                               : IDS_ACTION_COMPRESS_BEST_SPEED));
  ui->actionManageConnectCompressionBestsize->setText(UiText(
      default_compression == 1 ? IDS_ACTION_COMPRESS_BEST_SIZE_DEFAULT
                               : IDS_ACTION_COMPRESS_BEST_SIZE));
  ui->actionManageConnectCompressionNone->setText(
      UiText(default_compression == 0 ? IDS_ACTION_COMPRESS_NO_DEFAULT : IDS_ACTION_COMPRESS_NO));
}

// Like the handlers below, finds the row again when triggered and does nothing without one.
// CurrentDeviceRow also returns serial port rows, so the limit to USB devices comes from
// menuManageShow and not from here.
void MainWindow::actionManageLockTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->LockDevice();
}

void MainWindow::actionManageUnlockTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->UnlockDevice();
}

// Opens the row's share settings; no invite is sent from this handler itself.
void MainWindow::actionManageSendInviteTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->OpenShareSettings();
}

void MainWindow::actionManageAcceptInviteTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->AcceptInvite();
}

void MainWindow::actionManageDeleteInviteTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->DeleteInvite();
}

void MainWindow::actionManageChangeDeviceDescriptionTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->ChangeDeviceDescription();
}

void MainWindow::actionManageConnectCompressionBestspeedTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices))
    row->ConnectDeviceCompressionBestspeed();
}

void MainWindow::actionManageConnectCompressionBestsizeTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices))
    row->ConnectDeviceCompressionBestsize();
}

void MainWindow::actionManageConnectCompressionNoneTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->ConnectDeviceCompressionNone();
}

void MainWindow::actionManageDisconnectTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->DisconnectDevice();
}

void MainWindow::actionManageForgetConnectionTriggered() {
  if (CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices)) row->ForgetConnection();
}

// A checkable action passes its new tick state. A click that clears the tick arrives as false and
// must not set the compression again, so only true is acted on; the two handlers below do the
// same.
void MainWindow::actionManageSetCompressionBestspeedTriggered(bool checked) {
  CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices);
  if (checked && row != nullptr) row->SetCompressionBestspeed();
}

void MainWindow::actionManageSetCompressionBestsizeTriggered(bool checked) {
  CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices);
  if (checked && row != nullptr) row->SetCompressionBestsize();
}

void MainWindow::actionManageSetCompressionNoneTriggered(bool checked) {
  CUsbItemWidget* row = CurrentDeviceRow(ui->listDevices);
  if (checked && row != nullptr) row->SetCompressionNone();
}

// Hidden: serial ports have no driver on this system.
void MainWindow::actionManageChangeSerialPortNameTriggered() {}

// Copies the model's settings into the ticks, so changes made elsewhere show up the next time this
// runs.
void MainWindow::menuOptionsShow() {
  const std::shared_ptr<CModel> model = CModel::Instance();
  CheckCompression(model->DefaultCompression(), ui->actionOptionsDefaultCompressionNone,
                   ui->actionOptionsDefaultCompressionBestsize,
                   ui->actionOptionsDefaultCompressionBestspeed);
  ui->actionOptionsAutoReconnectDevices->setChecked(model->AutoReconnect());
  ui->actionOptionsKeepConnectionsActive->setChecked(model->KeepDevices());
}

// The code written here must match CheckCompression's numbering (2 speed, 1 size, 0 none), or the
// menu would tick a different entry from the one chosen.
void MainWindow::actionOptionsDefaultCompressionBestspeedTriggered(bool checked) {
  if (checked) CModel::Instance()->SetDefaultCompression(2);
}

void MainWindow::actionOptionsDefaultCompressionBestsizeTriggered(bool checked) {
  if (checked) CModel::Instance()->SetDefaultCompression(1);
}

void MainWindow::actionOptionsDefaultCompressionNoneTriggered(bool checked) {
  if (checked) CModel::Instance()->SetDefaultCompression(0);
}

// Passes on both states, unlike the compression entries, because clearing this tick is a choice of
// its own.
void MainWindow::actionOptionsAutoReconnectDevicesTriggered(bool checked) {
  CModel::Instance()->SetAutoReconnect(checked);
}

void MainWindow::actionOptionsKeepConnectionsActiveTriggered(bool checked) {
  CModel::Instance()->SetKeepDevices(checked);
}

void MainWindow::actionOptionsProxySettingsTriggered() { emit select_page(kPageProxy); }

void MainWindow::menuAccountShow() {
  const std::shared_ptr<CModel> model = CModel::Instance();
  // A team member gets neither the settings page nor the token list from this menu; logging out
  // does not depend on it.
  const bool personal = !model->IsTeamMember();
  ui->actionAccountSettings->setEnabled(personal);
  ui->actionAccountTokensList->setEnabled(personal);
  const std::string node = model->LocalNodeId();
  // Logging out needs a server state of 1 and a real local node id; an empty id and "0" both count
  // as none.
  ui->actionAccountLogout->setEnabled(model->ServerState() == 1 && !node.empty() && node != "0");
}

void MainWindow::actionAccountSettingsTriggered() {
  OpenWebPage(CModel::Instance()->AccountPageUrl());
}

void MainWindow::actionAccountTokensListTriggered() {
  OpenWebPage(CModel::Instance()->TokensPageUrl());
}

// Passes the id on as it is; the test for an empty id or "0" is in menuAccountShow.
void MainWindow::actionAccountLogoutTriggered() {
  CController::Instance()->LogoutComputer(CModel::Instance()->LocalNodeId());
}

void MainWindow::menuViewShow() {
  const std::shared_ptr<CModel> model = CModel::Instance();
  // These entries concern the device list, so they are disabled on other pages, though their ticks
  // are still updated.
  const bool devices_page = CurrentPage() == kPageDevices;
  for (QAction* action : {ui->actionViewShowOfflineNodes, ui->actionViewShowAllDevices,
                          ui->actionViewShowUSBDevices, ui->actionViewShowSerialPorts,
                          ui->actionViewShowTrafficForConnectedDevice})
    action->setEnabled(devices_page);
  // Two flags feed three entries. Both on ticks only "all devices", one on ticks only its own
  // entry, and both off ticks none of the three.
  const bool usb = model->ShowUsbDevices();
  const bool serial = model->ShowSerialPorts();
  ui->actionViewShowAllDevices->setChecked(usb && serial);
  ui->actionViewShowUSBDevices->setChecked(usb && !serial);
  ui->actionViewShowSerialPorts->setChecked(!usb && serial);
  ui->actionViewShowOfflineNodes->setChecked(model->ShowOfflineNodes());
  ui->actionViewShowTrafficForConnectedDevice->setChecked(model->ShowTraffic());
}

// Each device row reads it when it next writes its status line.
void MainWindow::actionViewShowTrafficForConnectedDeviceTriggered(bool checked) {
  CModel::Instance()->SetShowTraffic(checked);
}

void MainWindow::actionHelpUserGuideTriggered() {
  OpenWebPage(CModel::Instance()->UserGuideUrl());
}

// Hidden: there is no update service to ask.
void MainWindow::actionHelpCheckForUpdatesTriggered() {}

void MainWindow::actionHelpAboutTriggered() {
  // exec runs its own event loop and returns when the dialog closes, so the dialog can live on the
  // stack.
  CAboutDialog dialog(nullptr);
  dialog.exec();
}

void MainWindow::contactSupportClicked() { OpenWebPage(WebAddress(web_paths::kContactsTracked)); }

void MainWindow::downloadClicked() { OpenWebPage(WebAddress(web_paths::kDownload)); }

// Swaps the footer for the disconnect panel while the offline page is shown and devices are still
// connected. It never swaps back; offlineDisconnectAllClicked does that.
void MainWindow::offline_timer_tick() {
  if (CurrentPage() != kPageOffline || !CModel::Instance()->HasConnectedDevices()) return;
  ui->labelOfflineFooter->hide();
  ui->offlineDisconnectWidget->show();
}

// Puts the footer back right after the request. If the model still reports connected devices at a
// later tick on the offline page, offline_timer_tick brings the panel back.
void MainWindow::offlineDisconnectAllClicked() {
  CController::Instance()->DisconnectAll();
  ui->offlineDisconnectWidget->hide();
  ui->labelOfflineFooter->show();
}
