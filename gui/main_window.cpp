// Construction of the window, its reaction to each page change, and its end.
#include "gui/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMetaType>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>

#include "core/system_root.h"
#include "gui/banners_panel.h"
#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gradient_push_button.h"
#include "gui/gui_settings.h"
#include "gui/hoverable_label.h"
#include "gui/image_button.h"
#include "gui/main_window_form.h"
#include "gui/notification_widget.h"
#include "gui/ui_text.h"
#include "gui/web_page.h"

namespace {

// Passed through SystemPath before it is opened; the resource below replaces it when that read
// gives no text.
constexpr const char* kTermsFile = "/opt/Quenmark/corvane/doc/license.html";
constexpr const char* kBuiltInTerms = ":/res/license.html";
constexpr int kTimerInterval = 1000;
// Milliseconds, as is the timer interval above. It is the interval of a single-shot timer, so the
// timeout comes once, a second after the latest start.
constexpr int kTokenPause = 1000;

// The constructor and the destructor both come through here, so they read and write the same
// store. QSettings cannot be copied, so the object has to be built in the return statement itself.
QSettings WindowSettings() {
  return QSettings(QStringLiteral("Quenmark"), QStringLiteral("corvane"));
}

// Texts of the terms file, read as UTF-8; empty when it cannot be read.
QString ReadHtml(const QString& path) {
  QFile file(path);
  // A file that cannot be opened and an empty one give the same result, so the caller's fallback
  // covers both.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Gives all the listed widgets one font: the family and weight of `from` with a new pixel size. A
// null style leaves each widget's present style sheet in place, so a later call can change just
// the size.
void SetFontAndStyle(int pixel_size, const QFont& from, const char* style,
                     std::initializer_list<QWidget*> widgets) {
  QFont font = from;
  font.setPixelSize(pixel_size);
  for (QWidget* widget : widgets) {
    widget->setFont(font);
    if (style != nullptr) widget->setStyleSheet(QString::fromLatin1(style));
  }
}

// The catalogue template with every "{url}" turned into a link to `address`.
QString LinkText(int text, int link_text, const std::string& address) {
  // Both values go into one arg() call, which fills the two places in a single pass. With chained
  // calls, a percent sequence inside the address, such as "%20", could be taken for a place
  // marker. Each value is escaped because it lands inside HTML.
  const QString anchor =
      QStringLiteral("<a href=\"%1\" style=\"color: #353535;\">%2</a>")
          .arg(QString::fromUtf8(address).toHtmlEscaped(), UiText(link_text).toHtmlEscaped());
  return UiText(text).replace(QStringLiteral("{url}"), anchor);
}

}  // namespace

// The order matters: setupUi creates the widgets the rest works on, the connections exist before
// the first signal is emitted, and the model gets its delegate before the controller starts. The
// saved geometry is restored after styling and before the first page is selected here.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
  ui->setupUi(this);
  // Keeps the text the form gave this label, read before later code can change it.
  no_service_alert_ = ui->labelNoServiceAlert->text();
  // A static initialiser, so the registration runs once however many windows are built. Qt needs
  // the type registered to carry it as an argument of a queued signal.
  static const int registered = qRegisterMetaType<std::string>("std::string");
  (void)registered;

  ui->statusBar->hide();
  setMinimumSize(480, 540);
  ui->centralWidget->setStyleSheet(QStringLiteral("background-color: #dddddd;"));
  setWindowTitle(window_title());
  setWindowIcon(QIcon(QStringLiteral(":/res/Corvane.ico")));
  style_pages();
  set_up_links();

  choose_save_file_name = &MainWindow::ask_archive_name;
  // The window is the parent and deletes this timer, unlike the splash and offline timers, which
  // have none.
  token_pause_timer_ = new QTimer(this);
  token_pause_timer_->setSingleShot(true);
  token_pause_timer_->setInterval(kTokenPause);

  connect_signals();

  // These signals are connected in connect_signals just above; emitted any earlier they would be
  // lost. Emitter and receiver are the same object, so do_set_page_mode has run for all eight
  // pages before the next statement.
  for (const int page : {1, 2, 3, 7, 8, 9, 11, 12}) emit set_page_mode(page, 0);

  QSettings settings = WindowSettings();
  // On a first run the value is missing and gives an empty array; Qt rejects it and the window
  // keeps its default geometry.
  restoreGeometry(settings.value(QStringLiteral("windowGeometry")).toByteArray());
  // The 0 is a version number and must equal the one given to saveState in the destructor, or Qt
  // refuses the saved state.
  restoreState(settings.value(QStringLiteral("windowState")).toByteArray(), 0);

