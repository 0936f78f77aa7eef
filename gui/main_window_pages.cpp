// Page selection, page modes, the notification bar, dialog notifications and
// the hand-made layout of every page.
#include <algorithm>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>

#include "core/logging.h"
#include "gui/banners_panel.h"
#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/error_dialog.h"
#include "gui/gradient_push_button.h"
#include "gui/hoverable_label.h"
#include "gui/image_button.h"
#include "gui/input_checks.h"
#include "gui/main_window.h"
#include "gui/main_window_form.h"
#include "gui/notification_builders.h"
#include "gui/notification_widget.h"
#include "gui/plain_question.h"
#include "gui/throbber.h"
#include "gui/ui_text.h"

namespace {

// Bounds the page numbers do_select_page accepts and sizes the name table. A new page needs both a
// higher count and a name: a table with too few names still compiles, but its missing entries are
// null pointers that would reach the log's %s.
constexpr int kPageCount = 14;

// The names the selection log prints, by page index.
const char* PageName(int page) {
  static constexpr const char* kNames[kPageCount] = {
      "blank",  "tos",        "login",   "login_token",      "???",     "???",   "???",
      "splash", "no_service", "offline", "upgrade_required", "devices", "proxy", "???"};
  return page >= 0 && page < kPageCount ? kNames[page] : "???";
}

// The x that centres `widget` in `page`; halves truncate.
int Centre(const QWidget* page, const QWidget* widget) {
  return (page->width() - widget->width()) / 2;
}

// The y just below the widget: one at y 10 with height 30 gives 40.
int Bottom(const QWidget* widget) { return widget->y() + widget->height(); }

// Centred in `page` at `y`.
void PlaceCentred(const QWidget* page, QWidget* widget, int y) {
  widget->move(Centre(page, widget), y);
}

// What the scrolling pages share: the logo 50 below the top, the header 20
// below the logo, the footer (if any) 30 above the bottom.
void PlaceFrame(const QWidget* page, QWidget* logo, QWidget* header, QWidget* footer) {
  PlaceCentred(page, logo, 50);
  PlaceCentred(page, header, Bottom(logo) + 20);
  if (footer != nullptr) PlaceCentred(page, footer, page->height() - footer->height() - 30);
}

}  // namespace

// Shows a page and remembers the one before it. An id of -1 means going back, and an id outside
// the table changes nothing.
void MainWindow::do_select_page(int pageId) {
  int page = pageId;
  if (pageId == -1) {
    // Going back leaves previous_page_ as it is. From login (2) to proxy (12) it becomes 2; -1
    // then shows 2, and a second -1 stays on 2 instead of returning to 12.
    page = previous_page_.load();
  } else if (static_cast<unsigned>(pageId) >= static_cast<unsigned>(kPageCount)) {
    // The unsigned comparison catches both ends at once: -2 turns into a huge number and is
    // refused just like 14.
    return;
  } else if (pageId != previous_page_.load()) {
    // Skipped when the requested page is already the remembered one, so selecting login directly
    // from proxy keeps login as the previous page.
    previous_page_.store(current_page_.load());
  }
  CV_LOGGER(0).Info("select page: %s (previous %s)", PageName(page),
                    PageName(previous_page_.load()));
  // Stored before the widget switches, so code that runs during the switch, such as a resize,
  // reads the new page.
  current_page_.store(page);
  ui->stackedWidget_main->setCurrentIndex(page);
}

