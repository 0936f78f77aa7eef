/*
 * Builds the rows' context menus, runs them at the mouse cursor, and turns a finished tap-and-hold
 * into the same signal that a right click raises.
 */
#include "gui/row_menu.h"

#include <cmath>

#include <QCursor>
#include <QGestureEvent>
#include <QMenu>
#include <QTapAndHoldGesture>

namespace {

constexpr const char* kMenuStyle =
    "QMenu::item { color: rgb(0, 0, 0); }"
    "QMenu::item:hover { color: rgb(255, 255, 255); }"
    "QMenu::item:selected { color: rgb(255, 255, 255); }"
    "QMenu::item:disabled { color: rgb(159, 162, 181); }";

}  // namespace

QMenu* NewRowMenu(QWidget* row) {
  auto* menu = new QMenu(row);
  menu->setStyleSheet(kMenuStyle);
  // Closing deletes the menu, so a caller must not keep the pointer after ExecRowMenu.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  return menu;
}

QMenu* AddRowSubmenu(QMenu* menu, const QString& title) {
  QMenu* sub = menu->addMenu(title);
  sub->setStyleSheet(kMenuStyle);
  return sub;
}

void ExecRowMenu(QMenu* menu) { menu->exec(QCursor::pos()); }

bool HandleRowGesture(QWidget* row, QEvent* event) {
  if (event->type() != QEvent::Gesture) return false;
  auto* gesture_event = static_cast<QGestureEvent*>(event);
  auto* hold = static_cast<QTapAndHoldGesture*>(gesture_event->gesture(Qt::TapAndHoldGesture));
  // The gesture is also reported while still in progress; acting only on its end requests one menu
  // per hold.
  if (hold == nullptr || hold->state() != Qt::GestureFinished) return false;
  const QPointF global = hold->position();
  const QPoint point(static_cast<int>(std::lround(global.x())),
                     static_cast<int>(std::lround(global.y())));
  // The signal carries a point in the row's own coordinates, but the gesture reports a global one.
  emit row->customContextMenuRequested(row->mapFromGlobal(point));
  return true;
}
