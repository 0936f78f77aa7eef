/*
 * Shows one computer as a header row with a status image, a title that can turn into an editor,
 * and an image for expanding its device list. SetNode copies the record's state into the widgets,
 * and the expand click flips the flag in the record itself. Renaming runs from the context menu
 * through the editor to the controller, with the stack's current page telling whether an edit is
 * open. Methods that act on the record first check that there is one.
 */
#include "gui/header_item_widget.h"

#include <string>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QStackedWidget>

#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/hoverable_label.h"
#include "gui/model.h"
#include "gui/row_menu.h"
#include "gui/row_style.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"

namespace {

// The label takes the image's size; an empty name gives a null pixmap of size 0 by 0, so the label
// shrinks to nothing.
void SetImage(QLabel* label, const QString& name) {
  const QPixmap image(name);
  label->setPixmap(image);
  label->setFixedSize(image.size());
}

}  // namespace

CHeaderItemWidget::CHeaderItemWidget(std::shared_ptr<NodeInfo> record, QWidget* parent)
    : CBaseItemWidget(parent), record_(std::move(record)) {
  container_ = new QWidget(this);
  indicator_ = new QLabel(container_);
  title_ = new QLabel(container_);
  title_->setTextFormat(Qt::PlainText);
  editor_ = new CCustomLineEdit(container_);
  // Keeps the Return that ends a rename from also reaching the window.
  editor_->SetInPlace(true);
  title_stack_ = new QStackedWidget(container_);
  // The order matters: page 0 is the title and page 1 the editor, and the rename methods use these
  // numbers.
  title_stack_->addWidget(title_);
  title_stack_->addWidget(editor_);
  expand_ = new CHoverableLabel(container_);
  // Names for tests that look at a row.
  container_->setObjectName("container");
  indicator_->setObjectName("indicator");
  title_->setObjectName("title");
  editor_->setObjectName("renameEditor");
  title_stack_->setObjectName("titleStack");
  expand_->setObjectName("expand");

  QFont font = title_->font();
  font.setPixelSize(14);
  title_->setFont(font);

  auto* first_spacer = new QWidget(container_);
  first_spacer->setFixedWidth(0);
  auto* second_spacer = new QWidget(container_);
  second_spacer->setFixedWidth(15);

  auto* inner = new QHBoxLayout(container_);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(5);
  for (QWidget* widget :
       {first_spacer, static_cast<QWidget*>(indicator_), static_cast<QWidget*>(title_stack_),
        static_cast<QWidget*>(expand_), second_spacer})
    inner->addWidget(widget, 0, Qt::AlignVCenter);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(1, 1, 1, 1);
  outer->setSpacing(1);
  outer->addWidget(container_);

  // Needs the widgets made above, as it fills them from the record.
  SetNode(record_);

  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(editor_, &QLineEdit::editingFinished, this, &CHeaderItemWidget::nodeNameEditFinished);
  connect(editor_, &CCustomLineEdit::editingCanceled, this,
          &CHeaderItemWidget::nodeNameEditCanceled);
  connect(expand_, &CHoverableLabel::clicked, this, &CHeaderItemWidget::buttonExpandClicked);
  connect(this, &QWidget::customContextMenuRequested, this,
          &CHeaderItemWidget::contextMenuRequested);
  // Without this grab, Qt would deliver no tap-and-hold gesture to event().
  grabGesture(Qt::TapAndHoldGesture);
}

void CHeaderItemWidget::SetNode(std::shared_ptr<NodeInfo> record) {
  record_ = std::move(record);
  // A null record is stored all the same, but the row keeps the look it had.
  if (!record_) return;
  bool expanded = false;
  bool any_devices = false;
  {
    // Both flags are copied under the node lock, which ends with this block, so no image is loaded
    // while it is held.
    auto lock = CModel::Instance()->LockNodes();
    expanded = record_->expanded;
    any_devices = !record_->devices.empty();
  }
  // Offline is tested first, so the confirmed address only decides between the two images of an
  // online node.
  if (!record_->online)
    SetImage(indicator_, ":/res/offline_indicator.png");
  else if (record_->external_ip_confirmed)
    SetImage(indicator_, ":/res/online_indicator.png");
  else
    SetImage(indicator_, ":/res/yellow_indicator.png");

  // A node with an account email shows the account before the name, as in "account / office-pc";
  // one without shows the name alone.
  if (record_->email.empty())
    title_->setText(ToQString(record_->name));
  else
    title_->setText(ToQString(CModel::Instance()->GetDisplayName(record_->email) + " / " +
                             record_->name));

  ShowExpandImage(expanded, any_devices);

  if (record_->local) {
    SetRowStyle(container_, "background-color : #acacac");
    SetRowStyle(title_, "color : #ffffff");
  } else {
    SetRowStyle(container_, "background-color : #dcdcdc");
    SetRowStyle(title_, "color : #353535");
  }
}

