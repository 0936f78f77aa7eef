#include "gui/custom_push_button.h"

#include <QPainter>

#include "gui/button_state.h"

CCustomPushButton::CCustomPushButton(QWidget* parent) : QPushButton(parent) {
  // Repaint on entering and leaving, for the hover colours.
  setAttribute(Qt::WA_Hover);
}

void CCustomPushButton::SetColors(const StateColors& normal, const StateColors& pressed,
                                  const StateColors& disabled, const StateColors& hover) {
  colors_ = {normal, pressed, disabled, hover};
  update();
}

void CCustomPushButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont text_font = painter.font();
  text_font.setPixelSize(textPixelSize);
  painter.setFont(text_font);
  const StateColors& colors = colors_[PaintedButtonState(*this)];
  painter.fillRect(0, 0, width(), height(), QBrush(Qt::black));
  painter.setBrush(colors.background);
  painter.setPen(colors.border);
  // On pixel centres, so that the one-pixel border stays sharp.
  painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
  painter.setPen(colors.text);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

CBluePushButton::CBluePushButton(QWidget* parent) : CCustomPushButton(parent) {
  SetColors({QColor(17, 138, 251), QColor(3, 104, 198), QColor(255, 255, 255)},
            {QColor(3, 104, 198), QColor(3, 104, 198), QColor(255, 255, 255)},
            {QColor(128, 190, 250), QColor(128, 190, 250), QColor(220, 220, 220)},
            {QColor(15, 123, 225), QColor(3, 104, 198), QColor(255, 255, 255)});
}

CGreyPushButton::CGreyPushButton(QWidget* parent) : CCustomPushButton(parent) {
  SetColors({QColor(220, 220, 220), QColor(172, 172, 172), QColor(53, 53, 53)},
            {QColor(172, 172, 172), QColor(172, 172, 172), QColor(53, 53, 53)},
            {QColor(220, 220, 220), QColor(172, 172, 172), QColor(172, 172, 172)},
            {QColor(197, 197, 197), QColor(172, 172, 172), QColor(53, 53, 53)});
}
