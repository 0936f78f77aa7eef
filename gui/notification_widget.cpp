#include "gui/notification_widget.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QUrl>

#include "core/logging.h"
#include "gui/image_button.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"
#include "gui/web_page.h"

namespace {

struct BarColors {
  QColor background;
  QColor line;
};

// Bar types 0 blue, 1 yellow, 2 red, 3 green; any other paints as 0.
BarColors ColorsOfType(int type) {
  switch (type) {
    case 1:
      return {QColor(253, 224, 123), QColor(227, 201, 110)};
    case 2:
      return {QColor(253, 123, 123), QColor(227, 110, 110)};
    case 3:
      return {QColor(154, 250, 204), QColor(131, 212, 173)};
    default:
      return {QColor(187, 221, 253), QColor(167, 198, 227)};
  }
}

// The text a person reads: rich text without its markup.
QString VisibleText(const QLabel& label, const QString& text) {
  const bool rich = label.textFormat() == Qt::RichText ||
                    (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  if (!rich) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

}  // namespace

CNotificationWidget::CNotificationWidget(std::shared_ptr<NotificationInfo> info, QWidget* parent)
    : CBaseItemWidget(parent), info_(std::move(info)) {
  label_ = new QLabel(this);
  // Names, nicks and addresses from the server or other accounts fill these
  // texts: only the catalogue's own links are markup.
  label_->setTextFormat(IsCatalogueMarkup(info_->text) ? Qt::RichText : Qt::PlainText);
  label_->setText(ToQString(info_->text));
  QFont label_font = label_->font();
  label_font.setPixelSize(12);
  label_->setFont(label_font);
  // The label takes the room the bar gives it; a long text is elided to it
  // instead of widening the bar.
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  const BarColors colors = ColorsOfType(info_->severity);
  background_ = colors.background;
  line_ = colors.line;
  label_->setStyleSheet(QString("background: rgb(%1, %2, %3);")
                            .arg(background_.red())
                            .arg(background_.green())
                            .arg(background_.blue()));

  close_ = new CImageButton(this, background_, line_, QPixmap(":/res/button-30x30.png"),
                            QPixmap(":/res/button-hover-30x30.png"));
  close_->setFixedSize(30, 30);
  close_->setCursor(cursor());

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStrut(30);
  layout->setSpacing(0);
  layout->addSpacing(20);
  layout->addWidget(label_, 0, Qt::AlignVCenter);
  layout->addSpacing(10);
  layout->addWidget(close_, 0, Qt::AlignVCenter);

  connect(label_, &QLabel::linkActivated, this, &CNotificationWidget::labelMessageActivated);
  connect(close_, &QPushButton::clicked, this, &CNotificationWidget::buttonCloseClicked);
  close_->hide();

  if (!info_->url.empty()) setCursor(Qt::PointingHandCursor);
}

QSize CNotificationWidget::rowSizeHint() const { return QSize(0, 30); }

int CNotificationWidget::kind() const { return kNotificationBar; }

void CNotificationWidget::labelMessageActivated(QString link) { emit activated(link); }

void CNotificationWidget::buttonCloseClicked() { emit closed(); }

void CNotificationWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && !info_->url.empty()) {
    // A banner's address comes from the server: only web pages are opened,
    // never a local file or another program's scheme.
    const QUrl url = QUrl::fromUserInput(ToQString(info_->url));
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") {
      OpenWebPage(info_->url);
    } else {
      CV_LOGGER(0).Debug("Banner address not opened, not a web page: %s", info_->url.c_str());
    }
  }
  event->accept();
}

void CNotificationWidget::enterEvent(QEnterEvent* /*event*/) { close_->show(); }

void CNotificationWidget::leaveEvent(QEvent* /*event*/) { close_->hide(); }

void CNotificationWidget::paintEvent(QPaintEvent* event) {
  CBaseItemWidget::paintEvent(event);
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setPen(line_);
  painter.drawLine(0, height() - 1, width(), height() - 1);
}

void CNotificationWidget::resizeEvent(QResizeEvent* event) {
  CBaseItemWidget::resizeEvent(event);
  const QString full = ToQString(info_->text);
  const int room = width() - close_->width() - label_->x() - 10;
  const QString visible = VisibleText(*label_, full);
  const QString elided = label_->fontMetrics().elidedText(visible, Qt::ElideRight, room);
  if (elided == visible) {
    // Rich text keeps its links while it fits.
    label_->setText(full);
    label_->setToolTip(QString());
  } else {
    label_->setText(elided);
    // A tool tip that looks like markup would be drawn as markup.
    label_->setToolTip(Qt::mightBeRichText(visible) ? Qt::convertFromPlainText(visible)
                                                    : visible);
  }
}