void CHeaderItemWidget::ShowExpandImage(bool expanded, bool any_devices) {
  const bool local = record_ && record_->local;
  // Without devices there is nothing to expand: no image (an empty name
  // rather than one looked up in the working directory).
  QString name;
  if (!any_devices)
    name.clear();
  else if (expanded)
    name = local ? ":/res/collapse_list_white.png" : ":/res/collapse_list.png";
  else
    name = local ? ":/res/expand_list_white.png" : ":/res/expand_list.png";
  SetImage(expand_, name);
}

QSize CHeaderItemWidget::rowSizeHint() const {
  // The local computer's row is one pixel taller than the others; the width of 0 asks for no
  // particular width.
  return QSize(0, record_ && record_->local ? 29 : 28);
}

int CHeaderItemWidget::kind() const { return record_ ? record_->type() : kNodeRecord; }

void CHeaderItemWidget::buttonExpandClicked() {
  if (!record_) return;
  bool expanded = false;
  {
    auto lock = CModel::Instance()->LockNodes();
    // The flag lives in the record, not in the widget, so a later SetNode shows the same state
    // again.
    record_->expanded = !record_->expanded;
    expanded = record_->expanded;
  }
  ShowExpandImage(expanded, true);
  // Sent after the lock's block has ended, so slots do not run while this method holds the node
  // lock.
  emit device_list_updated();
}

void CHeaderItemWidget::contextMenuRequested(QPoint) {
  if (!record_) return;
  QMenu* menu = NewRowMenu(this);
  QAction* rename = menu->addAction(UiText(IDS_ACTION_RENAME_NODE));
  connect(rename, &QAction::triggered, this, &CHeaderItemWidget::ChangeNodeName);
  // Only an online node without an account email can be renamed; for others the entry shows but is
  // disabled.
  rename->setEnabled(record_->email.empty() && record_->online);
  ExecRowMenu(menu);
}

void CHeaderItemWidget::ChangeNodeName() {
  if (!record_) return;
  // Starts from the record's plain name, not from the title, which may carry the account in front.
  editor_->setText(ToQString(record_->name));
  title_stack_->setCurrentIndex(1);
  editor_->setFocus(Qt::OtherFocusReason);
}

// Ends an edit on Return, Enter or loss of focus, so clicking elsewhere also submits the new name.
void CHeaderItemWidget::nodeNameEditFinished() {
  if (!record_) return;
  // editingFinished also comes when the editor loses focus after the
  // stack has gone back to the title; only an open editor ends an edit.
  if (title_stack_->currentIndex() != 1) return;
  const std::string old_name = record_->name;
  const std::string new_name = ToUtf8(editor_->text());
  // Goes back to the title before the message box opens: the box takes the focus, and a second
  // editingFinished must find page 0 and return.
  title_stack_->setCurrentIndex(0);
  if (new_name.empty()) {
    QMessageBox::question(this, UiText(IDS_ERROR_TITLE), UiText(IDS_ERROR_RENAME_NODE_MESSAGE),
                          QMessageBox::StandardButtons(QMessageBox::Ok));
    editor_->setText(ToQString(old_name));
  } else if (new_name != old_name) {
    // Only a changed name is sent. The title is not touched here and keeps the old name until
    // SetNode runs again.
    CController::Instance()->SetComputerName(record_->node_id, new_name);
  }
}

// Leaving page 1 is what discards the edit: an editingFinished that follows the loss of focus is
// ignored, and the next rename refills the editor.
void CHeaderItemWidget::nodeNameEditCanceled() { title_stack_->setCurrentIndex(0); }

bool CHeaderItemWidget::event(QEvent* event) {
  // A gesture that the row helper handles stops here; other events take the base class's normal
  // path.
  if (HandleRowGesture(this, event)) return true;
  return CBaseItemWidget::event(event);
}

// A double click on the row does the same as a click on the expand image.
void CHeaderItemWidget::mouseDoubleClickEvent(QMouseEvent*) { buttonExpandClicked(); }