void MainWindow::do_set_page_mode(int pageId, int pageMode) {
  // Page and mode are packed into one number: login is page 2, so its mode 1 is case 201. This is
  // unambiguous while modes stay between 0 and 99. Pairs without a case are ignored.
  switch (pageId * 100 + pageMode) {
    case 200:
      // Mode 0 undoes the other login modes: it clears both error marks, enables the fields and
      // the button, and hides the throbber.
      ui->lineEditLoginEmail->ClearError();
      ui->lineEditLoginPassword->ClearError();
      ui->buttonLogIn->setEnabled(true);
      ui->lineEditLoginEmail->setEnabled(true);
      ui->lineEditLoginPassword->setEnabled(true);
      ui->labelLoginThrobber->hide();
      break;
    case 201:
      // Also blocks the Return key, because accept_current_page logs in only while this button is
      // enabled.
      ui->buttonLogIn->setEnabled(false);
      ui->lineEditLoginEmail->setEnabled(false);
      ui->lineEditLoginPassword->setEnabled(false);
      ui->labelLoginThrobber->show();
      break;
    case 202:
      ui->lineEditLoginEmail->ShowError(true);
      // An address error also discards the typed password, while a password error (203) keeps it.
      ui->lineEditLoginPassword->setText(QString());
      break;
    case 203:
      ui->lineEditLoginPassword->ShowError(true);
      break;
    case 300:
      // From here on tokenChanged and token_pause_elapsed act on the field again. Both ignore it
      // from mode 301 until this mode is set.
      token_login_running_ = false;
      ui->lineEditLoginToken->ClearError();
      ui->lineEditLoginToken->setEnabled(true);
      ui->labelLoginTokenThrobber->hide();
      break;
    case 301:
      // Raised before the field is touched, so a text change during the login is not taken for a
      // new token.
      token_login_running_ = true;
      ui->lineEditLoginToken->setEnabled(false);
      ui->labelLoginTokenThrobber->show();
      break;
    case 304:
      // Only marks the field, which stays editable so the token can be corrected.
      ui->lineEditLoginToken->ShowError(true);
      break;
    case 700:
      ui->labelSplashWait->hide();
      break;
    case 707:
      // Modes 7 and 9 share one label and differ only in its text; mode 0 hides it.
      ui->labelSplashWait->setText(UiText(IDS_LABEL_WAIT));
      ui->labelSplashWait->show();
      break;
    case 709:
      ui->labelSplashWait->setText(UiText(IDS_LABEL_CONNECTING_SERVER));
      ui->labelSplashWait->show();
      break;
    default:
      break;
  }
}

// Asks for the right page only while the splash is shown; ticks on other pages do nothing.
void MainWindow::splash_timer_tick() {
  if (current_page_.load() == kPageSplash) CController::Instance()->UpdatePage();
}

void MainWindow::do_show_page_notification(int type, std::string text) {
  // Comes before the test for empty text, so a call with empty text just closes the current
  // notification.
  emit close_page_notification();
  if (text.empty()) return;
  auto log = CV_LOGGER(0);
  log.Debug("page=%d type=%d text=%s", current_page_.load(), type, text.c_str());
  const std::shared_ptr<NotificationInfo> info = MakePageNotification(type, text);
  if (current_page_.load() == kPageDevices) {
    // On the devices page the banners panel shows the notification in place of the bar. If the
    // panel does not exist yet, the notification is dropped and only logged.
    if (banners_panel_ != nullptr)
      banners_panel_->ShowNotification(info);
    else
      log.Debug("no banners widget yet");
    return;
  }
  show_notification_bar(info);
}

// Unlike do_show_page_notification, this uses the bar whatever the page is, and never the panel's
// ShowNotification.
void MainWindow::do_show_banner(std::string id_banner, int type, std::string text,
                                std::string url) {
  emit close_page_notification();
  if (text.empty()) return;
  show_notification_bar(MakeBannerNotification(id_banner, type, text, url));
}

// Overwrites page_notification_ without looking at its old value, so an earlier bar has to be
// closed first. Both callers emit close_page_notification for that.
void MainWindow::show_notification_bar(const std::shared_ptr<NotificationInfo>& info) {
  page_notification_ = new CNotificationWidget(info, this);
  page_notification_->setGeometry(0, ui->menuBar->height(), width(),
                                  page_notification_->rowSizeHint().height());
  page_notification_->show();
  // The bar lies over the pages instead of beside them, so it has to be on top of its siblings.
  page_notification_->raise();
  connect(page_notification_, &CNotificationWidget::closed, this,
          &MainWindow::do_close_page_notification);
  connect(page_notification_, &CNotificationWidget::activated, this,
          &MainWindow::notification_activated);
  // Lets the layout react to the new bar: the proxy page moves down, and so does the token page's
  // back button.
  resizeEvent(nullptr);
}

void MainWindow::do_close_page_notification() {
  if (page_notification_ != nullptr) {
    CNotificationWidget* bar = page_notification_;
    // Cleared before the layout runs again, because resizeEvent and lay_out_pages make room for
    // the bar as long as this pointer is set.
    page_notification_ = nullptr;
    bar->hide();
    // The bar may be the sender of the signal that runs this.
    bar->deleteLater();
    resizeEvent(nullptr);
  }
  // Runs even without a bar, since a notification may be in the panel instead. The argument tells
  // the panel whether the devices page is the current one.
  if (banners_panel_ != nullptr)
    banners_panel_->CloseNotification(current_page_.load() == kPageDevices);
}

