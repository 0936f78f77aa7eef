/*
 * Shows one USB device or serial port as a row with icon, name, description, status line and
 * action buttons. The constructor builds the widgets once; SetDevice then fills them from a shared
 * record and chooses texts, styles and button states. A one-second timer calls updateDevice, which
 * refreshes the status line alone, by separate rules for local and remote devices. Decisions about
 * state, lock, error and invites work on a Snapshot that Read copies under the model's node lock.
 */
#include "gui/usb_item_widget.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimeZone>
#include <QTimer>

#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/device_status_text.h"
#include "gui/gradient_push_button.h"
#include "gui/model.h"
#include "gui/row_style.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"
#include "gui/usb_classes.h"

namespace {

constexpr const char* kRed = "QLabel { color : #FD7B7B; }";
constexpr const char* kGrey = "QLabel { color : #9C9C9C; }";
constexpr const char* kBlue = "QLabel { color : #118AFB; }";

// The row's grid has no spacing of its own, so its horizontal gaps are these blank fixed-width
// columns.
QWidget* Spacer(QWidget* parent, int width) {
  auto* spacer = new QWidget(parent);
  spacer->setFixedWidth(width);
  return spacer;
}

// The size is in pixels rather than points, so it does not change with the screen's font
// resolution and keeps fitting the fixed row height.
QFont RowFont(QFont::Weight weight, int pixels) {
  QFont font("Open Sans");
  font.setWeight(weight);
  font.setPixelSize(pixels);
  return font;
}

QLabel* PlainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Names and descriptions come from other accounts' computers too.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The phase of a connection in the words of a local or a remote row; empty
// for any other status.
QString PhaseText(const std::string& status, bool local) {
  // On a local row the other computer is the one connecting, so the same status needs different
  // words on each side.
  if (status == "connecting")
    return UiText(local ? IDS_DEVICE_STATUS_ANOTHER_CONNECTING : IDS_DEVICE_STATUS_CONNECTING);
  if (status == "sharing")
    return UiText(local ? IDS_DEVICE_STATUS_SHARING : IDS_DEVICE_STATUS_WAITING_DEVICE);
  if (status == "reconnecting") return UiText(IDS_DEVICE_STATUS_RECONNECTING);
  if (status == "disconnecting") return UiText(IDS_DEVICE_STATUS_DISCONNECTING);
  if (status == "aborted") return UiText(IDS_DEVICE_STATUS_DISCONNECTED);
  return {};
}

}  // namespace

