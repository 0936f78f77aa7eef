/*
 * Paints grey buttons with a vertical gradient for each state, except that the disabled state gets
 * one flat colour. The constructors hand over the colour sets, and the paint handler picks one by
 * the state the base reports. The dark variant changes the greys and nothing else.
 */
#include "gui/gradient_push_button.h"

#include <QLinearGradient>

namespace {

// Each number is a grey.
GradientButtonColors Greys(int top, int bottom, int border, int text) {
  return {QColor(top, top, top), QColor(bottom, bottom, bottom), QColor(border, border, border),
          QColor(text, text, text)};
}

}  // namespace

CGradientPushButton::CGradientPushButton(QWidget* parent) : StatePaintedButton(parent, 12) {
  // The second set swaps the first one's 255 and 230, which turns the gradient upside down while
  // the border and text stay the same.
  SetColors(Greys(255, 230, 172, 53), Greys(230, 255, 172, 53), Greys(245, 245, 172, 128),
            Greys(234, 230, 172, 53));
}

void CGradientPushButton::paintEvent(QPaintEvent* event) {
  const ButtonState state = PaintBase(event);
  QPainter painter(this);
  PreparePainter(painter);
  const GradientButtonColors& colors = ColorsOf(state);
  if (state == kButtonDisabled) {
    // Flat, in the top colour.
    painter.fillRect(0, 0, width(), height(), QBrush(Qt::black));
    painter.setBrush(colors.top);
  } else {
    // Ends on the last pixel row, so the bottom colour is reached inside the button.
    QLinearGradient gradient(0, 0, 0, height() - 1);
    gradient.setColorAt(0, colors.top);
    gradient.setColorAt(1, colors.bottom);
    painter.setBrush(gradient);
  }
  painter.setPen(colors.border);
  painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
  painter.setPen(colors.text);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

CGradientPushButtonDark::CGradientPushButtonDark(QWidget* parent) : CGradientPushButton(parent) {
  // Replaces the lighter greys that the base constructor has just set.
  SetColors(Greys(226, 207, 172, 53), Greys(207, 226, 172, 53), Greys(221, 221, 172, 128),
            Greys(221, 197, 172, 0));
}
