/*
 * Draws a line edit's frame by hand and keeps an error flag that decides its colour, next to a
 * mark that is a separate sibling widget. ShowError sets the flag and a key press clears it
 * through ClearError, so an error stays up until the user types or the owner clears it. A sibling
 * does not follow the edit by itself, so move and resize events both go through PlaceMark.
 */
#include "gui/custom_line_edit.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>

#include "gui/ui_text.h"

CCustomLineEdit::CCustomLineEdit(QWidget* parent) : QLineEdit(parent) {
  // A disabled field must not look like one that takes typing.
  setStyleSheet(
      "QLineEdit { border: none; background-color: #ffffff; }"
      "QLineEdit:disabled { background-color: #ececec; color: #acacac; }");
  QFont edit_font = font();
  edit_font.setPixelSize(12);
  setFont(edit_font);
  // The mark is the edit's sibling so that it can sit left of the edit.
  mark_ = new QLabel(parent);
  const QPixmap badge(":/res/error_bage.png");
  mark_->setPixmap(badge);
  mark_->setFixedSize(badge.size());
  mark_->hide();
}

// The parent may delete the mark first; the QPointer is then null and this delete does nothing.
CCustomLineEdit::~CCustomLineEdit() { delete mark_; }

void CCustomLineEdit::ShowError(bool showMark) {
  error_ = true;
  setFocus(Qt::OtherFocusReason);
  if (showMark && mark_ != nullptr) {
    PlaceMark();
    mark_->show();
  }
  update();
}

void CCustomLineEdit::ClearError() {
  error_ = false;
  if (mark_ != nullptr) mark_->hide();
  update();
}

void CCustomLineEdit::keyPressEvent(QKeyEvent* event) {
  ClearError();
  if (event->key() == Qt::Key_Escape) emit editingCanceled();
  if (inputMethodHints().testFlag(Qt::ImhHiddenText)) {
    const QString typed = event->text();
    const bool letter = event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z;
    bool caps_lock = false;
    if (letter && !typed.isEmpty()) {
      const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
      const QChar c = typed.at(0);
      // Caps Lock is inferred from the letter's case against Shift: "A" without Shift or "a" with
      // it means the lock is on.
      caps_lock = (c.isUpper() && !shift) || (c.isLower() && shift);
    }
    if (caps_lock) {
      QToolTip::showText(mapToGlobal(cursorRect().bottomRight()), UiText(IDS_TIP_CAPSLOCK), this);
    } else {
      QToolTip::hideText();
    }
  }
  // The base class leaves Return and Enter unaccepted, so without the accept below they would
  // travel on to the parent.
  const bool ends_edit =
      in_place_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
  QLineEdit::keyPressEvent(event);
  if (ends_edit) event->accept();
}

void CCustomLineEdit::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  QPainter painter(this);
  QColor frame(172, 172, 172);
  if (error_) {
    frame = QColor(253, 123, 123);
  } else if (hasFocus()) {
    frame = QColor(17, 138, 251);
  }
  painter.setPen(frame);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(0, 0, width() - 2, height() - 2);
  painter.setPen(QColor(221, 221, 221));
  painter.drawLine(1, 1, width() - 2, 1);
}

void CCustomLineEdit::moveEvent(QMoveEvent* event) {
  QLineEdit::moveEvent(event);
  PlaceMark();
}

void CCustomLineEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  PlaceMark();
}

void CCustomLineEdit::PlaceMark() {
  if (mark_ == nullptr) return;
  // Ten pixels left of the edit and centred on its height: an edit at x 200 puts a 16-pixel mark
  // at 174.
  mark_->move(x() - mark_->width() - 10,
              static_cast<int>(y() + (height() - mark_->height()) * 0.5));
}
