// What the user can do with a device row: its context menu, buttons, double
// click, gesture and in-place editors.
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include <json/value.h>

#include "control/connect_parameters.h"
#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gradient_push_button.h"
#include "gui/model.h"
#include "gui/plain_question.h"
#include "gui/row_menu.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"
#include "gui/usb_item_widget.h"

namespace {

// Adds a checkable item of an exclusive group.
QAction* AddChoice(QMenu* menu, QActionGroup* group, const QString& text, bool checked,
                   bool enabled) {
  // Ticking the item here emits toggled but not triggered, and the callers connect to triggered,
  // so building a menu sends no command.
  QAction* action = menu->addAction(text);
  action->setCheckable(true);
  action->setChecked(checked);
  action->setEnabled(enabled);
  group->addAction(action);
  return action;
}

}  // namespace

// One snapshot serves the whole menu, so its items agree with each other even if the library's
// thread changes the device meanwhile. The point is not used.
void CUsbItemWidget::contextMenuRequested(QPoint) {
  if (!record_) return;
  const Snapshot now = Read();
  QMenu* menu = NewRowMenu(this);
  if (record_->local)
    FillLocalMenu(menu, now);
  else
    FillRemoteMenu(menu, now);
  ExecRowMenu(menu);
}

// Items that do not apply are greyed rather than left out, so the layout is the same for every
// state. The online flag, account flag, timeout and compression come straight from the record, the
// changing state from the snapshot.
void CUsbItemWidget::FillLocalMenu(QMenu* menu, const Snapshot& now) {
  const bool online = record_->node_online;
  const auto add = [&](int text, void (CUsbItemWidget::*slot)(), bool enabled) {
    QAction* action = menu->addAction(UiText(text));
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, slot);
  };
  // Lock and unlock are never both enabled, as one needs the lock absent and the other needs it
  // set; in a state other than kDeviceOnline both are grey.
  add(IDS_ACTION_LOCK, &CUsbItemWidget::LockDevice,
      online && !now.locked && now.state == kDeviceOnline);
  add(IDS_ACTION_UNLOCK, &CUsbItemWidget::UnlockDevice,
      online && now.locked && now.state == kDeviceOnline);
  menu->addSeparator();

  QMenu* timeouts = AddRowSubmenu(menu, UiText(IDS_ACTION_SET_DISCONNECT_TIMEOUT));
  auto* timeout_group = new QActionGroup(this);
  const struct {
    int text;
    int seconds;
    void (CUsbItemWidget::*slot)();
  } choices[] = {
      {IDS_ACTION_DISCONNECT_TIMEOUT_NONE, 0, &CUsbItemWidget::SetDisconnectTimeoutNone},
      {IDS_ACTION_DISCONNECT_TIMEOUT_1M, 60, &CUsbItemWidget::SetDisconnectTimeout1M},
      {IDS_ACTION_DISCONNECT_TIMEOUT_10M, 600, &CUsbItemWidget::SetDisconnectTimeout10M},
      {IDS_ACTION_DISCONNECT_TIMEOUT_1H, 3600, &CUsbItemWidget::SetDisconnectTimeout1H},
  };
  // The tick is an exact match in seconds: a timeout of 600 marks the 10 minute entry, while 300
  // would mark none. The choice is closed while the device is connected.
  for (const auto& choice : choices)
    connect(AddChoice(timeouts, timeout_group, UiText(choice.text),
                      record_->timeout == choice.seconds, now.state != kDeviceConnected),
            &QAction::triggered, this, choice.slot);
  // The group goes with the menu.
  connect(menu, &QObject::destroyed, timeout_group, &QObject::deleteLater);
  menu->addSeparator();

  add(IDS_ACTION_SEND_INVITE, &CUsbItemWidget::OpenShareSettings,
      record_->own_account && online && !now.locked);
  menu->addSeparator();
  add(IDS_ACTION_DISCONNECT, &CUsbItemWidget::DisconnectDevice, now.state == kDeviceConnected);
  AddCompressionMenu(menu, now.state == kDeviceConnected);
  menu->addSeparator();
  add(IDS_ACTION_CHANGE_DEVICE_DESCRIPTION, &CUsbItemWidget::ChangeDeviceDescription, online);
}

