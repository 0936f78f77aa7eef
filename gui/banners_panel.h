#pragma once

#include <memory>

#include <QList>
#include <QSize>
#include <QWidget>

#include "gui/model_records.h"

class QVBoxLayout;
class CNotificationWidget;

// The stack of bars above the device list: one per server banner of the
// model, in id order, then the page notification bar, if any, below them.
// The panel owns every bar it makes.
class CBannersPanel : public QWidget {
  Q_OBJECT

 public:
  explicit CBannersPanel(QWidget* parent);

  // Rebuilds the banner bars from the model; the notification bar stays at
  // the bottom.
  void UpdateBanners();
  // Shows `info` as the notification bar, replacing any earlier one.
  void ShowNotification(std::shared_ptr<NotificationInfo> info);
  // Removes the notification bar; banners_changed() follows when `notify`.
  void CloseNotification(bool notify);

  // Width 100, height 30 per bar.
  QSize sizeHint() const override;

  const QList<CNotificationWidget*>& Banners() const { return banners_; }
  CNotificationWidget* Notification() const { return notification_; }

 signals:
  void banners_changed();

 public slots:
  void on_close_banner();

 private:
  QList<CNotificationWidget*> banners_;
  CNotificationWidget* notification_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};
