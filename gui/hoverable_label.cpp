/*
 * Paints a text label in one of four colours and turns mouse events into hover and click signals.
 * The mouse handlers record the state in two flags and ask for a repaint; paintEvent then picks
 * the colour from those flags and isEnabled(). The two subclasses add nothing but their colours.
 */
#include "gui/hoverable_label.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {
// The values index colors_, so they must keep the order of the constructor's colours.
enum State { kNormal = 0, kPressed = 1, kDisabled = 2, kHover = 3 };
}  // namespace

CHoverableLabel::CHoverableLabel(QWidget* parent)
    : CHoverableLabel(QColor(0, 0, 0), QColor(0, 0, 0), QColor(0, 0, 0), QColor(0, 0, 0),
                      parent) {}

CHoverableLabel::CHoverableLabel(const QColor& normal, const QColor& pressed,
                                 const QColor& disabled, const QColor& hover, QWidget* parent)
    : QLabel(parent), colors_{normal, pressed, disabled, hover} {}

void CHoverableLabel::mousePressEvent(QMouseEvent* /*event*/) {
  // Without a call to the base handler the press stays accepted and does not go on to the parent
  // widget.
  pressed_ = true;
  update();
}

void CHoverableLabel::mouseReleaseEvent(QMouseEvent* /*event*/) {
  // A press dragged out of the label and released outside is no click.
  if (rect().contains(mapFromGlobal(QCursor::pos()))) emit clicked();
  pressed_ = false;
  update();
}

void CHoverableLabel::enterEvent(QEnterEvent* /*event*/) {
  emit hover(true);
  hovered_ = true;
  update();
}

void CHoverableLabel::leaveEvent(QEvent* /*event*/) {
  emit hover(false);
  hovered_ = false;
  update();
}

void CHoverableLabel::paintEvent(QPaintEvent* event) {
  if (text().isEmpty()) {
    QLabel::paintEvent(event);
    return;
  }
  int state = kNormal;
  // Disabled wins over pressed, and pressed over hover: a label held down under the mouse shows
  // colour 1, not 3.
  if (!isEnabled()) {
    state = kDisabled;
  } else if (pressed_) {
    state = kPressed;
  } else if (hovered_) {
    state = kHover;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(font());
  painter.setPen(colors_[state]);
  painter.drawText(rect(), static_cast<int>(alignment()), text());
}

CLinkHoverableLabel::CLinkHoverableLabel(QWidget* parent)
    : CHoverableLabel(QColor(119, 119, 119), QColor(53, 53, 53), QColor(172, 172, 172),
                      QColor(101, 101, 101), parent) {}

CBlueHoverableLabel::CBlueHoverableLabel(QWidget* parent)
    : CHoverableLabel(QColor(17, 138, 251), QColor(17, 138, 251), QColor(17, 138, 251),
                      QColor(17, 138, 251), parent) {}
