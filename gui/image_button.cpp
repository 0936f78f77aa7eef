/*
 * Paints a button from a background, a bottom line and one of two pixmaps. Hover is not stored:
 * enter and leave just ask for a repaint, and paintEvent reads isDown() and underMouse() afresh.
 */
#include "gui/image_button.h"

#include <QPainter>

CImageButton::CImageButton(QWidget* parent) : QPushButton(parent) {}

CImageButton::CImageButton(QWidget* parent, const QColor& background, const QColor& line,
                           const QPixmap& normal, const QPixmap& active)
    : QPushButton(parent) {
  SetAppearance(background, line, normal, active);
}

void CImageButton::SetAppearance(const QColor& background, const QColor& line,
                                 const QPixmap& normal, const QPixmap& active) {
  background_ = background;
  line_ = line;
  normal_ = normal;
  active_ = active;
  update();
}

void CImageButton::enterEvent(QEnterEvent* /*event*/) { update(); }

void CImageButton::leaveEvent(QEvent* /*event*/) { update(); }

void CImageButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setPen(line_);
  // The last pixel row: for a height of 40 this is y = 39.
  painter.drawLine(0, height() - 1, width(), height() - 1);
  painter.drawPixmap(0, 0, isDown() || underMouse() ? active_ : normal_);
}