CUsbItemWidget::CUsbItemWidget(std::shared_ptr<BaseDeviceInfo> record, QWidget* parent)
    : CBaseItemWidget(parent) {
  auto* background = new QWidget(this);
  icon_ = new QLabel(background);
  timer_icon_ = new QLabel(background);
  name_ = PlainLabel(background);
  description_stack_ = new QStackedWidget(background);
  description_ = PlainLabel(description_stack_);
  editor_ = new CCustomLineEdit(description_stack_);
  editor_->SetInPlace(true);
  // The label goes in first and is therefore the page shown at the start; the editor is page 1.
  description_stack_->addWidget(description_);
  description_stack_->addWidget(editor_);
  status_ = PlainLabel(background);
  action_stack_ = new QStackedWidget(background);
  main_button_ = new CGradientPushButton(action_stack_);
  accept_button_ = new CBluePushButton(action_stack_);
  decline_button_ = new CGradientPushButton(action_stack_);
  refresh_timer_ = new QTimer(this);
  // Names for tests that look at a row.
  icon_->setObjectName("icon");
  timer_icon_->setObjectName("timerIcon");
  name_->setObjectName("name");
  description_->setObjectName("description");
  editor_->setObjectName("descriptionEditor");
  description_stack_->setObjectName("descriptionStack");
  status_->setObjectName("status");
  main_button_->setObjectName("mainButton");
  accept_button_->setObjectName("acceptButton");
  decline_button_->setObjectName("declineButton");
  action_stack_->setObjectName("actionStack");

  // Only a filler: SetDevice puts the real caption on the button as soon as there is a record.
  main_button_->setText(UiText(IDS_BUTTON_SAMPLE));
  accept_button_->setText(UiText(IDS_BUTTON_ACCEPT));
  decline_button_->setText(UiText(IDS_BUTTON_DECLINE));
  // The casts give the braced list a single element type, which could not be deduced from two
  // different button classes.
  for (QWidget* button : {static_cast<QWidget*>(main_button_),
                          static_cast<QWidget*>(accept_button_),
                          static_cast<QWidget*>(decline_button_)})
    button->setFixedWidth(100);

  name_->setFont(RowFont(QFont::DemiBold, 14));
  description_->setFont(RowFont(QFont::Normal, 12));
  status_->setFont(RowFont(QFont::Normal, 10));

  auto* invite_page = new QWidget(action_stack_);
  auto* invite_layout = new QHBoxLayout(invite_page);
  invite_layout->setContentsMargins(0, 0, 0, 0);
  invite_layout->setSpacing(0);
  // Adding a button to the page's layout also moves it from the stack to that page as its parent.
  invite_layout->addWidget(decline_button_);
  invite_layout->addSpacing(5);
  invite_layout->addWidget(accept_button_);
  auto* main_page = new QWidget(action_stack_);
  auto* main_layout = new QHBoxLayout(main_page);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  main_layout->addWidget(main_button_);
  // The order matters: SetDevice selects the invite page as index 0 and the main page as index 1.
  action_stack_->addWidget(invite_page);
  action_stack_->addWidget(main_page);

  // The white background set on the container below applies to its children too; without this
  // override the timer would cover a corner of the device icon with a white box.
  timer_icon_->setStyleSheet("QLabel{ background-color: transparent;}");

  auto* grid = new QGridLayout(background);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->addWidget(Spacer(background, 10), 0, 0, 3, 1, Qt::AlignVCenter);
  grid->addWidget(icon_, 0, 1, 3, 1, Qt::AlignVCenter);
  // Shares the grid cell of the device icon, so it appears as a badge on that icon's lower right
  // corner.
  grid->addWidget(timer_icon_, 0, 1, 3, 1, Qt::AlignRight | Qt::AlignBottom);
  grid->addWidget(Spacer(background, 10), 0, 2, 3, 1, Qt::AlignVCenter);
  grid->addWidget(name_, 0, 3, 1, 1, Qt::AlignVCenter);
  grid->addWidget(description_stack_, 1, 3, 1, 1, Qt::AlignVCenter);
  grid->addWidget(status_, 2, 3, 1, 1, Qt::AlignVCenter);
  grid->addWidget(Spacer(background, 10), 0, 4, 3, 1, Qt::AlignVCenter);
  grid->addWidget(action_stack_, 1, 5, 1, 2, Qt::AlignVCenter);
  grid->addWidget(Spacer(background, 21), 0, 7, 3, 1, Qt::AlignVCenter);

  background->setStyleSheet("background-color : white");
  auto* row_layout = new QHBoxLayout(this);
  row_layout->setContentsMargins(1, 1, 1, 1);
  row_layout->setSpacing(1);
  row_layout->addWidget(background);

  // Needs all the widgets above to exist, since it writes to them. It also draws the first status,
  // so nothing waits for the timer's first tick.
  SetDevice(std::move(record));

  // With this policy Qt emits customContextMenuRequested, which is connected below, instead of
  // calling the widget's context menu event handler.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(main_button_, &QPushButton::clicked, this, &CUsbItemWidget::DoAction);
  connect(accept_button_, &QPushButton::clicked, this, &CUsbItemWidget::AcceptInvite);
  connect(decline_button_, &QPushButton::clicked, this, &CUsbItemWidget::DeleteInvite);
  connect(this, &QWidget::customContextMenuRequested, this,
          &CUsbItemWidget::contextMenuRequested);
  // Connection phase and traffic can change without a new SetDevice call, so the status line is
  // polled.
  connect(refresh_timer_, &QTimer::timeout, this, &CUsbItemWidget::updateDevice);
  grabGesture(Qt::TapAndHoldGesture);
  refresh_timer_->start(1000);
}

