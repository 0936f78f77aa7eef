/*
 * Reads a button's state from the style option Qt itself would paint it with.
 */
#include "gui/state_painted_button.h"

#include <QStyleOptionButton>

namespace {

// QPushButton::initStyleOption is protected; this exposes it for reading.
class StyleOptionReader : public QPushButton {
 public:
  static QStyleOptionButton Read(const QPushButton& button) {
    // Naming the protected method through the derived class passes the access check, and the
    // member pointer then works on any QPushButton.
    QStyleOptionButton option;
    (button.*(&StyleOptionReader::initStyleOption))(&option);
    return option;
  }
};

}  // namespace

ButtonState PaintedButtonState(const QPushButton& button) {
  const QStyleOptionButton option = StyleOptionReader::Read(button);
  if (!option.state.testFlag(QStyle::State_Enabled)) return kButtonDisabled;
  if (option.state.testFlag(QStyle::State_Sunken)) return kButtonPressed;
  if (option.state.testFlag(QStyle::State_MouseOver)) return kButtonHover;
  return kButtonNormal;
}