  // Set before Start below, so the model already has this window as its delegate when the
  // controller begins to work.
  CModel::Instance()->SetDelegate(this);
  // A missing setting counts as not accepted. On that path page 1 is selected and the controller
  // is not started here.
  if (GuiSettings::Get("tos_accepted", 0) != 0)
    CController::Instance()->Start(this);
  else
    emit select_page(1);
}

// Takes things down in the reverse direction: the controller stops and the model lets go of this
// window before any of its parts are destroyed. The geometry is saved while the widgets still
// exist. Deleting ui frees just the struct of pointers; the widgets are children of the window and
// go with it.
MainWindow::~MainWindow() {
  CController::Instance()->Stop();
  CModel::Instance()->SetDelegate(nullptr);
  {
    // The inner block ends the life of this object, and QSettings writes its pending values when
    // it is destroyed.
    QSettings settings = WindowSettings();
    settings.setValue(QStringLiteral("windowGeometry"), saveGeometry());
    settings.setValue(QStringLiteral("windowState"), saveState(0));
  }
  // These timers have no parent, so they must be deleted by hand. The pointer is null unless its
  // page is showing, and deleting null does nothing.
  delete splash_timer_;
  delete offline_timer_;
  delete ui;
}

// Gives the form's pages their images, fonts, colours, terms text, action groups and placeholders.
// The constructor calls it once, after setupUi; the font calls build on each other, so their order
// counts.
void MainWindow::style_pages() {
  ui->labelLoginLogo->setPixmap(QPixmap(QStringLiteral(":/res/icon.png")));
  ui->labelLoginTokenLogo->setPixmap(QPixmap(QStringLiteral(":/res/icon.png")));
  ui->labelSplashLogo->setPixmap(QPixmap(QStringLiteral(":/res/icon_white.png")));
  ui->labelSplashHeader->setPixmap(QPixmap(QStringLiteral(":/res/CORVANE.png")));
  ui->labelOfflineLogo->setPixmap(QPixmap(QStringLiteral(":/res/error_red.png")));
  ui->labelNoServiceLogo->setPixmap(QPixmap(QStringLiteral(":/res/error_yellow.png")));
  ui->labelUpgradeRequiredLogo->setPixmap(QPixmap(QStringLiteral(":/res/corvane-upgrade-130.png")));

  const char* dark = "QLabel { color : #353535; }";
  const char* grey = "QLabel { color : #acacac; }";
  SetFontAndStyle(18, ui->labelLoginHeader->font(), dark,
                  {ui->labelLoginHeader, ui->labelLoginTokenHeader, ui->labelNoServiceHeader,
                   ui->labelOfflineHeader, ui->labelUpgradeRequiredHeader});
  SetFontAndStyle(14, ui->labelLoginFooter->font(), grey,
                  {ui->labelLoginFooter, ui->labelLoginTokenFooter, ui->labelNoServiceFooter,
                   ui->labelOfflineFooter, ui->labelUpgradeRequiredFooter});
  // Must follow the call above: labelLoginFooter is in both lists and ends at 12 pixels, while the
  // null style keeps the grey it was just given.
  SetFontAndStyle(12, ui->labelLoginFooter->font(), nullptr,
                  {ui->labelLoginForgotPassword, ui->labelEmailTokenDescription,
                   ui->labelLoginTokenDescription, ui->labelLoginTokenInfo, ui->labelLoginFooter,
                   ui->labelOfflineHasConnections, ui->labelOfflineDisconnectAll});
  SetFontAndStyle(18, ui->checkBoxProxyEnabled->font(), dark,
                  {ui->checkBoxProxyEnabled, ui->checkBoxProxyAuthEnabled});
  // The proxy labels grey with their fields.
  SetFontAndStyle(
      14, ui->labelProxyAddress->font(),
      "QLabel { color : #353535; } QLabel:disabled { color : #acacac; }",
      {ui->labelProxyAddress, ui->labelProxyType, ui->radioProxyHttp, ui->radioProxySocks4,
       ui->radioProxySocks5, ui->labelProxyUser, ui->labelProxyPassword});

  // The format is fixed before the text is set, so Qt renders it as HTML and does not guess from
  // its content.
  ui->labelSplashFooter->setTextFormat(Qt::RichText);
  ui->labelSplashFooter->setText(UiText(IDS_ABOUT_COPYRIGHT));

  // Nobody accepts an empty page: without the installed terms the copy built
  // into the program shows.
  QString terms = ReadHtml(QString::fromStdString(corvane::Core::SystemPath(kTermsFile)));
  if (terms.isEmpty()) terms = ReadHtml(QString::fromLatin1(kBuiltInTerms));
  // If both sources are empty, the text view keeps what the form put there.
  if (!terms.isEmpty()) ui->textEditTos->setHtml(terms);

  // The 12-pixel call above passed no style for this label, so its grey is set here.
  ui->labelLoginTokenInfo->setStyleSheet(QString::fromLatin1(grey));
  ui->offlineDisconnectWidget->setStyleSheet(QStringLiteral("background-color: #d5d5d5;"));
  ui->labelOfflineIcon->setStyleSheet(QStringLiteral("background-color: #cecece;"));
  ui->labelOfflineHasConnections->setStyleSheet(QString::fromLatin1(dark));
  ui->labelOfflineDisconnectAll->setStyleSheet(QString::fromLatin1(dark));

  const QPixmap back(QStringLiteral(":/res/token-back.png"));
  const QColor back_colour(221, 221, 221);
  // The line has the background's colour, so no separate bottom line shows on this button.
  ui->buttonLoginTokenBack->SetAppearance(back_colour, back_colour, back,
                                          QPixmap(QStringLiteral(":/res/token-back-hover.png")));
  // The button draws its pixmap unscaled from the top left corner, so it takes the image's size in
  // logical pixels: a 48 x 48 image with a device pixel ratio of 2 gives a 24 x 24 button.
  ui->buttonLoginTokenBack->setFixedSize(back.deviceIndependentSize().toSize());

  ui->listDevices->setStyleSheet(QStringLiteral("QListWidget { background: #acacac; }"));

  for (const auto& group :
       {std::initializer_list<QAction*>{ui->actionManageSetCompressionBestspeed,
                                        ui->actionManageSetCompressionBestsize,
                                        ui->actionManageSetCompressionNone},
        {ui->actionOptionsDefaultCompressionBestspeed, ui->actionOptionsDefaultCompressionBestsize,
         ui->actionOptionsDefaultCompressionNone},
        {ui->actionViewShowAllDevices, ui->actionViewShowUSBDevices,
         ui->actionViewShowSerialPorts}}) {
    // One group for each list: checking an action unchecks the others of its own list and leaves
    // the other two lists alone. The window owns the group.
    auto* exclusive = new QActionGroup(this);
    exclusive->setExclusive(true);
    for (QAction* action : group) exclusive->addAction(action);
  }

  ui->lineEditLoginEmail->setPlaceholderText(UiText(IDS_PLACEHOLDER_EMAIL));
  ui->lineEditLoginPassword->setPlaceholderText(UiText(IDS_PLACEHOLDER_PASSWORD));
  ui->lineEditLoginToken->setPlaceholderText(UiText(IDS_PLACEHOLDER_TOKEN));
  ui->lineEditProxyHost->setPlaceholderText(UiText(IDS_PLACEHOLDER_PROXY_HOST));
  ui->lineEditProxyPort->setPlaceholderText(UiText(IDS_PLACEHOLDER_PROXY_PORT));
  ui->lineEditProxyUser->setPlaceholderText(UiText(IDS_PLACEHOLDER_PROXY_LOGIN));
  ui->lineEditProxyPassword->setPlaceholderText(UiText(IDS_PLACEHOLDER_PROXY_PASSWORD));
}