// Copies the fields while holding the lock, so that they belong together and callers can use them
// after it is released. The invite count covers all invites, but id, email and status are those of
// the first one only. With no record the result is a default Snapshot.
CUsbItemWidget::Snapshot CUsbItemWidget::Read() const {
  Snapshot now;
  if (!record_) return now;
  auto lock = CModel::Instance()->LockNodes();
  now.state = record_->state;
  now.busy = record_->busy;
  now.locked = record_->locked;
  now.error = record_->error;
  now.invites = record_->invites.size();
  if (!record_->invites.empty()) {
    const auto& first = *record_->invites.begin();
    now.invite_id = first.first;
    now.invite_email = first.second.first;
    now.invite_status = first.second.second;
  }
  return now;
}

// True when the record belongs to another account and its first invite has the given status; false
// when there are no invites. It dereferences the record, so callers must have checked that there
// is one.
bool CUsbItemWidget::ForeignInvite(const Snapshot& now, const char* status) const {
  return !record_->own_account && now.invites > 0 && now.invite_status == status;
}

// Decides whether the row is drawn grey. The two sides differ: a local device counts as
// unavailable in every state but online, so also while connected, whereas a connected remote
// device stays available. An offline node or a pending invite from another account makes either
// kind unavailable.
bool CUsbItemWidget::Unavailable(const Snapshot& now) const {
  if (record_->local && (now.locked || now.state != kDeviceOnline)) return true;
  if (!record_->local &&
      (now.locked || now.state == kDeviceOffline || now.state == kDeviceOfflineConnected))
    return true;
  return !record_->node_online || ForeignInvite(now, "created");
}

QSize CUsbItemWidget::rowSizeHint() const { return QSize(0, 60); }

// A row without a record reports itself as a USB device.
int CUsbItemWidget::kind() const { return record_ ? record_->type() : kUsbDeviceRecord; }

