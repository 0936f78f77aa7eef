/*
 * Passes the parent to QWidget; a non-null parent owns the row.
 */
#include "gui/base_item_widget.h"

CBaseItemWidget::CBaseItemWidget(QWidget* parent) : QWidget(parent) {}
