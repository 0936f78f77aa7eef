#pragma once

#include <QString>

class QEvent;
class QMenu;
class QWidget;

// How a row of the device list opens its context menu: by the right button
// or by a finished tap-and-hold gesture, as a menu that is deleted when it
// closes so that repeated requests do not pile menus up under the row.

// A new empty menu (and submenus made with AddRowSubmenu) in the rows' style.
QMenu* NewRowMenu(QWidget* row);
QMenu* AddRowSubmenu(QMenu* menu, const QString& title);

// Runs the menu modally at the mouse cursor.
void ExecRowMenu(QMenu* menu);

// For a finished tap-and-hold gesture: emits the row's
// customContextMenuRequested at the gesture's point and gives true.
bool HandleRowGesture(QWidget* row, QEvent* event);
