/*
 * Builds the share settings row and turns its input into invite requests to the controller.
 * SetDevice copies the invites under the model's node lock, builds a fresh panel from the copy,
 * moves the input field and the send button into it and then drops the old panel. Nothing here
 * edits the invite list itself: sending and deleting go to the controller, and the row changes
 * when SetDevice is called again. Addresses typed by hand are kept in the GUI settings and offered
 * as choices beside the team's nicks.
 */
#include "gui/invites_item_widget.h"

#include <string>
#include <utility>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QToolTip>
#include <QVBoxLayout>

#include <json/value.h>

#include "core/json_text.h"
#include "gui/controller.h"
#include "gui/custom_combo_box.h"
#include "gui/custom_push_button.h"
#include "gui/gui_settings.h"
#include "gui/hoverable_label.h"
#include "gui/input_checks.h"
#include "gui/model.h"
#include "gui/plain_question.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"

namespace {

constexpr const char* kRememberedKey = "invites_autocomplete";

// The parent owns the gap, so it goes away with the invites panel on the next rebuild.
QWidget* Gap(QWidget* parent, int width) {
  auto* gap = new QWidget(parent);
  gap->setFixedWidth(width);
  return gap;
}

// The remembered addresses; null when the stored text is not an object.
Json::Value RememberedAddresses() {
  const std::string text = GuiSettings::Get(kRememberedKey, std::string());
  Json::Value object(Json::objectValue);
  // Nothing stored yet gives an empty object, not null, so that Remember can add the first
  // address.
  if (text.empty()) return object;
  Json::Value parsed;
  if (!corvane::Core::ParseJson(text, parsed) || !parsed.isObject()) return Json::Value();
  return parsed;
}

}  // namespace

CInvitesItemWidget::CInvitesItemWidget(std::shared_ptr<BaseDeviceInfo> record, QWidget* parent)
    : CBaseItemWidget(parent) {
  auto* panel = new QWidget(this);
  panel->setStyleSheet("background-color : #dcdcdc");
  title_ = new QLabel(UiText(IDS_LABEL_INVITES), panel);
  close_ = new CHoverableLabel(panel);
  const QPixmap cross(":/res/cross-black-8x8.png");
  close_->setPixmap(cross);
  close_->setFixedSize(cross.size());

  field_ = new CCustomComboBox(panel);
  field_->setEditable(true);
  field_->lineEdit()->setPlaceholderText(UiText(IDS_PLACEHOLDER_INVITE_EMAIL));
  field_->setStyleSheet(
      "QComboBox { color: black; background: grey; border: 1px solid gray; padding: 1px 18px 1px "
      "3px; }QComboBox:editable { color: black; background: white; }");

  send_ = new CBluePushButton(panel);
  send_->setText(UiText(IDS_BUTTON_SEND_INVITE));
  send_->setEnabled(false);
  send_->textPixelSize = 12;
  send_->setFixedWidth(100);
  // Names for tests that look at a row.
  close_->setObjectName("close");
  field_->setObjectName("inviteField");
  send_->setObjectName("sendButton");

  auto* row_layout = new QVBoxLayout(this);
  row_layout->setContentsMargins(1, 1, 1, 1);
  row_layout->setSpacing(1);
  row_layout->addWidget(panel);
  panel_layout_ = new QVBoxLayout(panel);
  panel_layout_->setContentsMargins(10, 10, 10, 10);
  panel_layout_->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  header->addWidget(title_);
  header->addWidget(close_);
  panel_layout_->addLayout(header);

  // Runs before the signals are connected, so clearing the field in there does not reach
  // comboTextChanged. With a null record no invites panel is built, and the field and the button
  // stay direct children of the outer panel.
  SetDevice(std::move(record));

  connect(close_, &CHoverableLabel::clicked, this, &CInvitesItemWidget::closeShareSettings);
  connect(send_, &QPushButton::clicked, this, &CInvitesItemWidget::sendInvite);
  // QComboBox has no textChanged: the edited text is what enables sending.
  connect(field_, &QComboBox::editTextChanged, this, &CInvitesItemWidget::comboTextChanged);
}

