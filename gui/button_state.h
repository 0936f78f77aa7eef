#pragma once

#include <QStyle>

class QPushButton;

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