// Fills the four labels that hold web links, with addresses taken from the model. The links stay
// inside the program: a click or a key press emits linkActivated, which leads to open_link. It
// uses the footer's font, so style_pages has to run first.
void MainWindow::set_up_links() {
  const std::shared_ptr<CModel> model = CModel::Instance();
  QFont small = ui->labelLoginFooter->font();
  small.setPixelSize(12);
  const auto link = [&small](QLabel* label, const QString& text) {
    label->setFont(small);
    label->setTextFormat(Qt::RichText);
    label->setText(text);
    // Setting the flags replaces the whole set, so mouse and keyboard access to links must both be
    // named beside text selection; without them linkActivated would not come.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
  };
  link(ui->labelLoginForgotPassword,
       LinkText(IDS_LABEL_FORGOT_PASSWORD, IDS_LABEL_FORGOT_PASSWORD_LINK,
                model->RecoveryPageUrl()));
  // The same finished text serves both the e-mail and the token page.
  const QString token_guide = LinkText(IDS_LABEL_TOKEN_DESCRIPTION,
                                       IDS_LABEL_TOKEN_DESCRIPTION_LINK, model->TokenGuideUrl());
  link(ui->labelEmailTokenDescription, token_guide);
  link(ui->labelLoginTokenDescription, token_guide);
  link(ui->labelLoginFooter,
       LinkText(IDS_LABEL_SIGNUP, IDS_LABEL_SIGNUP_LINK, model->RegistrationPageUrl()));
  // This label carries no link and needs just the smaller font.
  ui->labelLoginTokenInfo->setFont(small);
  // The labels do not open their links themselves (Qt would open any
  // address): they go through the check every other link of the window has.
  for (QLabel* label : {ui->labelLoginForgotPassword, ui->labelEmailTokenDescription,
                        ui->labelLoginTokenDescription, ui->labelLoginFooter})
    connect(label, &QLabel::linkActivated, this, &MainWindow::open_link);
}