// Can be called repeatedly: each call sets the row's contents anew and replaces the editor's
// connections. A null record returns early and leaves the widgets as they are.
void CUsbItemWidget::SetDevice(std::shared_ptr<BaseDeviceInfo> record) {
  record_ = std::move(record);
  if (!record_) return;
  // One snapshot serves the icon, the styles and the buttons, so they agree with each other; the
  // status line reads its own through updateDevice.
  const Snapshot now = Read();
  const bool unavailable = Unavailable(now);
  // At most one of the two casts is expected to succeed. A record of neither type is drawn like a
  // USB device of class 0, which gives the unknown-device text and icon.
  const auto* usb = dynamic_cast<const UsbDeviceInfo*>(record_.get());
  const auto* port = dynamic_cast<const SerialPortInfo*>(record_.get());

  // A serial port has no class triple: the icon of an unlisted class.
  const QPixmap icon(usb != nullptr ? UsbClassIcon(usb->usb_class, usb->usb_subclass,
                                                   usb->usb_protocol, unavailable)
                                    : UsbClassIcon(0, 0, 0, unavailable));
  icon_->setPixmap(icon);
  icon_->setFixedSize(icon.size());

  const QPixmap timer(":/res/timer-icon.png");
  timer_icon_->setPixmap(timer);
  timer_icon_->setFixedSize(timer.size());
  timer_icon_->setVisible(record_->timeout != 0 && !now.locked);
  // The timeout in seconds is formatted as a time of day counted from the epoch: 600 gives
  // "00:10:00". UTC keeps the local time zone's offset out of the result.
  timer_icon_->setToolTip(QDateTime::fromSecsSinceEpoch(record_->timeout, QTimeZone::utc())
                              .toString("hh:mm:ss"));

  // Removes the connections of an earlier call. Otherwise a handler would run once per call, and a
  // row that changed between device and port would keep the other kind's handlers.
  disconnect(editor_, nullptr, this, nullptr);
  // An invite in any status counts as sharing, but only for a local device.
  const bool shared = record_->local && now.invites > 0;
  if (port == nullptr) {
    const QString name = ToQString(record_->name);
    name_->setText(shared ? UiText(IDS_DEVICE_SHARED).replace("{dev}", name) : name);
    description_->setText(
        !record_->description.empty() ? ToQString(record_->description)
        : usb != nullptr ? UsbClassDescription(usb->usb_class, usb->usb_subclass,
                                               usb->usb_protocol)
                         : UsbClassDescription(0, 0, 0));
    connect(editor_, &QLineEdit::editingFinished, this,
            &CUsbItemWidget::deviceDescriptionEditFinished);
    connect(editor_, &CCustomLineEdit::editingCanceled, this,
            &CUsbItemWidget::deviceDescriptionEditCanceled);
  } else {
    QString base = ToQString(record_->name);
    // The second name appears only when it differs. A port named COM5 whose original name is COM3
    // reads "COM5 (on remote computer COM3)", with " (shared)" added after that if it has invites.
    if (!port->original_name.empty() && port->original_name != record_->name)
      base = UiText(IDS_COMPORT_LOCAL_REMOTE)
                 .replace("{local}", base)
                 .replace("{remote}", ToQString(port->original_name));
    name_->setText(shared ? UiText(IDS_DEVICE_SHARED).replace("{dev}", base) : base);
    description_->setText(record_->description.empty()
                              ? UiText(IDS_COMPORT_DEFAULT_DESCRIPTION)
                              : ToQString(record_->description));
    connect(editor_, &QLineEdit::editingFinished, this,
            &CUsbItemWidget::serialPortNameEditFinished);
    connect(editor_, &CCustomLineEdit::editingCanceled, this,
            &CUsbItemWidget::serialPortNameEditCanceled);
  }
  const char* text_style =
      unavailable ? "QLabel { color : #acacac; }" : "QLabel { color : #353535; }";
  SetRowStyle(name_, text_style);
  SetRowStyle(description_, text_style);

  updateDevice();

  // The result applies to all three buttons, whichever page is visible. The offline-connected
  // state keeps it true even when busy, so Forget stays usable.
  bool enabled = true;
  // Despite the name, this says only that the node is offline; the conditions below test the
  // account separately.
  const bool own_offline_node = !record_->node_online;
  switch (now.state) {
    case kDeviceOfflineConnected:
      break;
    case kDeviceConnected:
      // A device from another account's accepted invite can be disconnected only if the connected
      // client is a node of the user's own account.
      enabled = !now.busy &&
                !(ForeignInvite(now, "accepted") &&
                  !CModel::Instance()->IsOwnAccountNode(record_->client_node_id));
      break;
    case kDeviceOffline:
      // A local device has nothing to offer while offline. A pending invite from another account
      // passes this test, so it can still be accepted or declined.
      enabled = !now.busy && !record_->local && !ForeignInvite(now, "accepted") &&
                !(record_->own_account && own_offline_node);
      break;
    case kDeviceOnline:
      // An offline node blocks the user's own devices and those with an accepted invite, but
      // leaves a pending invite answerable.
      enabled = !now.busy && !(own_offline_node && (record_->own_account ||
                                                     (now.invites > 0 &&
                                                      now.invite_status == "accepted")));
      break;
    default:
      enabled = !now.busy;
      break;
  }
  main_button_->setEnabled(enabled);
  accept_button_->setEnabled(enabled);
  decline_button_->setEnabled(enabled);

  // The connected state is tested before locality, so a connected local device offers Disconnect
  // rather than Lock or Unlock.
  if (now.state == kDeviceConnected)
    main_button_->setText(UiText(IDS_BUTTON_DISCONNECT));
  else if (record_->local)
    main_button_->setText(UiText(now.locked ? IDS_BUTTON_UNLOCK : IDS_BUTTON_LOCK));
  else
    main_button_->setText(
        UiText(now.state == kDeviceOfflineConnected ? IDS_BUTTON_FORGET : IDS_BUTTON_CONNECT));

  action_stack_->setCurrentIndex(ForeignInvite(now, "created") ? 0 : 1);
  // A stacked widget's size hint covers all its pages, except those whose policy is Ignored.
  // Without this, a row with one 100-pixel button would ask for the 205 pixels of the invite page.
  for (int page = 0; page < action_stack_->count(); ++page) {
    const auto policy =
        page == action_stack_->currentIndex() ? QSizePolicy::Expanding : QSizePolicy::Ignored;
    action_stack_->widget(page)->setSizePolicy(policy, policy);
  }
}

