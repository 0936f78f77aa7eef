#pragma once

#include <memory>

#include <QColor>
#include <QString>

#include "gui/base_item_widget.h"
#include "gui/model_records.h"

class QLabel;
class CImageButton;

// A coloured one-line bar 30 pixels high: a page notification, a server
// banner or a row error. Its text is elided to fit, with the whole text as
// tool tip; a close button shows while the mouse is over the bar, and a
// left press on a bar with a web address opens it.
class CNotificationWidget : public CBaseItemWidget {
  Q_OBJECT

 public:
  CNotificationWidget(std::shared_ptr<NotificationInfo> info, QWidget* parent);

  QSize rowSizeHint() const override;
  int kind() const override;

  const std::shared_ptr<NotificationInfo>& Info() const { return info_; }
  QColor Background() const { return background_; }
  QColor Line() const { return line_; }
  QLabel* MessageLabel() const { return label_; }
  CImageButton* CloseButton() const { return close_; }

 signals:
  void closed();
  void activated(QString link);

 public slots:
  void labelMessageActivated(QString link);
  void buttonCloseClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::shared_ptr<NotificationInfo> info_;
  QColor background_;
  QColor line_;
  QLabel* label_ = nullptr;
  CImageButton* close_ = nullptr;
};