void CUsbItemWidget::FillRemoteMenu(QMenu* menu, const Snapshot& now) {
  const bool online = record_->node_online;
  const bool held = now.locked;  // by another computer
  const auto add = [&](int text, void (CUsbItemWidget::*slot)(), bool enabled) {
    QAction* action = menu->addAction(UiText(text));
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, slot);
  };
  QMenu* connect_menu = AddRowSubmenu(menu, UiText(IDS_MENU_CONNECT));
  const int default_compression = CModel::Instance()->DefaultCompression();
  // Own devices need no invite. A foreign one needs its first invite accepted: online and unlocked
  // but with an invite still "created", it keeps the connect entries grey.
  const bool can_connect =
      online && !held && now.state == kDeviceOnline &&
      (record_->own_account || (now.invites > 0 && now.invite_status == "accepted"));
  const struct {
    int value;
    int text;
    int default_text;
    void (CUsbItemWidget::*slot)();
  } connects[] = {
      {2, IDS_ACTION_COMPRESS_BEST_SPEED, IDS_ACTION_COMPRESS_BEST_SPEED_DEFAULT,
       &CUsbItemWidget::ConnectDeviceCompressionBestspeed},
      {1, IDS_ACTION_COMPRESS_BEST_SIZE, IDS_ACTION_COMPRESS_BEST_SIZE_DEFAULT,
       &CUsbItemWidget::ConnectDeviceCompressionBestsize},
      {0, IDS_ACTION_COMPRESS_NO, IDS_ACTION_COMPRESS_NO_DEFAULT,
       &CUsbItemWidget::ConnectDeviceCompressionNone},
  };
  // The default is shown by wording, not by a tick: with a default of 2 the first entry gets its
  // default text and the other two the plain one.
  for (const auto& each : connects) {
    QAction* action = connect_menu->addAction(
        UiText(default_compression == each.value ? each.default_text : each.text));
    action->setEnabled(can_connect);
    connect(action, &QAction::triggered, this, each.slot);
  }
  add(IDS_ACTION_DISCONNECT, &CUsbItemWidget::DisconnectDevice,
      now.state == kDeviceConnected && !held);
  // Forgetting needs kDeviceOfflineConnected and disconnecting needs kDeviceConnected, so at most
  // one of the two is enabled.
  add(IDS_ACTION_FORGET_CONNECTION, &CUsbItemWidget::ForgetConnection,
      now.state == kDeviceOfflineConnected && !held);
  menu->addSeparator();
  add(IDS_ACTION_SEND_INVITE, &CUsbItemWidget::OpenShareSettings,
      record_->own_account && online);
  add(IDS_ACTION_ACCEPT_INVITE, &CUsbItemWidget::AcceptInvite,
      !record_->own_account && online && ForeignInvite(now, "created"));
  add(IDS_ACTION_DELETE_INVITE, &CUsbItemWidget::DeleteInvite,
      !record_->own_account && now.invites > 0);
  menu->addSeparator();
  AddCompressionMenu(menu, now.state == kDeviceConnected && !held);
}

void CUsbItemWidget::AddCompressionMenu(QMenu* menu, bool enabled) {
  QMenu* sub = AddRowSubmenu(menu, UiText(IDS_MENU_CHANGE_COMPRESSION));
  auto* group = new QActionGroup(this);
  // The row is the group's parent, so without this link the group would stay until the row itself
  // is destroyed.
  connect(menu, &QObject::destroyed, group, &QObject::deleteLater);
  // Without a connection the default compression is marked.
  const int marked =
      record_->compression == -1 ? CModel::Instance()->DefaultCompression() : record_->compression;
  // The codes are 2 for best speed, 1 for best size and 0 for none, as in the connect menu. A
  // record with compression -1 and a default of 1 ticks best size.
  connect(AddChoice(sub, group, UiText(IDS_ACTION_COMPRESS_BEST_SPEED), marked == 2, enabled),
          &QAction::triggered, this, &CUsbItemWidget::SetCompressionBestspeed);
  connect(AddChoice(sub, group, UiText(IDS_ACTION_COMPRESS_BEST_SIZE), marked == 1, enabled),
          &QAction::triggered, this, &CUsbItemWidget::SetCompressionBestsize);
  connect(AddChoice(sub, group, UiText(IDS_ACTION_COMPRESS_NO), marked == 0, enabled),
          &QAction::triggered, this, &CUsbItemWidget::SetCompressionNone);
}

// Lock, timeout and description commands carry just the device id; the connection, invite and port
// name commands carry the node id as well.
void CUsbItemWidget::LockDevice() {
  if (record_) CController::Instance()->LockDevice(record_->device_id, true);
}