void MainWindow::open_link(QString link) { OpenWebPage(link.toUtf8().toStdString()); }

// Makes the window's connections in one place. The constructor calls it once, after the form and
// token_pause_timer_ exist and before the first signal is emitted; a second call would make each
// slot run twice per signal.
void MainWindow::connect_signals() {
  // The reference is const, but the widgets behind its pointers are not, so setShortcut below
  // still works on them.
  const Ui::MainWindow& f = *ui;
  connect(f.buttonAcceptTos, &QPushButton::clicked, this, &MainWindow::tosAcceptClicked);
  connect(f.buttonDeclineTos, &QPushButton::clicked, this, &MainWindow::tosDeclineClicked);
  connect(f.buttonLogIn, &QPushButton::clicked, this, &MainWindow::loginClicked);
  connect(f.buttonLoginTokenBack, &QPushButton::clicked, this, &MainWindow::cancelClicked);
  connect(f.labelLoginTokenFooter, &CLinkHoverableLabel::clicked, this, &MainWindow::cancelClicked);
  // textChanged also comes for setText, so emailChanged runs as well when a page change empties a
  // filled field.
  connect(f.lineEditLoginEmail, &QLineEdit::textChanged, this, &MainWindow::emailChanged);
  connect(f.lineEditLoginToken, &QLineEdit::textChanged, this, &MainWindow::tokenChanged);
  // Connects the timer object itself, so the constructor must have created it by now.
  connect(token_pause_timer_, &QTimer::timeout, this, &MainWindow::token_pause_elapsed);
  connect(f.labelNoServiceFooter, &CLinkHoverableLabel::clicked, this,
          &MainWindow::contactSupportClicked);
  connect(f.labelOfflineFooter, &CLinkHoverableLabel::clicked, this,
          &MainWindow::contactSupportClicked);
  connect(f.labelOfflineDisconnectAll, &CLinkHoverableLabel::clicked, this,
          &MainWindow::offlineDisconnectAllClicked);
  connect(f.buttonDownload, &QPushButton::clicked, this, &MainWindow::downloadClicked);
  connect(f.labelUpgradeRequiredFooter, &CLinkHoverableLabel::clicked, this,
          &MainWindow::contactSupportClicked);
  // clicked, unlike toggled, does not come for setChecked, so code that fills the proxy page can
  // set these boxes and radio buttons without running their slots.
  connect(f.checkBoxProxyEnabled, &QCheckBox::clicked, this, &MainWindow::proxyEnableClicked);
  connect(f.checkBoxProxyAuthEnabled, &QCheckBox::clicked, this, &MainWindow::proxyAuthClicked);
  connect(f.radioProxyHttp, &QRadioButton::clicked, this, &MainWindow::httpProxyClicked);
  connect(f.radioProxySocks4, &QRadioButton::clicked, this, &MainWindow::socks4ProxyClicked);
  connect(f.radioProxySocks5, &QRadioButton::clicked, this, &MainWindow::socks5ProxyClicked);
  connect(f.buttonProxyOk, &QPushButton::clicked, this, &MainWindow::saveProxySettingsClicked);
  connect(f.buttonProxyCancel, &QPushButton::clicked, this, &MainWindow::cancelClicked);

  connect(f.actionFileSaveInternalLogs, &QAction::triggered, this,
          &MainWindow::actionFileSaveInternalLogsTriggered);
  f.actionFileExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(f.actionFileExit, &QAction::triggered, this, &MainWindow::actionFileExitTriggered);

  // Each slot takes the action's checked state or nothing.
  const auto on = [this](QAction* action, auto slot) {
    // triggered comes when the user picks the action, not when code calls setChecked, so check
    // marks can be updated without carrying out the command.
    connect(action, &QAction::triggered, this, slot);
  };

  // Comes just before the menu opens, each time, so the slot can bring the entries up to date.
  connect(f.menuManage, &QMenu::aboutToShow, this, &MainWindow::menuManageShow);
  on(f.actionManageLock, &MainWindow::actionManageLockTriggered);
  on(f.actionManageUnlock, &MainWindow::actionManageUnlockTriggered);
  on(f.actionManageSendInvite, &MainWindow::actionManageSendInviteTriggered);
  on(f.actionManageAcceptInvite, &MainWindow::actionManageAcceptInviteTriggered);
  on(f.actionManageDeleteInvite, &MainWindow::actionManageDeleteInviteTriggered);
  on(f.actionManageChangeDeviceDescription,
     &MainWindow::actionManageChangeDeviceDescriptionTriggered);
  on(f.actionManageConnectCompressionBestspeed,
     &MainWindow::actionManageConnectCompressionBestspeedTriggered);
  on(f.actionManageConnectCompressionBestsize,
     &MainWindow::actionManageConnectCompressionBestsizeTriggered);
  on(f.actionManageConnectCompressionNone,
     &MainWindow::actionManageConnectCompressionNoneTriggered);
  on(f.actionManageDisconnect, &MainWindow::actionManageDisconnectTriggered);
  on(f.actionManageForgetConnection, &MainWindow::actionManageForgetConnectionTriggered);
  on(f.actionManageSetCompressionBestspeed,
     &MainWindow::actionManageSetCompressionBestspeedTriggered);
  on(f.actionManageSetCompressionBestsize,
     &MainWindow::actionManageSetCompressionBestsizeTriggered);
  on(f.actionManageSetCompressionNone, &MainWindow::actionManageSetCompressionNoneTriggered);
  on(f.actionManageChangeSerialPortName, &MainWindow::actionManageChangeSerialPortNameTriggered);

  connect(f.menuOptions, &QMenu::aboutToShow, this, &MainWindow::menuOptionsShow);
  on(f.actionOptionsDefaultCompressionBestspeed,
     &MainWindow::actionOptionsDefaultCompressionBestspeedTriggered);
  on(f.actionOptionsDefaultCompressionBestsize,
     &MainWindow::actionOptionsDefaultCompressionBestsizeTriggered);
  on(f.actionOptionsDefaultCompressionNone,
     &MainWindow::actionOptionsDefaultCompressionNoneTriggered);
  on(f.actionOptionsAutoReconnectDevices, &MainWindow::actionOptionsAutoReconnectDevicesTriggered);
  on(f.actionOptionsKeepConnectionsActive,
     &MainWindow::actionOptionsKeepConnectionsActiveTriggered);
  on(f.actionOptionsProxySettings, &MainWindow::actionOptionsProxySettingsTriggered);

  connect(f.menuAccount, &QMenu::aboutToShow, this, &MainWindow::menuAccountShow);
  on(f.actionAccountSettings, &MainWindow::actionAccountSettingsTriggered);
  on(f.actionAccountTokensList, &MainWindow::actionAccountTokensListTriggered);
  on(f.actionAccountLogout, &MainWindow::actionAccountLogoutTriggered);

  connect(f.menuView, &QMenu::aboutToShow, this, &MainWindow::menuViewShow);
  on(f.actionViewShowOfflineNodes, &MainWindow::actionViewShowOfflineNodesTriggered);
  on(f.actionViewShowAllDevices, &MainWindow::actionViewShowAllDevicesTriggered);
  on(f.actionViewShowUSBDevices, &MainWindow::actionViewShowUSBDevicesTriggered);
  on(f.actionViewShowSerialPorts, &MainWindow::actionViewShowSerialPortsTriggered);
  on(f.actionViewShowTrafficForConnectedDevice,
     &MainWindow::actionViewShowTrafficForConnectedDeviceTriggered);

  on(f.actionHelpUserGuide, &MainWindow::actionHelpUserGuideTriggered);
  on(f.actionHelpCheckForUpdates, &MainWindow::actionHelpCheckForUpdatesTriggered);
  on(f.actionHelpAbout, &MainWindow::actionHelpAboutTriggered);

  // The window is both sender and receiver from here on. Emitted in the window's own thread, the
  // slot runs at once; emitted from another thread, Qt queues it for the window's thread, and then
  // each argument type must be known to the meta-type system.
  connect(this, &MainWindow::select_page, this, &MainWindow::do_select_page);
  connect(this, &MainWindow::set_page_mode, this, &MainWindow::do_set_page_mode);
  connect(this, &MainWindow::edit_item, this, &MainWindow::do_edit_item);
  connect(this, &MainWindow::refresh_devices, this, &MainWindow::do_refresh_devices);
  connect(this, &MainWindow::refresh_connection, this, &MainWindow::do_refresh_connection);
  connect(this, &MainWindow::show_dialog_notification, this,
          &MainWindow::do_show_dialog_notification);
  connect(this, &MainWindow::show_page_notification, this, &MainWindow::do_show_page_notification);
  connect(this, &MainWindow::show_service_problem, this, &MainWindow::do_show_service_problem);
  connect(this, &MainWindow::close_page_notification, this,
          &MainWindow::do_close_page_notification);
  connect(this, &MainWindow::show_banner, this, &MainWindow::do_show_banner);
  connect(this, &MainWindow::set_window_title, this, &MainWindow::do_set_window_title);
  // Connected after setupUi, so the page chosen by the form does not run the slot. Qt sends the
  // signal just on a real change; selecting the current page again does nothing.
  connect(f.stackedWidget_main, &QStackedWidget::currentChanged, this,
          &MainWindow::current_page_changed);
  connect(this, &MainWindow::update_banners, this, &MainWindow::do_update_banners);
}

