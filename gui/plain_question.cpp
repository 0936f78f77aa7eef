/*
 * Asks a modal question and maps the clicked button back to its standard value.
 */
#include "gui/plain_question.h"

QMessageBox::StandardButton PlainQuestion(QWidget* parent, const QString& title,
                                          const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
  QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
  // Qt's default format guesses, and would render text that looks like HTML as markup.
  box.setTextFormat(Qt::PlainText);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  // Cancel can come back even when it is not among the buttons offered.
  if (box.exec() == -1) return QMessageBox::Cancel;
  return box.standardButton(box.clickedButton());
}