void CUsbItemWidget::UnlockDevice() {
  if (record_) CController::Instance()->LockDevice(record_->device_id, false);
}

// Counted in seconds, with 0 for no timeout. The four slots below must pass the same numbers as
// the table in FillLocalMenu, or the tick would land on another entry than the one chosen.
void CUsbItemWidget::SetDisconnectTimeout(int seconds) {
  if (record_) CController::Instance()->SetDisconnectTimeout(record_->device_id, seconds);
}

void CUsbItemWidget::SetDisconnectTimeoutNone() { SetDisconnectTimeout(0); }
void CUsbItemWidget::SetDisconnectTimeout1M() { SetDisconnectTimeout(60); }
void CUsbItemWidget::SetDisconnectTimeout10M() { SetDisconnectTimeout(600); }
void CUsbItemWidget::SetDisconnectTimeout1H() { SetDisconnectTimeout(3600); }

void CUsbItemWidget::DisconnectDevice() {
  if (record_) CController::Instance()->DisconnectDevice(record_->node_id, record_->device_id);
}

void CUsbItemWidget::ForgetConnection() {
  if (record_) CController::Instance()->ForgetConnection(record_->node_id, record_->device_id);
}

// Sends an object with the single member "compress". Its words are "bestspeed", "bestsize" and
// "no", whereas a new connection is asked for with "lz4", "zlib" or "no"; keep the two sets apart.
void CUsbItemWidget::ChangeCompression(const char* word) {
  if (!record_) return;
  Json::Value parameters(Json::objectValue);
  parameters["compress"] = word;
  CController::Instance()->ChangeConnectionParameters(record_->node_id, record_->device_id,
                                                      parameters);
}

void CUsbItemWidget::SetCompressionBestspeed() { ChangeCompression("bestspeed"); }
void CUsbItemWidget::SetCompressionBestsize() { ChangeCompression("bestsize"); }
void CUsbItemWidget::SetCompressionNone() { ChangeCompression("no"); }

// The default is turned from the model's numeric code into a name at the moment of the call, and
// the reconnect and keep settings are read then too, so a changed setting counts from the next
// connect command.
void CUsbItemWidget::ConnectWithCompression(const std::string& compression) {
  if (!record_) return;
  const std::shared_ptr<CModel> model = CModel::Instance();
  const std::string name = compression.empty()
                               ? corvane::control::CompressionTypeAsStr(model->DefaultCompression())
                               : compression;
  CController::Instance()->ConnectRemoteDev(record_->node_id, record_->device_id, name,
                                            model->AutoReconnect(), model->KeepDevices());
}

void CUsbItemWidget::ConnectDeviceCompressionBestspeed() { ConnectWithCompression("lz4"); }
void CUsbItemWidget::ConnectDeviceCompressionBestsize() { ConnectWithCompression("zlib"); }
void CUsbItemWidget::ConnectDeviceCompressionNone() { ConnectWithCompression("no"); }

// Opens nothing itself: it puts the record's id into the model as the share settings key.
void CUsbItemWidget::OpenShareSettings() {
  if (record_) CModel::Instance()->SetShareSettingsKey(record_->id());
}

// Chooses the command from a fresh snapshot, not from what the row displays. A busy device gets no
// command, and a waiting foreign invite goes before the device state, so such a device is accepted
// first and connected by a later action.
void CUsbItemWidget::DoAction() {
  if (!record_) return;
  const Snapshot now = Read();
  if (now.busy) return;
  if (ForeignInvite(now, "created")) return AcceptInvite();
  switch (now.state) {
    // A local device toggles its lock: unlocked sends true, locked sends false. A remote one is
    // connected with the default compression, which the empty name selects.
    case kDeviceOnline:
      if (record_->local)
        CController::Instance()->LockDevice(record_->device_id, !now.locked);
      else
        ConnectWithCompression("");
      break;
    case kDeviceOfflineConnected:
      CController::Instance()->ForgetConnection(record_->node_id, record_->device_id);
      break;
    case kDeviceConnected:
      CController::Instance()->DisconnectDevice(record_->node_id, record_->device_id);
      break;
    default:
      break;
  }
}

// Checks the invite again, because it may have changed since the menu or button was drawn. The id
// comes from the same snapshot as the check, so the invite accepted is the one that was seen as
// "created".
void CUsbItemWidget::AcceptInvite() {
  if (!record_) return;
  const Snapshot now = Read();
  if (!ForeignInvite(now, "created")) return;
  CController::Instance()->AcceptInvite(record_->node_id, record_->device_id, now.invite_id);
}

