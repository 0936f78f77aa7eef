#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// QMessageBox::question with its text shown as it reads, never as markup:
// these texts carry addresses and names from the server and other accounts.
// The button clicked; Cancel when the box was closed otherwise.
QMessageBox::StandardButton PlainQuestion(QWidget* parent, const QString& title,
                                          const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button =
                                              QMessageBox::NoButton);