QSize CInvitesItemWidget::rowSizeHint() const {
  int invites = 0;
  if (record_) {
    auto lock = CModel::Instance()->LockNodes();
    invites = static_cast<int>(record_->invites.size());
  }
  // A fixed part plus 28 pixels for each invite: two invites give 83 + 56 = 139. The grid in
  // SetDevice has one row per invite, so a change of its row height or margins must be matched
  // here.
  return QSize(0, 83 + 28 * invites);
}

void CInvitesItemWidget::SetDevice(std::shared_ptr<BaseDeviceInfo> record) {
  if (!record) return;
  std::map<std::string, std::pair<std::string, std::string>> invites;
  {
    // The lock covers just the copy; the widgets are built and the model is called again after it
    // is released.
    auto lock = CModel::Instance()->LockNodes();
    invites = record->invites;
  }
  // An invite came or went: what was typed is done with.
  if (static_cast<int>(invites.size()) != shown_) {
    // Signals are not blocked here, so once connected, comboTextChanged sees the empty text and
    // disables the send button.
    field_->clear();
    field_->clearEditText();
  }
  record_ = std::move(record);

  const std::shared_ptr<CModel> model = CModel::Instance();
  // Created without a parent; adding it to panel_layout_ at the end gives it one.
  auto* invites_panel = new QWidget;
  invites_panel->setStyleSheet("background-color : white");
  auto* grid = new QGridLayout(invites_panel);
  grid->setContentsMargins(5, 5, 5, 5);
  grid->setSpacing(5);
  // Counts the grid rows during the loop and afterwards holds the number of invites shown, which
  // the next call compares with the new record.
  shown_ = 0;
  for (const auto& [invite_id, invite] : invites) {
    const auto& [email, status] = invite;
    const int row = shown_;
    grid->addWidget(Gap(invites_panel, 10), row, 0, Qt::AlignVCenter);
    auto* address = new QLabel(ToQString(model->GetDisplayName(email)), invites_panel);
    // Keeps Qt from reading a name as markup; the same text later identifies the invite to delete.
    address->setTextFormat(Qt::PlainText);
    grid->addWidget(address, row, 1, Qt::AlignVCenter);
    auto* state = new QLabel(
        UiText(status == "accepted" ? IDS_INVITE_STATUS_ACCEPTED : IDS_INVITE_STATUS_CREATED),
        invites_panel);
    state->setFixedWidth(state->fontMetrics().horizontalAdvance(state->text()));
    grid->addWidget(state, row, 3, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(Gap(invites_panel, 5), row, 4, Qt::AlignVCenter);
    auto* remove = new CBlueHoverableLabel(invites_panel);
    remove->setText(UiText(IDS_BUTTON_DELETE));
    QFont font = remove->font();
    font.setPixelSize(12);
    remove->setFont(font);
    remove->setFixedWidth(remove->fontMetrics().horizontalAdvance(remove->text()));
    grid->addWidget(remove, row, 5, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(Gap(invites_panel, 10), row, 6, Qt::AlignVCenter);
    // Queued: the delete (and its question box) runs after the click is
    // handled, and after a rebuild may have replaced this panel.
    const QString shown_name = address->text();
    // The lambda holds a copy of the name, because the label may be gone when the queued call
    // runs. With this row as the context object, the call is dropped if the row is destroyed
    // first.
    connect(remove, &CHoverableLabel::clicked, this, [this, shown_name] {
      QMetaObject::invokeMethod(
          this, [this, shown_name] { deleteInvite(shown_name); }, Qt::QueuedConnection);
    });
    ++shown_;
  }
  // Adding the two widgets to this grid also makes invites_panel their parent. With two invites in
  // rows 0 and 1, row 2 stays empty and the field lands in row 3.
  grid->addWidget(field_, shown_ + 1, 0, 1, 4, Qt::AlignVCenter);
  grid->addWidget(send_, shown_ + 1, 5, 1, 2, Qt::AlignRight | Qt::AlignVCenter);

  // The field and the button move to the new panel before the old one goes.
  while (panel_layout_->count() > 1) {
    // Item 0 is the header and stays. The rest moves up after each take, so index 1 is the next
    // one. A layout item does not own its widget, which is why both are deleted.
    QLayoutItem* item = panel_layout_->takeAt(1);
    delete item->widget();
    delete item->layout();
    delete item;
  }
  panel_layout_->addWidget(invites_panel);
  RefillChoices();
}

void CInvitesItemWidget::RefillChoices() {
  const QString typed = field_->currentText();
  // The list is emptied and refilled while the user may be typing; blocked signals keep these
  // passing texts from switching the send button.
  const QSignalBlocker quiet(field_);
  field_->clear();
  for (const std::string& nick : CModel::Instance()->GetTeamNicks()) field_->addItem(ToQString(nick));
  const Json::Value remembered = RememberedAddresses();
  if (remembered.isObject())
    for (const std::string& address : remembered.getMemberNames())
      field_->addItem(ToQString(address));
  // The first addItem on an empty box selects that item and puts it in the edit field, so the
  // selection is cleared and the typed text put back.
  field_->setCurrentIndex(-1);
  field_->setEditText(typed);
}

// Clears the key in the model and leaves this widget alone; the row is not removed here.
void CInvitesItemWidget::closeShareSettings() { CModel::Instance()->ClearShareSettingsKey(); }

void CInvitesItemWidget::comboTextChanged(const QString& text) {
  const std::string typed = ToUtf8(text);
  // A nick needs at least one character after the sign and a team account: "@" alone keeps the
  // button off, "@a" turns it on for a team member.
  send_->setEnabled(IsValidEmail(typed) || (CModel::Instance()->IsTeamMember() &&
                                            typed.size() > 1 && typed[0] == '@'));
}

void CInvitesItemWidget::sendInvite() {
  if (!record_) return;
  const std::shared_ptr<CModel> model = CModel::Instance();
  const std::string typed = ToUtf8(field_->currentText());
  const std::string email = model->GetEmailForNick(typed);
  // Compared after the nick is resolved, so one's own nick is caught as well as one's own address.
  if (email == model->Email()) {
    QToolTip::showText(field_->mapToGlobal(QPoint(0, 0)), UiText(IDS_ERROR_SELF_INVITE), field_);
    return;
  }
  CController::Instance()->AddInvite(record_->node_id, record_->device_id, email);
  // Nicks are left out, since RefillChoices takes them from the model each time.
  if (!typed.empty() && typed[0] != '@') Remember(typed);
}

void CInvitesItemWidget::Remember(const std::string& typed) {
  Json::Value remembered = RememberedAddresses();
  // A stored text that is not an object is kept as the user's own.
  if (!remembered.isObject()) return;
  // The address is the key, so one sent twice is stored once.
  remembered[typed] = "";
  GuiSettings::Set(kRememberedKey, corvane::Core::JsonCompact(remembered) + "\n");
}

void CInvitesItemWidget::deleteInvite(QString qEmail) {
  if (!record_) return;
  const std::shared_ptr<CModel> model = CModel::Instance();
  // The row shows a display name, so it is turned back into an address before the search.
  const std::string wanted = model->GetEmailForNick(ToUtf8(qEmail));
  std::string invite_id, email, status;
  {
    // The id, address and status are copied out so that the lock is released before the question
    // box, which runs its own event loop.
    auto lock = model->LockNodes();
    for (const auto& [id, invite] : record_->invites)
      if (invite.first == wanted) {
        invite_id = id;
        email = invite.first;
        status = invite.second;
        break;
      }
  }
  // This call was queued, so the invite may have left the record in the meantime; then there is
  // nothing to delete.
  if (invite_id.empty()) return;
  // Just an accepted invite asks first; one in another state is deleted at once.
  if (status == "accepted") {
    const QString text = UiText(IDS_DELETE_INVITE_OUT_MESSAGE)
                             .replace("{email}", ToQString(model->GetDisplayName(email)));
    if (PlainQuestion(this, UiText(IDS_DELETE_INVITE_TITLE), text,
                      QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
      return;
  }
  CController::Instance()->DelInvite(record_->node_id, record_->device_id, invite_id);
}

void CInvitesItemWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape)
    closeShareSettings();
  else if (key == Qt::Key_Return)
    sendInvite();
  // The base handler runs before accept() below, so it cannot undo the accepted state.
  CBaseItemWidget::keyPressEvent(event);
  // Return and Enter end the typing here: on the window the Return would
  // also run the main action of the current device row.
  if (key == Qt::Key_Return || key == Qt::Key_Enter) event->accept();
}

void CInvitesItemWidget::showEvent(QShowEvent* event) {
  CBaseItemWidget::showEvent(event);
  // Each time the row appears the user can type an address without clicking the field.
  field_->setFocus(Qt::OtherFocusReason);
}