// Works on the first invite only. An accepted one is deleted after the user confirms, one still
// "created" at once, and with another status nothing is sent.
void CUsbItemWidget::DeleteInvite() {
  if (!record_) return;
  const Snapshot now = Read();
  if (record_->own_account || now.invites == 0) return;
  if (now.invite_status == "accepted") {
    const QString email =
        ToQString(CModel::Instance()->GetDisplayName(now.invite_email));
    const QString text = UiText(record_->local ? IDS_DELETE_INVITE_OUT_MESSAGE
                                               : IDS_DELETE_INVITE_IN_MESSAGE)
                             .replace("{email}", email);
    if (PlainQuestion(this, UiText(IDS_DELETE_INVITE_TITLE), text,
                      QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
      return;
  } else if (now.invite_status != "created") {
    return;
  }
  // The id was read before the question was shown, so it names the invite the user was asked about
  // even if the list has changed since.
  CController::Instance()->DelInvite(record_->node_id, record_->device_id, now.invite_id);
}

// Page 0 of the stack shows the description and page 1 the editor. The finish handlers rely on
// these numbers to tell whether an edit is open.
void CUsbItemWidget::SetEditing(bool editing) {
  description_stack_->setCurrentIndex(editing ? 1 : 0);
  if (editing) editor_->setFocus(Qt::OtherFocusReason);
}

void CUsbItemWidget::ChangeDeviceDescription() {
  if (!record_) return;
  editor_->setText(description_->text());
  SetEditing(true);
}

void CUsbItemWidget::deviceDescriptionEditFinished() {
  // The editor also reports a finish when it loses the focus after closing.
  if (!record_ || description_stack_->currentIndex() != 1) return;
  // Both texts are taken before the editor closes. The comparison is with the label, so an
  // unchanged text sends nothing, while a cleared one is sent as an empty description.
  const std::string old_text = ToUtf8(description_->text());
  const std::string new_text = ToUtf8(editor_->text());
  SetEditing(false);
  if (new_text != old_text)
    CController::Instance()->SetDeviceDescription(record_->device_id, new_text);
}

// Puts the shown description back into the editor, so the abandoned text does not stay there.
void CUsbItemWidget::deviceDescriptionEditCanceled() {
  if (!record_) return;
  editor_->setText(description_->text());
  SetEditing(false);
}

// Shares the editor and its page with the description, but starts from the record's name instead
// of the label's text.
void CUsbItemWidget::ChangeSerialPortName() {
  if (!record_) return;
  editor_->setText(ToQString(record_->name));
  SetEditing(true);
}

void CUsbItemWidget::serialPortNameEditFinished() {
  if (!record_ || description_stack_->currentIndex() != 1) return;
  const std::string new_name = ToUtf8(editor_->text());
  // An empty name is refused before the editor is closed, so the edit stays open after the message
  // and the user can type another name or cancel.
  if (new_name.empty()) {
    QMessageBox::question(this, UiText(IDS_ERROR_TITLE),
                          UiText(IDS_ERROR_SET_COMPORT_NAME_MESSAGE), QMessageBox::StandardButtons(QMessageBox::Ok));
    return;
  }
  SetEditing(false);
  // The row does not take over the new name here; it goes to the controller, and the record keeps
  // the old one.
  if (new_name != record_->name)
    CController::Instance()->SetComportName(record_->node_id, record_->device_id, new_name);
}

void CUsbItemWidget::serialPortNameEditCanceled() {
  if (!record_) return;
  editor_->setText(ToQString(record_->name));
  SetEditing(false);
}

// The gesture handler sees each event first; the base class gets just those it did not consume.
bool CUsbItemWidget::event(QEvent* event) {
  if (HandleRowGesture(this, event)) return true;
  return CBaseItemWidget::event(event);
}

// A double click stands for the button on the visible page: the accept button on page 0, the main
// button otherwise. If that button is disabled the click does nothing, which keeps both ways of
// acting under the same condition.
void CUsbItemWidget::mouseDoubleClickEvent(QMouseEvent*) {
  const bool invite_page = action_stack_->currentIndex() == 0;
  if ((invite_page && accept_button_->isEnabled()) ||
      (!invite_page && main_button_->isEnabled()))
    DoAction();
}
