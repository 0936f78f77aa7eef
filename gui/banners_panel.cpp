/*
 * Keeps a vertical stack of bars in step with the model's banners, with at most one notification
 * bar at the bottom. UpdateBanners discards the banner bars and makes new ones, while
 * ShowNotification and CloseNotification handle the single extra bar. The closed signal of both
 * sorts of bar ends in on_close_banner, and changes to the stack are announced through
 * banners_changed.
 */
#include "gui/banners_panel.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/model.h"
#include "gui/notification_builders.h"
#include "gui/notification_widget.h"

namespace {

// Server severities 0 warn (yellow), 1 inform (blue), any other green.
int BarTypeOfSeverity(int severity) {
  // Severity 0 gives bar type 1 and severity 1 gives type 0, so the two are crossed; 2 or -1 gives
  // type 3.
  if (severity == 0) return 1;
  if (severity == 1) return 0;
  return 3;
}

}  // namespace

CBannersPanel::CBannersPanel(QWidget* parent) : QWidget(parent) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

void CBannersPanel::UpdateBanners() {
  setUpdatesEnabled(false);
  // The notification bar only leaves the layout here and is kept alive; adding it again after the
  // new banners puts it last.
  if (notification_ != nullptr) layout_->removeWidget(notification_);
  for (CNotificationWidget* bar : banners_) {
    layout_->removeWidget(bar);
    delete bar;
  }
  banners_.clear();
  for (const CModel::Banner& banner : CModel::Instance()->GetBanners()) {
    auto* bar = new CNotificationWidget(
        MakeBannerNotification(banner.id, BarTypeOfSeverity(banner.severity), banner.text,
                               banner.url),
        this);
    // The server's words are shown as they are, never as markup, even one
    // that reads like a text of the catalogue.
    bar->MessageLabel()->setTextFormat(Qt::PlainText);
    banners_.append(bar);
    layout_->addWidget(bar);
    connect(bar, &CNotificationWidget::closed, this, &CBannersPanel::on_close_banner);
  }
  if (notification_ != nullptr) layout_->addWidget(notification_);
  setUpdatesEnabled(true);
  emit banners_changed();
}

void CBannersPanel::ShowNotification(std::shared_ptr<NotificationInfo> info) {
  // Passing false keeps the removal silent, so replacing a bar emits banners_changed once, at the
  // end.
  CloseNotification(false);
  notification_ = new CNotificationWidget(std::move(info), this);
  layout_->addWidget(notification_);
  connect(notification_, &CNotificationWidget::closed, this, &CBannersPanel::on_close_banner);
  emit banners_changed();
}

void CBannersPanel::CloseNotification(bool notify) {
  if (notification_ == nullptr) return;
  layout_->removeWidget(notification_);
  delete notification_;
  notification_ = nullptr;
  if (notify) emit banners_changed();
}

// The layout holds banner bars and the notification bar alike: two banners and a notification give
// a height of 90.
QSize CBannersPanel::sizeHint() const { return QSize(100, 30 * layout_->count()); }

void CBannersPanel::on_close_banner() {
  auto* bar = qobject_cast<CNotificationWidget*>(sender());
  if (bar == nullptr) return;
  // Only a bar with a key is reported to the model; one without is just removed from the panel.
  if (!bar->Info()->key.empty()) CModel::Instance()->CloseBanner(bar->Info()->key);
  layout_->removeWidget(bar);
  banners_.removeAll(bar);
  // Clearing the pointer keeps a later CloseNotification from deleting this bar a second time.
  if (bar == notification_) notification_ = nullptr;
  // It is the sender of the signal still running.
  bar->hide();
  bar->deleteLater();
  emit banners_changed();
}