void MainWindow::do_show_service_problem(std::string cause) {
  // Reinstalling would not help when this end cannot secure the link: the
  // page says what stops it instead.
  QLabel* alert = ui->labelNoServiceAlert;
  // Plain text makes the label show the cause literally, so characters such as < in it are not
  // read as markup.
  alert->setTextFormat(Qt::PlainText);
  // An empty cause brings back the usual alert kept in no_service_alert_.
  alert->setText(cause.empty() ? no_service_alert_
                               : tr("The secure link to the Corvane daemon can't be set up: %1.")
                                     .arg(QString::fromStdString(cause)));
  // The width stays and the height follows the text, but never below 81: a text that needs 60 gets
  // 81, one that needs 120 gets 120.
  alert->resize(alert->width(), std::max(81, alert->heightForWidth(alert->width())));
}

// The one link handled here is the one that opens the proxy page; others do nothing.
void MainWindow::notification_activated(QString link) {
  if (link == QLatin1String("proxy_settings")) emit select_page(kPageProxy);
}

void MainWindow::do_update_banners() {
  if (banners_panel_ != nullptr && banners_panel_->isVisible()) banners_panel_->UpdateBanners();
}

void MainWindow::do_set_window_title(QString title) { setWindowTitle(title); }

void MainWindow::do_show_dialog_notification(int type, std::string caption, std::string header,
                                             std::string error) {
  const QString title = QString::fromUtf8(caption);
  const QString text = QString::fromUtf8(error);
  // Type 7 is a plain message box with only an Ok button, and it leaves out the header. Other
  // types use the error dialog, which gets all the texts.
  if (type == 7) {
    PlainQuestion(this, title, text, QMessageBox::StandardButtons(QMessageBox::Ok));
    return;
  }
  CErrorDialog dialog(type, title, QString::fromUtf8(header), text, nullptr);
  dialog.exec();
}

// Also called directly with null to repeat the layout after a change of text or notification. The
// base class is then skipped, as there is no real event to pass on.
void MainWindow::resizeEvent(QResizeEvent* event) {
  if (event != nullptr) QMainWindow::resizeEvent(event);
  // A resize can arrive before the form is built; there is nothing to place yet.
  if (ui == nullptr || ui->stackedWidget_main == nullptr) return;

  const int window_width = width();
  const int menu_height = ui->menuBar->height();
  int available = height() - menu_height;
  int top = 0;
  const int page = current_page_.load();
  if (page == kPageDevices && banners_panel_ != nullptr) {
    // The panel takes its height off the top of the list. With a height of 600, a menu of 20 and a
    // panel of 60, the pages start at 60 and get 520.
    const int panel = banners_panel_->sizeHint().height();
    top = panel;
    available -= panel;
  }
  if (page != kPageDevices && page_notification_ != nullptr) {
    const int bar = page_notification_->rowSizeHint().height();
    // The bar is a child of the window, so its position is counted from the window's top and has
    // to skip the menu.
    page_notification_->setGeometry(0, menu_height, window_width, bar);
    // Only the proxy page gives up space to the bar; on the other pages the bar covers the top of
    // the content.
    if (page == kPageProxy) {
      top = bar;
      available -= bar;
    }
  }
  ui->stackedWidget_main->setGeometry(0, top, window_width, available);
  // Each area fills its page, so all of them get the same size whichever page is shown. The casts
  // give the braced list the single element type the loop needs.
  for (QWidget* area :
       {static_cast<QWidget*>(ui->scrollAreaTos), static_cast<QWidget*>(ui->scrollAreaLogin),
        static_cast<QWidget*>(ui->scrollAreaLoginToken),
        static_cast<QWidget*>(ui->scrollAreaSplash), static_cast<QWidget*>(ui->scrollAreaNoService),
        static_cast<QWidget*>(ui->scrollAreaOffline),
        static_cast<QWidget*>(ui->scrollAreaUpgradeRequired),
        static_cast<QWidget*>(ui->listDevices)})
    area->setGeometry(0, 0, window_width, available);
  if (banners_panel_ != nullptr && banners_panel_->isVisible())
    banners_panel_->setGeometry(0, menu_height, window_width, banners_panel_->sizeHint().height());
  // Has to come last, because the positions are worked out from the page sizes set above.
  lay_out_pages();
}

