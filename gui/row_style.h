#pragma once

#include <QString>
#include <QWidget>

// Rows are shown again at every rebuild of the device list; a style sheet
// set again, even the same one, makes Qt polish the widget anew.
inline void SetRowStyle(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}
