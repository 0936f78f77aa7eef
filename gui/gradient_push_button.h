#pragma once

#include <QColor>

#include "gui/state_painted_button.h"

// A state's colours of a gradient button.
struct GradientButtonColors {
  QColor top;
  QColor bottom;
  QColor border;
  QColor text;
};

// A push button filled with a vertical gradient per state; disabled it is
// flat in the state's top colour. The text pixel size starts at 12.
class CGradientPushButton : public StatePaintedButton<GradientButtonColors> {
  Q_OBJECT

 public:
  explicit CGradientPushButton(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CGradientPushButtonDark : public CGradientPushButton {
  Q_OBJECT

 public:
  explicit CGradientPushButtonDark(QWidget* parent);
};
