#pragma once

#include <array>

#include <QColor>
#include <QPushButton>

// A flat push button painted in one colour set per state. A state's set is
// background, border and text.
class CCustomPushButton : public QPushButton {
  Q_OBJECT

 public:
  struct StateColors {
    QColor background;
    QColor border;
    QColor text;
  };

  explicit CCustomPushButton(QWidget* parent);

  // May be changed before the button is shown.
  int textPixelSize = 14;

 protected:
  // In state order: normal, pressed, disabled, hover.
  void SetColors(const StateColors& normal, const StateColors& pressed,
                 const StateColors& disabled, const StateColors& hover);

  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<StateColors, 4> colors_;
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
