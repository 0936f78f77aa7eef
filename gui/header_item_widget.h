#pragma once

#include <memory>

#include <QPoint>
#include <QSize>

#include "gui/base_item_widget.h"
#include "gui/model_records.h"

class CCustomLineEdit;
class CHoverableLabel;
class QLabel;
class QStackedWidget;
class QWidget;

// One computer of the account in the device list: online indicator, title,
// expand/collapse image and an in-place rename editor.
class CHeaderItemWidget : public CBaseItemWidget {
  Q_OBJECT

 public:
  CHeaderItemWidget(std::shared_ptr<NodeInfo> record, QWidget* parent);

  // Shows a new or refreshed record of the same computer.
  void SetNode(std::shared_ptr<NodeInfo> record);
  const std::shared_ptr<NodeInfo>& Node() const { return record_; }

  QSize rowSizeHint() const override;
  int kind() const override;

 public slots:
  void buttonExpandClicked();
  void contextMenuRequested(QPoint point);
  void nodeNameEditFinished();
  void nodeNameEditCanceled();
  void ChangeNodeName();

 protected:
  bool event(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void ShowExpandImage(bool expanded, bool any_devices);

  std::shared_ptr<NodeInfo> record_;
  QWidget* container_ = nullptr;
  QLabel* indicator_ = nullptr;
  QLabel* title_ = nullptr;
  CCustomLineEdit* editor_ = nullptr;
  QStackedWidget* title_stack_ = nullptr;
  CHoverableLabel* expand_ = nullptr;
};
