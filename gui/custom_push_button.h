#pragma once

#include <QColor>

#include "gui/state_painted_button.h"

// A state's colours of a flat button.
struct FlatButtonColors {
  QColor background;
  QColor border;
  QColor text;
};

// A flat push button painted in one colour set per state; the text pixel
// size starts at 14.
class CCustomPushButton : public StatePaintedButton<FlatButtonColors> {
  Q_OBJECT

 public:
  explicit CCustomPushButton(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CBluePushButton : public CCustomPushButton {
  Q_OBJECT

 public:
  explicit CBluePushButton(QWidget* parent);
};

class CGreyPushButton : public CCustomPushButton {
  Q_OBJECT

 public:
  explicit CGreyPushButton(QWidget* parent);
};