void CUsbItemWidget::updateDevice() {
  if (!record_) return;
  if (record_->local)
    UpdateLocalStatus();
  else
    UpdateRemoteStatus();
}

// Sets style and text together, for the cases that need no connection details.
void CUsbItemWidget::ShowStatus(const std::string& text, const char* style) {
  SetRowStyle(status_, style);
  status_->setText(ToQString(text));
}

// The checks run in order of priority and the first match ends the method: error, offline with
// invites, locked, and only then the live connection.
void CUsbItemWidget::UpdateLocalStatus() {
  const Snapshot now = Read();
  const bool online = record_->node_online;
  if (now.error) return ShowStatus(now.error->header, kRed);
  if (now.state == kDeviceOffline && now.invites > 0)
    return ShowStatus(UiTextUtf8(IDS_DEVICE_STATUS_INVITE_OFFLINE), online ? kGrey : kRed);
  if (now.locked)
    return ShowStatus(
        UiTextUtf8(online ? IDS_DEVICE_STATUS_LOCKED : IDS_DEVICE_STATUS_NODE_OFFLINE), kRed);

  const std::shared_ptr<CModel> model = CModel::Instance();
  const auto status = model->GetConnectionStatus(record_->node_id, record_->device_id);
  // The model looks the status up by node and device, so it may describe another connection; its
  // phase counts only when the connection ids match. The first operand also guards against a
  // missing status.
  const bool this_connection = status && status->connection_id == record_->connection_id;
  QString text;
  if (this_connection && !status->status.empty()) text = PhaseText(status->status, true);
  const char* style = online ? kGrey : kRed;
  if (now.state == kDeviceConnected) {
    // A phase such as reconnecting takes precedence over the "connected to" text.
    if (text.isEmpty()) text = ConnectedToText(*record_, *model);
    if (model->ShowTraffic()) text += " " + TrafficText(status.get());
    // The condition groups as (live connection or node online), then picks the colour. While
    // reconnecting, the line is blue if the node is online and red if it is not.
    style = (this_connection && status->status != "reconnecting") || online ? kBlue : kRed;
  }
  // Reached with empty text when the device is not connected and no known phase applies; the
  // colour is still the grey or red chosen above.
  if (text.isEmpty())
    text = UiText(online ? IDS_DEVICE_STATUS_AVAILABLE : IDS_DEVICE_STATUS_NODE_OFFLINE);
  SetRowStyle(status_, style);
  status_->setText(text);
}

// Works by priority like the local version, but has no case for a locked device and adds one for
// an invite still waiting for an answer.
void CUsbItemWidget::UpdateRemoteStatus() {
  const Snapshot now = Read();
  if (now.error) return ShowStatus(now.error->header, kRed);
  if (now.state == kDeviceOfflineConnected)
    return ShowStatus(UiTextUtf8(IDS_DEVICE_STATUS_OFFLINE), kGrey);
  if (now.state == kDeviceOffline && now.invites > 0)
    return ShowStatus(UiTextUtf8(IDS_DEVICE_STATUS_INVITE_OFFLINE), kGrey);
  if (ForeignInvite(now, "created"))
    return ShowStatus(UiTextUtf8(IDS_DEVICE_STATUS_INVITE_CREATED), kRed);

  const std::shared_ptr<CModel> model = CModel::Instance();
  const auto status = model->GetConnectionStatus(record_->node_id, record_->device_id);
  const bool this_connection = status && status->connection_id == record_->connection_id;
  QString text;
  if (this_connection && !status->status.empty()) text = PhaseText(status->status, false);
  if (now.state == kDeviceConnected) {
    if (text.isEmpty()) text = ConnectedToText(*record_, *model);
    // The device may be in use by a different computer, so traffic is added only when this
    // computer is the connected client.
    if (model->ShowTraffic() && record_->client_node_id == model->LocalNodeId())
      text += " " + TrafficText(status.get());
  }
  // The same colour rule as for a connected local device, applied here in every remaining state.
  const bool blue =
      (this_connection && status->status != "reconnecting") || record_->node_online;
  SetRowStyle(status_, blue ? kBlue : kRed);
  // The text can be empty here: a remote device that is neither connected nor in a known phase
  // shows a blank status line.
  status_->setText(text);
}