// Places the widgets of every page, not only the current one. Within a block each position builds
// on widgets placed before it, so the order of the moves matters.
void MainWindow::lay_out_pages() {
  // Terms.
  {
    const QWidget* p = ui->scrollAreaTosWidgetContents;
    QWidget* accept = ui->buttonAcceptTos;
    QWidget* decline = ui->buttonDeclineTos;
    accept->move(20, p->height() - accept->height());
    decline->move(p->width() - decline->width() - 20, p->height() - decline->height());
    // Leaves a gap of 20 on every side: on a page 500 high with a button 40 high, the text runs
    // from 20 to 440 and the button starts at 460.
    ui->textEditTos->setGeometry(20, 20, p->width() - 40, p->height() - accept->height() - 40);
  }
  // Login.
  {
    const QWidget* p = ui->scrollAreaLoginWidgetContents;
    QWidget* logo = ui->labelLoginLogo;
    QWidget* header = ui->labelLoginHeader;
    QWidget* email = ui->lineEditLoginEmail;
    QWidget* password = ui->lineEditLoginPassword;
    QWidget* button = ui->buttonLogIn;
    QWidget* throbber = ui->labelLoginThrobber;
    // No footer is passed, because this page's footer follows the row of links and is not tied to
    // the bottom edge.
    PlaceFrame(p, logo, header, nullptr);
    PlaceCentred(p, email, Bottom(header) + 35);
    const std::string typed = ui->lineEditLoginEmail->text().toUtf8().toStdString();
    // The password field appears only once the text is a valid address. For a token or a
    // half-typed address it is hidden and the button moves up to the first field; emailChanged
    // triggers this on each edit.
    if (!typed.empty() && IsValidEmail(typed)) {
      password->move(Centre(p, password), Bottom(email) + 15);
      password->show();
      button->move(password->x(), Bottom(password) + 15);
    } else {
      password->hide();
      button->move(email->x(), Bottom(email) + 15);
    }
    // Half the difference in height centres the throbber on the button: heights of 40 and 20 put
    // it 10 lower.
    throbber->move(button->x() + button->width() + 10,
                   button->y() + (button->height() - throbber->height()) / 2);
    QWidget* forgot = ui->labelLoginForgotPassword;
    QWidget* dot = ui->labelLoginDot;
    QWidget* description = ui->labelEmailTokenDescription;
    const int row = Bottom(button) + 50;
    // The three labels are centred as one row. On a page 600 wide with widths 120, 10 and 170,
    // they start at 150, 270 and 280.
    forgot->move((p->width() - forgot->width() - dot->width() - description->width()) / 2, row);
    dot->move(forgot->x() + forgot->width(), row);
    description->move(dot->x() + dot->width(), row);
    QWidget* footer = ui->labelLoginFooter;
    footer->move(Centre(p, footer), forgot->y() + 30);
  }
  // Token.
  {
    const QWidget* p = ui->scrollAreaLoginTokenWidgetContents;
    // The bar lies over this page, so the back button moves below it: a bar of 40 puts the button
    // at 60, no bar at 20.
    const int bar = page_notification_ != nullptr ? page_notification_->rowSizeHint().height() : 0;
    ui->buttonLoginTokenBack->move(20, bar + 20);
    QWidget* description = ui->labelLoginTokenDescription;
    QWidget* token = ui->lineEditLoginToken;
    QWidget* throbber = ui->labelLoginTokenThrobber;
    PlaceFrame(p, ui->labelLoginTokenLogo, ui->labelLoginTokenHeader, ui->labelLoginTokenFooter);
    PlaceCentred(p, description, Bottom(ui->labelLoginTokenHeader) + 15);
    PlaceCentred(p, token, Bottom(description) + 51);
    throbber->move(token->x() + token->width() + 10,
                   token->y() + (token->height() - throbber->height()) / 2);
    PlaceCentred(p, ui->labelLoginTokenInfo, Bottom(token) + 38);
  }
  // Splash: the wait text halfway between the header and the footer.
  {
    const QWidget* p = ui->scrollAreaSplashWidgetContents;
    PlaceFrame(p, ui->labelSplashLogo, ui->labelSplashHeader, ui->labelSplashFooter);
    // The midpoint becomes the label's top edge, not its centre: a header ending at 200 and a
    // footer at 500 put the top at 350.
    PlaceCentred(p, ui->labelSplashWait,
                 (Bottom(ui->labelSplashHeader) + ui->labelSplashFooter->y()) / 2);
  }
  // No service, offline: the alert under the header.
  {
    const QWidget* p = ui->scrollAreaNoServiceWidgetContents;
    PlaceFrame(p, ui->labelNoServiceLogo, ui->labelNoServiceHeader, ui->labelNoServiceFooter);
    // Only the top is fixed, so an alert made taller by do_show_service_problem grows downwards.
    PlaceCentred(p, ui->labelNoServiceAlert, Bottom(ui->labelNoServiceHeader) + 26);
  }
  {
    // The footer and the "Disconnect all" panel share the bottom slot.
    const QWidget* p = ui->scrollAreaOfflineWidgetContents;
    QWidget* panel = ui->offlineDisconnectWidget;
    PlaceFrame(p, ui->labelOfflineLogo, ui->labelOfflineHeader, ui->labelOfflineFooter);
    PlaceCentred(p, ui->labelOfflineAlert, Bottom(ui->labelOfflineHeader) + 26);
    // Uses the footer's own formula, so both end 30 above the bottom even if their heights differ.
    PlaceCentred(p, panel, p->height() - panel->height() - 30);
  }
  // Upgrade required: the text, then the Download button.
  {
    const QWidget* p = ui->scrollAreaUpgradeRequiredWidgetContents;
    QWidget* text = ui->labelUpgradeRequiredText;
    PlaceFrame(p, ui->labelUpgradeRequiredLogo, ui->labelUpgradeRequiredHeader,
               ui->labelUpgradeRequiredFooter);
    PlaceCentred(p, text, Bottom(ui->labelUpgradeRequiredHeader) + 26);
    PlaceCentred(p, ui->buttonDownload, Bottom(text) + 20);
  }
  // Proxy: no scroll area.
  {
    const QWidget* p = ui->proxyPage;
    const int pw = p->width();
    const int ph = p->height();
    QWidget* enabled = ui->checkBoxProxyEnabled;
    QWidget* settings = ui->widgetProxySettings;
    enabled->move(40, 20);
    // The box gets its width here, before it is read back into `s`, because the right-aligned
    // fields are measured from that width.
    settings->setGeometry(20, Bottom(enabled) + 15, pw - 40, settings->height());
    const int s = settings->width();
    QWidget* address = ui->labelProxyAddress;
    QWidget* host = ui->lineEditProxyHost;
    QWidget* port = ui->lineEditProxyPort;
    QWidget* http = ui->radioProxyHttp;
    QWidget* socks4 = ui->radioProxySocks4;
    QWidget* socks5 = ui->radioProxySocks5;
    address->move(20, 15);
    ui->labelProxyType->move(20, Bottom(address) + 5);
    port->move(s - port->width() - 20, 15);
    // Host and port are placed from the right edge with a gap of 5. With a box of 460, a port of
    // 60 and a host of 200, the port starts at 380 and the host runs from 175 to 375.
    host->move(s - host->width() - port->width() - 25, 15);
    const int radios = Bottom(host) + 5;
    // The radio buttons run from right to left with 20 between them: in a box of 460 with buttons
    // 80 wide they start at 360, 260 and 160.
    socks5->move(s - socks5->width() - 20, radios);
    socks4->move(s - socks4->width() - socks5->width() - 40, radios);
    http->move(s - http->width() - socks4->width() - socks5->width() - 60, radios);
    QWidget* auth_enabled = ui->checkBoxProxyAuthEnabled;
    QWidget* auth = ui->widgetProxyAuth;
    auth_enabled->move(40, Bottom(settings) + 20);
    // Hangs below the settings box through its checkbox, so a taller settings box pushes the whole
    // login part down.
    auth->setGeometry(20, Bottom(auth_enabled) + 15, pw - 40, auth->height());
    const int u = auth->width();
    QWidget* user_label = ui->labelProxyUser;
    QWidget* user = ui->lineEditProxyUser;
    QWidget* password = ui->lineEditProxyPassword;
    user_label->move(20, 15);
    ui->labelProxyPassword->move(20, Bottom(user_label) + 5);
    user->move(u - user->width() - 20, 15);
    password->move(u - password->width() - 20, Bottom(user) + 5);
    QWidget* ok = ui->buttonProxyOk;
    QWidget* cancel = ui->buttonProxyCancel;
    // Cancel sits in the corner and OK to its left with a gap of 20: on a page 500 wide with
    // buttons of 80 they start at 400 and 300.
    cancel->move(pw - cancel->width() - 20, ph - cancel->height() - 20);
    ok->move(pw - ok->width() - cancel->width() - 40, ph - ok->height() - 20);
  }
}
