/*
 * Paints flat buttons from one background, border and text colour per state. The paint handler
 * asks the base for the current state, looks up that state's colours and draws fill, frame and
 * caption with them. The blue and grey variants only supply other colours and share the painting.
 */
#include "gui/custom_push_button.h"

CCustomPushButton::CCustomPushButton(QWidget* parent) : StatePaintedButton(parent, 14) {}

void CCustomPushButton::paintEvent(QPaintEvent* event) {
  const FlatButtonColors& colors = ColorsOf(PaintBase(event));
  QPainter painter(this);
  PreparePainter(painter);
  painter.fillRect(0, 0, width(), height(), QBrush(Qt::black));
  painter.setBrush(colors.background);
  painter.setPen(colors.border);
  // On pixel centres, so that the one-pixel border stays sharp.
  painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
  // Changed only after the rectangle is drawn, since the same pen would otherwise colour the
  // border.
  painter.setPen(colors.text);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

CBluePushButton::CBluePushButton(QWidget* parent) : CCustomPushButton(parent) {
  // Each triple is background, border, text; where the first two are equal the frame merges into
  // the fill.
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