// Ends what belonged to the page being left, then sets up what the new one needs. A page's timer
// and the banners panel live just while their page is current; their pointers are null otherwise,
// and the branches below rely on that when they create new ones.
void MainWindow::current_page_changed(int pageId) {
  emit close_page_notification();
  // Leaving the splash page ends its ticks. Resetting the pointer keeps the destructor from
  // deleting the timer a second time.
  if (pageId != kPageSplash && splash_timer_ != nullptr) {
    delete splash_timer_;
    splash_timer_ = nullptr;
  }
  if (pageId != kPageOffline && offline_timer_ != nullptr) {
    delete offline_timer_;
    offline_timer_ = nullptr;
  }
  // Done on each page change, so a typed address and password do not outlast the page and the
  // login form opens empty.
  ui->lineEditLoginEmail->setText(QString());
  ui->lineEditLoginPassword->setText(QString());

  if (pageId == kPageDevices) {
    // Arriving here means another page was current, so the previous panel, if there was one, has
    // already been deleted below.
    banners_panel_ = new CBannersPanel(this);
    banners_panel_->UpdateBanners();
    // A child made after its parent became visible stays hidden until it is shown explicitly.
    banners_panel_->show();
    // Connected after the first UpdateBanners, so changes signalled during that call do not reach
    // the geometry slot; the direct resizeEvent call follows instead.
    connect(banners_panel_, &CBannersPanel::banners_changed, this,
            &MainWindow::do_update_banners_geometry);
    // Called by hand with a null event, here and below, so resizeEvent must not read its argument.
    resizeEvent(nullptr);
    // The device rows are built anew on each arrival at this page.
    rebuild_device_list();
    return;
  }
  if (banners_panel_ != nullptr) {
    banners_panel_->hide();
    delete banners_panel_;
    // Marks the panel as gone for other code that tests the pointer, and lets the next page change
    // skip this block.
    banners_panel_ = nullptr;
  }
  resizeEvent(nullptr);

  if (pageId == kPageSplash) {
    // No parent: this object is freed on leaving the page or in the destructor. It repeats each
    // second until then.
    splash_timer_ = new QTimer();
    connect(splash_timer_, &QTimer::timeout, this, &MainWindow::splash_timer_tick);
    splash_timer_->start(kTimerInterval);
  } else if (pageId == kPageOffline) {
    // Each visit starts from the same look, the disconnect area hidden and the support link shown,
    // whatever the previous visit left behind.
    ui->offlineDisconnectWidget->hide();
    ui->labelOfflineFooter->show();
    offline_timer_ = new QTimer();
    connect(offline_timer_, &QTimer::timeout, this, &MainWindow::offline_timer_tick);
    offline_timer_->start(kTimerInterval);
  } else if (pageId == kPageProxy) {
    // The proxy page is filled on each arrival, so edits left from an earlier visit do not stand
    // in for the current settings.
    fill_proxy_page();
  }
}
