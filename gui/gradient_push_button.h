#pragma once

#include <array>

#include <QColor>
#include <QPushButton>

// A push button filled with a vertical gradient per state; disabled it is
// flat in the state's top colour.
class CGradientPushButton : public QPushButton {
  Q_OBJECT

 public:
  struct StateColors {
    QColor top;
    QColor bottom;
    QColor border;
    QColor text;
  };

  explicit CGradientPushButton(QWidget* parent);

  // May be changed before the button is shown.
  int textPixelSize = 12;

 protected:
  // In state order: normal, pressed, disabled, hover.
  void SetColors(const StateColors& normal, const StateColors& pressed,
                 const StateColors& disabled, const StateColors& hover);

  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<StateColors, 4> colors_;
};

class CGradientPushButtonDark : public CGradientPushButton {
  Q_OBJECT

 public:
  explicit CGradientPushButtonDark(QWidget* parent);
};
