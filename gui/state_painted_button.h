#pragma once

#include <array>

#include <QPainter>
#include <QPushButton>

// The painted state of the custom buttons, in the order their colour sets
// are stored.
enum ButtonState : int {
  kButtonNormal = 0,
  kButtonPressed = 1,
  kButtonDisabled = 2,
  kButtonHover = 3,
};

// From the button's style option: disabled, else sunken, else under the
// mouse, else normal.
ButtonState PaintedButtonState(const QPushButton& button);

// A push button painted by its subclass from one colour set per state
// (`Colors`: the subclass's set) with text of a given pixel size.
template <class Colors>
class StatePaintedButton : public QPushButton {
 public:
  StatePaintedButton(QWidget* parent, int text_pixel_size)
      : QPushButton(parent), textPixelSize(text_pixel_size) {
    // Repaint on entering and leaving, for the hover colours.
    setAttribute(Qt::WA_Hover);
  }

  // May be changed before the button is shown.
  int textPixelSize;

 protected:
  // In state order: normal, pressed, disabled, hover.
  void SetColors(const Colors& normal, const Colors& pressed, const Colors& disabled,
                 const Colors& hover) {
    colors_ = {normal, pressed, disabled, hover};
    update();
  }

  // Runs the plain button painting and gives the state to paint over it.
  ButtonState PaintBase(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    return PaintedButtonState(*this);
  }

  // Antialiasing and the button's text size.
  void PreparePainter(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    QFont text_font = painter.font();
    text_font.setPixelSize(textPixelSize);
    painter.setFont(text_font);
  }

  const Colors& ColorsOf(ButtonState state) const { return colors_[state]; }

 private:
  std::array<Colors, 4> colors_;
};
