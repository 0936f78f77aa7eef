#include "gui/gradient_push_button.h"

#include <QLinearGradient>
#include <QPainter>

#include "gui/button_state.h"

namespace {

CGradientPushButton::StateColors Greys(int top, int bottom, int border, int text) {
  return {QColor(top, top, top), QColor(bottom, bottom, bottom), QColor(border, border, border),
          QColor(text, text, text)};
}

}  // namespace

CGradientPushButton::CGradientPushButton(QWidget* parent) : QPushButton(parent) {
  setAttribute(Qt::WA_Hover);
  SetColors(Greys(255, 230, 172, 53), Greys(230, 255, 172, 53), Greys(245, 245, 172, 128),
            Greys(234, 230, 172, 53));
}

void CGradientPushButton::SetColors(const StateColors& normal, const StateColors& pressed,
                                    const StateColors& disabled, const StateColors& hover) {
  colors_ = {normal, pressed, disabled, hover};
  update();
}

void CGradientPushButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont text_font = painter.font();
  text_font.setPixelSize(textPixelSize);
  painter.setFont(text_font);
  const ButtonState state = PaintedButtonState(*this);
  const StateColors& colors = colors_[state];
  const QRectF frame(0.5, 0.5, width() - 1, height() - 1);
  if (state == kButtonDisabled) {
    // Flat, in the top colour.
    painter.fillRect(0, 0, width(), height(), QBrush(Qt::black));
    painter.setBrush(colors.top);
  } else {
    QLinearGradient gradient(0, 0, 0, height() - 1);
    gradient.setColorAt(0, colors.top);
    gradient.setColorAt(1, colors.bottom);
    painter.setBrush(gradient);
  }
  painter.setPen(colors.border);
  painter.drawRect(frame);
  painter.setPen(colors.text);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

CGradientPushButtonDark::CGradientPushButtonDark(QWidget* parent) : CGradientPushButton(parent) {
  SetColors(Greys(226, 207, 172, 53), Greys(207, 226, 172, 53), Greys(221, 221, 172, 128),
            Greys(221, 197, 172, 0));
}
