/*
 * Builds a main window's fixed contents in code: its actions, a stack of fourteen pages, the menus
 * and the status bar. Small helpers create, name and place one object at a time, and setupUi
 * strings them together. Construction runs from actions to pages to menus, since a menu entry
 * needs its action to exist. Captions stay blank while building and are filled in near the end by
 * retranslateUi, which dereferences the stored pointers and so needs setupUi to have set them.
 * Slots are connected by object name last of all, when the whole tree is in place.
 */
#include "gui/main_window_form.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gradient_push_button.h"
#include "gui/hoverable_label.h"
#include "gui/image_button.h"
#include "gui/throbber.h"

namespace Ui {

namespace {

constexpr Qt::Alignment kCentre = Qt::AlignCenter;
constexpr Qt::Alignment kLeftMiddle = Qt::AlignLeft | Qt::AlignVCenter;
// Suits the wrapped messages: their text starts at the top of the box and grows downwards, so a
// longer translation does not move its first line.
constexpr Qt::Alignment kTopLeft = Qt::AlignLeft | Qt::AlignTop;

// Paths that begin with :/ name images in Qt's compiled-in resources. To the compiler they are
// plain strings, so a renamed image is not noticed at build time.
const char* const kCheckBoxStyle =
    "QCheckBox::indicator::checked {\nimage: url(:/res/Checkbox_checked.png);\n}\n"
    "QCheckBox::indicator::unchecked {\nimage: url(:/res/Checkbox_unchecked.png);\n}";
const char* const kRadioStyle =
    "QRadioButton::indicator::checked {\n    image: url(:/res/Radiobutton_checked.png);\n}\n"
    "QRadioButton::indicator::unchecked {\n    image: url(:/res/Radiobutton_unchecked.png);\n}";
// With no selector, Qt applies the rule to the widget it is set on and to that widget's children
// too. Set on a container of the proxy page, it also whitens the background behind the labels
// inside.
const char* const kWhiteBackground = "background-color: rgb(255, 255, 255);";
const char* const kWhiteText = "color: rgb(255, 255, 255);";

// Creates one widget of a type whose constructor accepts just a parent. The parent owns the
// result, and x and y count from the parent's top left corner: lineEditProxyHost at x 210, in a
// container at x 10, starts at 220 on the page.
template <class Widget>
Widget* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new Widget(parent);
  // findChild and connectSlotsByName go by this string, which repeats the name of the member that
  // holds the widget. Rename the two together.
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// The window owns the action, and a menu that shows it merely refers to it. The flags are
// positional: true, true gives a ticked, visible action, while false, false, false gives a plain
// hidden one. The checked argument is ignored unless checkable is true.
QAction* MakeAction(QMainWindow* window, const char* name, bool checkable = false,
                    bool checked = false, bool visible = true) {
  auto* action = new QAction(window);
  action->setObjectName(QString::fromLatin1(name));
  // The checkable flag goes first, because a tick has meaning only on a checkable action.
  if (checkable) {
    action->setCheckable(true);
    action->setChecked(checked);
  }
  // A hidden action still exists and can be put in a menu, where it takes no room until it is made
  // visible.
  action->setVisible(visible);
  return action;
}

// The parent gives the menu an owner but does not display it. It appears once its menuAction is
// added to the bar or to the enclosing menu, and its title comes from retranslateUi.
QMenu* MakeMenu(QWidget* parent, const char* name) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QString::fromLatin1(name));
  return menu;
}

// The label shows the image at its own size, centred in the box. With scaling off, an image larger
// than the box is cut at the edges instead of shrunk.
QLabel* Picture(QWidget* parent, const char* name, int x, int y, int w, int h, const char* image) {
  auto* label = Make<QLabel>(parent, name, x, y, w, h);
  label->setPixmap(QPixmap(QString::fromLatin1(image)));
  label->setScaledContents(false);
  label->setAlignment(kCentre);
  return label;
}

// Makes a label that stays blank until retranslateUi fills it. Without wrap the text keeps to one
// line and is cut where the box ends, so w has to leave room for longer translations.
QLabel* Text(QWidget* parent, const char* name, int x, int y, int w, int h, Qt::Alignment alignment,
             bool wrap = false) {
  auto* label = Make<QLabel>(parent, name, x, y, w, h);
  label->setAlignment(alignment);
  label->setWordWrap(wrap);
  return label;
}

// A page of the stack: a plain widget named `name`.
QWidget* Page(QStackedWidget* stack, const char* name) {
  auto* page = new QWidget();
  page->setObjectName(QString::fromLatin1(name));
  // The stack takes ownership and appends the page, so the order of the Page calls in setupUi
  // fixes the indices 0 to 13. Inserting a call in the middle would shift the later pages. The
  // first page added becomes the current one.
  stack->addWidget(page);
  return page;
}

// The scrolling page's area and its contents, which scroll vertically once
// the page is lower than 500 pixels.
QWidget* Scrolling(QWidget* page, QScrollArea*& area, const char* name) {
  // The area goes back through the reference and the contents through the return value. Widgets of
  // the page belong on the contents, since a child of the page itself stays put while the area
  // scrolls.
  area = Make<QScrollArea>(page, name, 0, 0, 480, 500);
  // The contents now follow the size of the area, down to the minimum set below. An area 700
  // pixels high gives contents of 700 and no scrolling; one of 400 leaves them at 500, with 100
  // pixels to scroll.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* contents = new QWidget();
  // scrollAreaLogin becomes scrollAreaLoginWidgetContents, which is also the name of the matching
  // member.
  contents->setObjectName(QString::fromLatin1(name) + QStringLiteral("WidgetContents"));
  contents->setGeometry(0, 0, 480, 500);
  // The zero width goes with the switched-off horizontal bar: the contents narrow with the area
  // instead of reaching past an edge that the user could not scroll to.
  contents->setMinimumSize(0, 500);
  // The area becomes the owner of the contents, which were created without a parent.
  area->setWidget(contents);
  return contents;
}

// Setting size, weight and slant marks them as explicit, so a bold or italic font on a parent does
// not carry over to the label. The family is left unset and is inherited.
QFont SmallLinkFont() {
  QFont font;
  font.setPointSize(10);
  font.setBold(false);
  font.setItalic(false);
  font.setWeight(QFont::Normal);
  return font;
}

// Looks the text up under the context MainWindow and returns it unchanged when no translation is
// found. The English text is itself the key, so rewording a caption detaches its existing
// translations until they are updated.
QString Tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

}  // namespace

void MainWindow::setupUi(QMainWindow* window) {
  // A name that the caller has already given the window is kept.
  if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWindow"));
  // The stack takes 500 of the 540 pixels in height and the menu bar 25, which leaves 15 for the
  // status bar.
  window->resize(480, 540);
  QIcon icon;
  icon.addFile(QStringLiteral(":/res/Corvane.ico"), QSize(), QIcon::Normal, QIcon::Off);
  window->setWindowIcon(icon);

  actionAccountSettings = MakeAction(window, "actionAccountSettings");
  actionAccountLogout = MakeAction(window, "actionAccountLogout");
  // Checkable with no start value, so it begins unticked, as does the auto reconnect action below.
  actionOptionsKeepConnectionsActive =
      MakeAction(window, "actionOptionsKeepConnectionsActive", true);
  actionOptionsAutoReconnectDevices = MakeAction(window, "actionOptionsAutoReconnectDevices", true);
  actionOptionsProxySettings = MakeAction(window, "actionOptionsProxySettings");
  actionFileSaveInternalLogs = MakeAction(window, "actionFileSaveInternalLogs");
  actionFileExit = MakeAction(window, "actionFileExit");
  actionManageLock = MakeAction(window, "actionManageLock");
  actionManageUnlock = MakeAction(window, "actionManageUnlock");
  actionManageChangeDeviceDescription = MakeAction(window, "actionManageChangeDeviceDescription");
  actionManageDisconnect = MakeAction(window, "actionManageDisconnect");
  actionManageForgetConnection = MakeAction(window, "actionManageForgetConnection");
  // Created hidden. It still gets a place in the Manage menu and a caption, so making it visible
  // is enough to show it there.
  actionManageChangeSerialPortName =
      MakeAction(window, "actionManageChangeSerialPortName", false, false, false);
  actionViewShowOfflineNodes = MakeAction(window, "actionViewShowOfflineNodes", true, true);
  // The three device filters start hidden, with the first one ticked. No QActionGroup is created
  // for them here, so ticking one does not by itself untick the others.
  actionViewShowAllDevices = MakeAction(window, "actionViewShowAllDevices", true, true, false);
  actionViewShowUSBDevices = MakeAction(window, "actionViewShowUSBDevices", true, false, false);
  actionViewShowSerialPorts = MakeAction(window, "actionViewShowSerialPorts", true, false, false);
  actionViewShowTrafficForConnectedDevice =
      MakeAction(window, "actionViewShowTrafficForConnectedDevice", true, true);
  actionHelpUserGuide = MakeAction(window, "actionHelpUserGuide");
  actionHelpCheckForUpdates = MakeAction(window, "actionHelpCheckForUpdates", false, false, false);
  actionHelpAbout = MakeAction(window, "actionHelpAbout");
  // The three compression choices exist in three sets with the same captions. This set holds plain
  // commands for the Connect submenu; the Set and Default sets below are checkable, so they can
  // display a current choice.
  actionManageConnectCompressionBestspeed =
      MakeAction(window, "actionManageConnectCompressionBestspeed");
  actionManageConnectCompressionBestsize =
      MakeAction(window, "actionManageConnectCompressionBestsize");
  actionManageConnectCompressionNone = MakeAction(window, "actionManageConnectCompressionNone");
  // None of the three starts ticked, unlike the default set below, so the submenu shows no choice
  // until a tick is set after setupUi.
  actionManageSetCompressionBestspeed =
      MakeAction(window, "actionManageSetCompressionBestspeed", true);
  actionManageSetCompressionBestsize =
      MakeAction(window, "actionManageSetCompressionBestsize", true);
  actionManageSetCompressionNone = MakeAction(window, "actionManageSetCompressionNone", true);
  // Best speed is the default that is ticked at the start. The three ticks are independent as
  // built here, so code that ticks another one also has to clear this one.
  actionOptionsDefaultCompressionBestspeed =
      MakeAction(window, "actionOptionsDefaultCompressionBestspeed", true, true);
  actionOptionsDefaultCompressionBestsize =
      MakeAction(window, "actionOptionsDefaultCompressionBestsize", true);
  actionOptionsDefaultCompressionNone =
      MakeAction(window, "actionOptionsDefaultCompressionNone", true);
  actionManageSendInvite = MakeAction(window, "actionManageSendInvite");
  actionManageDeleteInvite = MakeAction(window, "actionManageDeleteInvite");
  actionManageAcceptInvite = MakeAction(window, "actionManageAcceptInvite");
  actionAccountTokensList = MakeAction(window, "actionAccountTokensList");

  centralWidget = new QWidget(window);
  centralWidget->setObjectName(QStringLiteral("centralWidget"));
  // No layout holds the stack, so it keeps this geometry until code changes it, even when the
  // central widget grows.
  stackedWidget_main = Make<QStackedWidget>(centralWidget, "stackedWidget_main", 0, 0, 480, 500);
  stackedWidget_main->setStyleSheet(QString());

  // 0
  blankPage = Page(stackedWidget_main, "blankPage");

  // 1
  tosPage = Page(stackedWidget_main, "tosPage");
  // Built by hand and not with Scrolling, because the minimum height of 500 sits on the area here
  // and not on its contents. The area itself refuses to get lower, while the contents simply fill
  // it.
  scrollAreaTos = Make<QScrollArea>(tosPage, "scrollAreaTos", 0, 0, 480, 500);
  scrollAreaTos->setMinimumSize(0, 500);
  scrollAreaTos->setWidgetResizable(true);
  scrollAreaTosWidgetContents = new QWidget();
  scrollAreaTosWidgetContents->setObjectName(QStringLiteral("scrollAreaTosWidgetContents"));
  // The area keeps its default frame on this page, and the contents start 2 pixels smaller than it
  // each way. Once setWidget has run, the area sizes them itself.
  scrollAreaTosWidgetContents->setGeometry(0, 0, 478, 498);
  buttonAcceptTos =
      Make<QPushButton>(scrollAreaTosWidgetContents, "buttonAcceptTos", 80, 460, 98, 27);
  buttonDeclineTos =
      Make<QPushButton>(scrollAreaTosWidgetContents, "buttonDeclineTos", 300, 460, 98, 27);
  textEditTos = Make<QTextEdit>(scrollAreaTosWidgetContents, "textEditTos", 10, 10, 451, 441);
  // Read-only still lets the user scroll, select and copy the text. The text itself is not among
  // the captions that retranslateUi sets.
  textEditTos->setReadOnly(true);
  scrollAreaTos->setWidget(scrollAreaTosWidgetContents);

  // 2
  loginPage = Page(stackedWidget_main, "loginPage");
  // The call also sets scrollAreaLogin. The short local name is the parent for the widgets that
  // scroll with this page.
  QWidget* login = Scrolling(loginPage, scrollAreaLogin, "scrollAreaLogin");
  scrollAreaLoginWidgetContents = login;
  labelLoginLogo = Picture(login, "labelLoginLogo", 90, 50, 300, 130, ":/res/icon.png");
  labelLoginHeader = Text(login, "labelLoginHeader", 90, 198, 300, 25, kCentre);
  lineEditLoginEmail = Make<CCustomLineEdit>(login, "lineEditLoginEmail", 90, 254, 300, 23);
  lineEditLoginPassword = Make<CCustomLineEdit>(login, "lineEditLoginPassword", 90, 292, 300, 23);
  lineEditLoginPassword->setEchoMode(QLineEdit::Password);
  // Sits 10 pixels to the right of the login button, which ends at 90 + 300 = 390. At 21 pixels
  // high from y 334, its middle is level with that of the button, which runs from 330 to 360.
  labelLoginThrobber = Make<CThrobber>(login, "labelLoginThrobber", 400, 334, 21, 21);
  buttonLogIn = Make<CBluePushButton>(login, "buttonLogIn", 90, 330, 300, 30);
  labelLoginForgotPassword = Text(login, "labelLoginForgotPassword", 100, 410, 111, 25, kCentre);
  labelLoginForgotPassword->setFont(SmallLinkFont());
  // Mouse moves now reach the label with no button pressed, which hovering over a link depends on.
  labelLoginForgotPassword->setMouseTracking(true);
  // The window opens the links, through its check for web addresses.
  labelLoginForgotPassword->setOpenExternalLinks(false);
  // Separates the two small links on its row, the one on its left ending at x 211 and the one on
  // its right starting at 230. The larger, bold font makes the single full stop visible as a
  // divider.
  labelLoginDot = Make<QLabel>(login, "labelLoginDot", 217, 410, 16, 17);
  QFont dot;
  dot.setPointSize(18);
  dot.setBold(true);
  dot.setItalic(true);
  labelLoginDot->setFont(dot);
  labelLoginFooter = Text(login, "labelLoginFooter", 20, 450, 441, 25, kCentre);
  labelLoginFooter->setFont(SmallLinkFont());
  labelLoginFooter->setMouseTracking(true);
  labelLoginFooter->setOpenExternalLinks(false);
  // Its parent is the page and not the scrolled contents. It is created after the scroll area, so
  // it is stacked above it, and it does not move when the contents scroll. Its coordinates line up
  // with the rest of the row while the area is scrolled to the top.
  labelEmailTokenDescription =
      Text(loginPage, "labelEmailTokenDescription", 230, 410, 151, 25, kLeftMiddle);
  labelEmailTokenDescription->setFont(SmallLinkFont());
  labelEmailTokenDescription->setMouseTracking(true);
  labelEmailTokenDescription->setOpenExternalLinks(false);

  // 3
  loginTokenPage = Page(stackedWidget_main, "loginTokenPage");
  QWidget* token = Scrolling(loginTokenPage, scrollAreaLoginToken, "scrollAreaLoginToken");
  scrollAreaLoginTokenWidgetContents = token;
  // Lies above the logo, which starts at y 50, as the button ends at 40.
  buttonLoginTokenBack = Make<CImageButton>(token, "buttonLoginTokenBack", 10, 10, 30, 30);
  labelLoginTokenLogo = Picture(token, "labelLoginTokenLogo", 90, 50, 300, 130, ":/res/icon.png");
  labelLoginTokenHeader = Text(token, "labelLoginTokenHeader", 80, 198, 300, 25, kCentre);
  labelLoginTokenDescription =
      Text(token, "labelLoginTokenDescription", 90, 236, 300, 48, kLeftMiddle, true);
  lineEditLoginToken = Make<CCustomLineEdit>(token, "lineEditLoginToken", 90, 332, 300, 23);
  labelLoginTokenInfo = Text(token, "labelLoginTokenInfo", 90, 393, 300, 48, kLeftMiddle, true);
  labelLoginTokenFooter =
      Make<CLinkHoverableLabel>(token, "labelLoginTokenFooter", 80, 450, 300, 25);
  labelLoginTokenFooter->setMouseTracking(true);
  labelLoginTokenFooter->setAlignment(kCentre);
  labelLoginTokenFooter->setOpenExternalLinks(false);
  // Level with the top of the token field and 10 pixels beyond its right edge at 390.
  labelLoginTokenThrobber = Make<CThrobber>(token, "labelLoginTokenThrobber", 400, 332, 21, 21);

  // 4, 5, 6: never selected, they keep the indices of the pages after them.
  emptyPage4 = Page(stackedWidget_main, "emptyPage4");
  emptyPage5 = Page(stackedWidget_main, "emptyPage5");
  emptyPage6 = Page(stackedWidget_main, "emptyPage6");

  // 7
  splashPage = Page(stackedWidget_main, "splashPage");
  // The rule has no selector, so it reaches the page's children as well. Without that, the scroll
  // area's contents would cover the blue with their own background.
  splashPage->setStyleSheet(QStringLiteral("background-color: rgb(17, 138, 251);"));
  QWidget* splash = Scrolling(splashPage, scrollAreaSplash, "scrollAreaSplash");
  scrollAreaSplashWidgetContents = splash;
  labelSplashLogo = Picture(splash, "labelSplashLogo", 90, 50, 300, 130, ":/res/icon_white.png");
  labelSplashHeader = Picture(splash, "labelSplashHeader", 90, 240, 300, 41, ":/res/CORVANE.png");
  labelSplashWait = Text(splash, "labelSplashWait", 90, 320, 300, 25, kCentre);
  // The white text needs the blue of the page behind it. This sheet adds the text colour and
  // leaves the inherited background in force.
  labelSplashWait->setStyleSheet(QString::fromLatin1(kWhiteText));
  labelSplashFooter = Text(splash, "labelSplashFooter", 9, 440, 461, 25, kCentre);
  labelSplashFooter->setStyleSheet(QString::fromLatin1(kWhiteText));

  // 8
  noServicePage = Page(stackedWidget_main, "noServicePage");
  QWidget* service = Scrolling(noServicePage, scrollAreaNoService, "scrollAreaNoService");
  scrollAreaNoServiceWidgetContents = service;
  labelNoServiceLogo =
      Picture(service, "labelNoServiceLogo", 90, 40, 300, 130, ":/res/error_yellow.png");
  labelNoServiceHeader = Text(service, "labelNoServiceHeader", 90, 230, 300, 25, kCentre);
  // Wraps in a box of fixed height, 81 pixels here and 121 for the longer message on the offline
  // page. Lines beyond the box are not visible, so a longer text needs a taller box.
  labelNoServiceAlert = Text(service, "labelNoServiceAlert", 90, 270, 300, 81, kTopLeft, true);
  labelNoServiceFooter =
      Make<CLinkHoverableLabel>(service, "labelNoServiceFooter", 90, 440, 300, 25);
  labelNoServiceFooter->setAlignment(kCentre);

  // 9
  offlinePage = Page(stackedWidget_main, "offlinePage");
  QWidget* offline = Scrolling(offlinePage, scrollAreaOffline, "scrollAreaOffline");
  scrollAreaOfflineWidgetContents = offline;
  labelOfflineLogo = Picture(offline, "labelOfflineLogo", 90, 40, 300, 130, ":/res/error_red.png");
  labelOfflineHeader = Text(offline, "labelOfflineHeader", 90, 230, 300, 25, kCentre);
  labelOfflineAlert = Text(offline, "labelOfflineAlert", 90, 270, 300, 121, kTopLeft, true);
  labelOfflineFooter = Make<CLinkHoverableLabel>(offline, "labelOfflineFooter", 90, 440, 300, 25);
  labelOfflineFooter->setAlignment(kCentre);
  // Centred on the page, as (480 - 404) / 2 = 38. The icon and the two texts inside are placed by
  // layouts, unlike the other page widgets, so moving or resizing this container carries them
  // along.
  offlineDisconnectWidget = Make<QWidget>(offline, "offlineDisconnectWidget", 38, 390, 404, 100);
  // Passing the widget to the constructor installs the layout on it, and the widget then owns the
  // layout.
  offlineDisconnectLayout = new QHBoxLayout(offlineDisconnectWidget);
  offlineDisconnectLayout->setObjectName(QStringLiteral("offlineDisconnectLayout"));
  offlineDisconnectLayout->setSpacing(0);
  offlineDisconnectLayout->setContentsMargins(0, 0, 0, 0);
  labelOfflineIcon = new QLabel(offlineDisconnectWidget);
  labelOfflineIcon->setObjectName(QStringLiteral("labelOfflineIcon"));
  // A fixed policy keeps the icon from taking spare width. At its minimum of 80 pixels, the text
  // column gets 404 - 80 = 324, or 294 between its side margins of 15.
  labelOfflineIcon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  labelOfflineIcon->setMinimumSize(80, 100);
  labelOfflineIcon->setPixmap(QPixmap(QStringLiteral(":/res/offline-icon.png")));
  labelOfflineIcon->setAlignment(kCentre);
  offlineDisconnectLayout->addWidget(labelOfflineIcon);
  // Has no parent yet. The addLayout call below places it to the right of the icon and gives it an
  // owner.
  verticalLayout = new QVBoxLayout();
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(15, 10, 15, 10);
  labelOfflineHasConnections = new QLabel(offlineDisconnectWidget);
  labelOfflineHasConnections->setObjectName(QStringLiteral("labelOfflineHasConnections"));
  labelOfflineHasConnections->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  labelOfflineHasConnections->setMinimumSize(0, 0);
  labelOfflineHasConnections->setTextFormat(Qt::AutoText);
  // Lets the sentence break within the narrow column; otherwise its full length would set the
  // width that the label asks for.
  labelOfflineHasConnections->setWordWrap(true);
  verticalLayout->addWidget(labelOfflineHasConnections);
  // Made with new and not with Make, as are the other widgets in this row, because the layout
  // decides the geometry.
  labelOfflineDisconnectAll = new CLinkHoverableLabel(offlineDisconnectWidget);
  labelOfflineDisconnectAll->setObjectName(QStringLiteral("labelOfflineDisconnectAll"));
  labelOfflineDisconnectAll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  labelOfflineDisconnectAll->setMinimumSize(0, 0);
  labelOfflineDisconnectAll->setAlignment(kLeftMiddle);
  verticalLayout->addWidget(labelOfflineDisconnectAll);
  offlineDisconnectLayout->addLayout(verticalLayout);

  // 10
  upgradeRequiredPage = Page(stackedWidget_main, "upgradeRequiredPage");
  QWidget* upgrade =
      Scrolling(upgradeRequiredPage, scrollAreaUpgradeRequired, "scrollAreaUpgradeRequired");
  scrollAreaUpgradeRequiredWidgetContents = upgrade;
  labelUpgradeRequiredLogo = Picture(upgrade, "labelUpgradeRequiredLogo", 90, 50, 300, 130,
                                     ":/res/corvane-upgrade-130.png");
  labelUpgradeRequiredHeader =
      Text(upgrade, "labelUpgradeRequiredHeader", 90, 230, 300, 25, kCentre);
  labelUpgradeRequiredText =
      Text(upgrade, "labelUpgradeRequiredText", 90, 270, 300, 71, kTopLeft, true);
  // Centred below the message: 121 pixels from x 180 puts its middle at about 240, half of the
  // page width.
  buttonDownload = Make<CBluePushButton>(upgrade, "buttonDownload", 180, 350, 121, 30);
  labelUpgradeRequiredFooter =
      Make<CLinkHoverableLabel>(upgrade, "labelUpgradeRequiredFooter", 90, 440, 300, 25);
  labelUpgradeRequiredFooter->setAlignment(kCentre);

  // 11
  devicesPage = Page(stackedWidget_main, "devicesPage");
  // Placed straight on the page, since a QListWidget scrolls its own rows. The width of 460 leaves
  // 10 pixels on both sides.
  listDevices = Make<QListWidget>(devicesPage, "listDevices", 10, 0, 460, 500);
  // Sets brushes for two roles. Roles that are not set here keep coming from the inherited
  // palette.
  QPalette palette;
  // The fourth number is alpha, so both colours are fully transparent. While the list is active or
  // disabled, its background lets through what lies behind it.
  const QColor white(255, 255, 255, 0);
  const QColor alternate(248, 247, 246, 0);
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled}) {
    palette.setBrush(group, QPalette::Base, QBrush(white, Qt::SolidPattern));
    palette.setBrush(group, QPalette::AlternateBase, QBrush(alternate, Qt::SolidPattern));
  }
  // In a window without focus the Inactive group applies, and there the base is an opaque
  // near-white, since this colour has no alpha argument. AlternateBase matters only with
  // alternating row colours, which are not turned on here.
  palette.setBrush(QPalette::Inactive, QPalette::Base,
                   QBrush(QColor(250, 250, 250), Qt::SolidPattern));
  palette.setBrush(QPalette::Inactive, QPalette::AlternateBase,
                   QBrush(alternate, Qt::SolidPattern));
  listDevices->setPalette(palette);
  listDevices->setFrameShape(QFrame::NoFrame);
  // Stops the view from scrolling by itself when the mouse is dragged near its edge.
  listDevices->setAutoScroll(false);

  // 12
  proxyPage = Page(stackedWidget_main, "proxyPage");
  // Both check boxes sit on the page, outside the containers with the fields. Disabling or hiding
  // a container therefore leaves its check box usable.
  checkBoxProxyEnabled = Make<QCheckBox>(proxyPage, "checkBoxProxyEnabled", 20, 10, 291, 25);
  checkBoxProxyEnabled->setStyleSheet(QString::fromLatin1(kCheckBoxStyle));
  checkBoxProxyAuthEnabled =
      Make<QCheckBox>(proxyPage, "checkBoxProxyAuthEnabled", 20, 140, 301, 25);
  checkBoxProxyAuthEnabled->setStyleSheet(QString::fromLatin1(kCheckBoxStyle));
  // Groups the server fields, so that one call on the container can enable, disable or hide them
  // together. setupUi does not tie its state to the check box.
  widgetProxySettings = Make<QWidget>(proxyPage, "widgetProxySettings", 10, 40, 460, 80);
  widgetProxySettings->setStyleSheet(QString::fromLatin1(kWhiteBackground));
  labelProxyAddress = Make<QLabel>(widgetProxySettings, "labelProxyAddress", 20, 15, 181, 25);
  lineEditProxyHost =
      Make<CCustomLineEdit>(widgetProxySettings, "lineEditProxyHost", 210, 15, 151, 23);
  lineEditProxyPort =
      Make<CCustomLineEdit>(widgetProxySettings, "lineEditProxyPort", 370, 15, 71, 23);
  labelProxyType = Make<QLabel>(widgetProxySettings, "labelProxyType", 20, 45, 181, 25);
  // The three radio buttons exclude one another because they share this parent. Moving one to
  // another parent would let two be selected at once.
  radioProxyHttp = Make<QRadioButton>(widgetProxySettings, "radioProxyHttp", 210, 45, 61, 25);
  radioProxyHttp->setStyleSheet(QString::fromLatin1(kRadioStyle));
  // Makes sure a proxy type is selected from the start. An exclusive group does not let the user
  // click back to no selection, so one stays chosen.
  radioProxyHttp->setChecked(true);
  radioProxySocks4 = Make<QRadioButton>(widgetProxySettings, "radioProxySocks4", 280, 45, 81, 25);
  radioProxySocks4->setStyleSheet(QString::fromLatin1(kRadioStyle));
  radioProxySocks5 = Make<QRadioButton>(widgetProxySettings, "radioProxySocks5", 370, 45, 81, 25);
  radioProxySocks5->setStyleSheet(QString::fromLatin1(kRadioStyle));
  widgetProxyAuth = Make<QWidget>(proxyPage, "widgetProxyAuth", 10, 170, 460, 80);
  widgetProxyAuth->setStyleSheet(QString::fromLatin1(kWhiteBackground));
  labelProxyUser = Make<QLabel>(widgetProxyAuth, "labelProxyUser", 20, 15, 221, 25);
  labelProxyPassword = Make<QLabel>(widgetProxyAuth, "labelProxyPassword", 20, 45, 221, 25);
  lineEditProxyUser = Make<CCustomLineEdit>(widgetProxyAuth, "lineEditProxyUser", 250, 15, 191, 23);
  lineEditProxyPassword =
      Make<CCustomLineEdit>(widgetProxyAuth, "lineEditProxyPassword", 250, 45, 191, 23);
  lineEditProxyPassword->setEchoMode(QLineEdit::Password);
  // Belongs to the page, so its position does not depend on either container.
  buttonProxyOk = Make<CGradientPushButtonDark>(proxyPage, "buttonProxyOk", 230, 450, 99, 23);
  buttonProxyCancel =
      Make<CGradientPushButtonDark>(proxyPage, "buttonProxyCancel", 340, 450, 99, 23);

  // 13
  emptyPage13 = Page(stackedWidget_main, "emptyPage13");

  // The window takes over the central widget and fits it between the menu bar and the status bar.
  window->setCentralWidget(centralWidget);

  menuBar = Make<QMenuBar>(window, "menuBar", 0, 0, 480, 25);
  // The form's 25 pixels, whatever the style would give it.
  menuBar->setMinimumHeight(25);
  // The order of creation has no effect on the screen; the addAction calls below decide it.
  menuFile = MakeMenu(menuBar, "menuFile");
  menuManage = MakeMenu(menuBar, "menuManage");
  // Parented to the Manage menu as a submenu, so it is deleted with it.
  menuConnect = MakeMenu(menuManage, "menuConnect");
  menuChangeCompression = MakeMenu(menuManage, "menuChangeCompression");
  menuOptions = MakeMenu(menuBar, "menuOptions");
  menuDefaultCompression = MakeMenu(menuOptions, "menuDefaultCompression");
  menuAccount = MakeMenu(menuBar, "menuAccount");
  menuView = MakeMenu(menuBar, "menuView");
  menuHelp = MakeMenu(menuBar, "menuHelp");
  window->setMenuBar(menuBar);
  statusBar = new QStatusBar(window);
  statusBar->setObjectName(QStringLiteral("statusBar"));
  window->setStatusBar(statusBar);

  // A menu joins the bar through its menuAction. The order of these calls is the order from left
  // to right.
  menuBar->addAction(menuFile->menuAction());
  menuBar->addAction(menuManage->menuAction());
  menuBar->addAction(menuOptions->menuAction());
  menuBar->addAction(menuAccount->menuAction());
  menuBar->addAction(menuView->menuAction());
  menuBar->addAction(menuHelp->menuAction());
  // Adding an action leaves its ownership with the window. The order of the calls gives the
  // entries from top to bottom.
  menuFile->addAction(actionFileSaveInternalLogs);
  menuFile->addSeparator();
  menuFile->addAction(actionFileExit);
  menuManage->addAction(actionManageLock);
  menuManage->addAction(actionManageUnlock);
  menuManage->addAction(actionManageChangeDeviceDescription);
  menuManage->addSeparator();
  menuManage->addAction(actionManageSendInvite);
  menuManage->addAction(actionManageAcceptInvite);
  menuManage->addAction(actionManageDeleteInvite);
  menuManage->addSeparator();
  // The submenu's own action stands in this menu as the entry that opens it.
  menuManage->addAction(menuConnect->menuAction());
  menuManage->addAction(actionManageDisconnect);
  menuManage->addAction(actionManageForgetConnection);
  menuManage->addSeparator();
  menuManage->addAction(menuChangeCompression->menuAction());
  // Hidden at the start, so the compression submenu is the last visible entry until this action is
  // shown.
  menuManage->addAction(actionManageChangeSerialPortName);
  menuConnect->addAction(actionManageConnectCompressionBestspeed);
  menuConnect->addAction(actionManageConnectCompressionBestsize);
  menuConnect->addAction(actionManageConnectCompressionNone);
  menuChangeCompression->addAction(actionManageSetCompressionBestspeed);
  menuChangeCompression->addAction(actionManageSetCompressionBestsize);
  menuChangeCompression->addAction(actionManageSetCompressionNone);
  menuOptions->addAction(menuDefaultCompression->menuAction());
  menuOptions->addAction(actionOptionsAutoReconnectDevices);
  menuOptions->addAction(actionOptionsKeepConnectionsActive);
  menuOptions->addSeparator();
  menuOptions->addAction(actionOptionsProxySettings);
  menuDefaultCompression->addAction(actionOptionsDefaultCompressionBestspeed);
  menuDefaultCompression->addAction(actionOptionsDefaultCompressionBestsize);
  menuDefaultCompression->addAction(actionOptionsDefaultCompressionNone);
  menuAccount->addAction(actionAccountSettings);
  menuAccount->addAction(actionAccountTokensList);
  menuAccount->addSeparator();
  menuAccount->addAction(actionAccountLogout);
  menuView->addAction(actionViewShowOfflineNodes);
  // While the three filters between this separator and the next are hidden, Qt's default
  // collapsing of neighbouring separators shows a single line.
  menuView->addSeparator();
  menuView->addAction(actionViewShowAllDevices);
  menuView->addAction(actionViewShowUSBDevices);
  menuView->addAction(actionViewShowSerialPorts);
  menuView->addSeparator();
  menuView->addAction(actionViewShowTrafficForConnectedDevice);
  menuHelp->addAction(actionHelpUserGuide);
  // Also hidden at the start; the menu then shows the user guide, a separator and the About entry.
  menuHelp->addAction(actionHelpCheckForUpdates);
  menuHelp->addSeparator();
  menuHelp->addAction(actionHelpAbout);

  // Has to come after the last object is created, as it writes through the stored pointers without
  // testing them.
  retranslateUi(window);
  // Connects slots of the window named on_objectName_signalName to the child with that object
  // name. It searches the window's descendants, so it has to follow the calls that attach the
  // pages and menus. Running last, it also comes after the ticks and the radio choice were set, so
  // slots connected here do not receive those first changes.
  QMetaObject::connectSlotsByName(window);
}

// Writes the captions in the language of the translators installed at the time, so it can be
// called again after a language change. A repeated call puts the standard captions back over those
// set elsewhere in the meantime, but leaves ticks and typed input alone.
void MainWindow::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(Tr("Welcome to Corvane"));
  actionAccountSettings->setText(Tr("Online personal account"));
  actionAccountLogout->setText(Tr("Logout"));
  actionOptionsKeepConnectionsActive->setText(Tr("Keep connections active"));
  actionOptionsAutoReconnectDevices->setText(Tr("Auto reconnect devices"));
  actionOptionsProxySettings->setText(Tr("Proxy settings"));
  actionFileSaveInternalLogs->setText(Tr("Save internal logs"));
  actionFileExit->setText(Tr("Exit"));
  actionManageLock->setText(Tr("Lock"));
  actionManageUnlock->setText(Tr("Unlock"));
  actionManageChangeDeviceDescription->setText(Tr("Change device description"));
  actionManageDisconnect->setText(Tr("Disconnect"));
  actionManageForgetConnection->setText(Tr("Forget connection"));
  actionManageChangeSerialPortName->setText(Tr("Change serial port name..."));
  actionViewShowOfflineNodes->setText(Tr("Show offline nodes"));
  actionViewShowAllDevices->setText(Tr("Show all devices"));
  actionViewShowUSBDevices->setText(Tr("Show USB devices"));
  actionViewShowSerialPorts->setText(Tr("Show serial ports"));
  actionViewShowTrafficForConnectedDevice->setText(Tr("Show traffic for connected device"));
  actionHelpUserGuide->setText(Tr("User guide"));
  actionHelpCheckForUpdates->setText(Tr("Check for updates"));
  actionHelpAbout->setText(Tr("About"));
  // The lookup uses context and source text, so the same words in the three compression sets share
  // one translation. They can't be translated differently by menu.
  actionManageConnectCompressionBestspeed->setText(Tr("Best speed compression"));
  actionManageConnectCompressionBestsize->setText(Tr("Best size compression"));
  actionManageConnectCompressionNone->setText(Tr("No compression"));
  actionManageSetCompressionBestspeed->setText(Tr("Best speed compression"));
  actionManageSetCompressionBestsize->setText(Tr("Best size compression"));
  actionManageSetCompressionNone->setText(Tr("No compression"));
  actionOptionsDefaultCompressionBestspeed->setText(Tr("Best speed compression"));
  actionOptionsDefaultCompressionBestsize->setText(Tr("Best size compression"));
  actionOptionsDefaultCompressionNone->setText(Tr("No compression"));
  actionManageSendInvite->setText(Tr("Send invite"));
  actionManageDeleteInvite->setText(Tr("Delete invite"));
  actionManageAcceptInvite->setText(Tr("Accept invite"));
  actionAccountTokensList->setText(Tr("Tokens list"));

  buttonAcceptTos->setText(Tr("Accept"));
  buttonDeclineTos->setText(Tr("Decline"));
  // Picture labels must stay without a caption: a QLabel shows either text or a pixmap, and a
  // non-empty text here would replace the image.
  labelLoginLogo->setText(QString());
  labelLoginHeader->setText(Tr("Welcome to Corvane"));
  labelLoginThrobber->setText(QString());
  buttonLogIn->setText(Tr("Log In"));
  // Plain text with no anchor, so the label has no link to activate until rich text is set.
  // Another call of retranslateUi brings the plain caption back.
  labelLoginForgotPassword->setText(Tr("Forgot password ?"));
  labelLoginDot->setText(Tr("."));
  labelLoginFooter->setText(Tr("Don't have an account? Create one here"));
  labelEmailTokenDescription->setText(Tr("Learn more about Tokens"));
  buttonLoginTokenBack->setText(Tr("Back"));
  labelLoginTokenLogo->setText(QString());
  labelLoginTokenHeader->setText(Tr("Access Corvane via Token"));
  // The compiler joins the adjacent literals before the lookup, so the key is the whole sentence.
  // Where the source line is split does not matter, but the space at the break does.
  labelLoginTokenDescription->setText(
      Tr("A token is a secure digital key that allows you to log in to a Corvane account "
         "without an email address and password."));
  // The line break is part of the key as well as of the displayed text, so a translation entry has
  // to contain it in its source.
  labelLoginTokenInfo->setText(
      Tr("Don't have a token? Can't log in with your token?\nPlease contact an owner of a "
         "registered Corvane account."));
  labelLoginTokenFooter->setText(Tr("Log in with email and password"));
  labelLoginTokenThrobber->setText(QString());
  labelSplashLogo->setText(QString());
  labelSplashHeader->setText(QString());
  labelSplashWait->setText(Tr("One moment please"));
  labelSplashFooter->setText(Tr("Quenmark"));
  labelNoServiceLogo->setText(QString());
  labelNoServiceHeader->setText(Tr("Service connection error"));
  labelNoServiceAlert->setText(
      Tr("Application can't connect to Corvane daemon. Ensure the daemon is running; if this "
         "problem still persists try to reinstall the software, or contact support team."));
  labelNoServiceFooter->setText(Tr("Contact support"));
  labelOfflineLogo->setText(QString());
  labelOfflineHeader->setText(Tr("No connection to Corvane server"));
  labelOfflineAlert->setText(
      Tr("There is no connection to central Corvane server. Probably you are offline, or "
         "Corvane server is temporarily down for maintenance. Please check your Internet "
         "connection and Firewall settings, or contact support team."));
  labelOfflineFooter->setText(Tr("Contact support"));
  labelOfflineIcon->setText(QString());
  labelOfflineHasConnections->setText(
      Tr("You still have some devices connected. If the connection with the Corvane server is "
         "restored within a few minutes, the application will make attempt to reactivate "
         "them."));
  labelOfflineDisconnectAll->setText(Tr("Disconnect all"));
  labelUpgradeRequiredLogo->setText(QString());
  labelUpgradeRequiredHeader->setText(Tr("Software is outdated"));
  labelUpgradeRequiredText->setText(
      Tr("Your version of Corvane is no longer supported. Please download and install the "
         "latest version for best compatibility and performance."));
  buttonDownload->setText(Tr("Download"));
  labelUpgradeRequiredFooter->setText(Tr("Contact support"));
  checkBoxProxyEnabled->setText(Tr("Proxy settings"));
  checkBoxProxyAuthEnabled->setText(Tr("Proxy server authorization"));
  labelProxyAddress->setText(Tr("Proxy Server IP Address"));
  labelProxyType->setText(Tr("Proxy server type"));
  radioProxyHttp->setText(Tr("HTTP"));
  radioProxySocks4->setText(Tr("SOCKS4"));
  radioProxySocks5->setText(Tr("SOCKS5"));
  labelProxyUser->setText(Tr("Your proxy server login name"));
  labelProxyPassword->setText(Tr("Your proxy server password"));
  buttonProxyOk->setText(Tr("OK"));
  buttonProxyCancel->setText(Tr("Cancel"));
  // A menu's title is the text of its menuAction, so this also labels the entries that were added
  // to the bar and to the parent menus while still blank.
  menuFile->setTitle(Tr("File"));
  menuManage->setTitle(Tr("Manage"));
  menuConnect->setTitle(Tr("Connect..."));
  menuChangeCompression->setTitle(Tr("Change compression"));
  menuOptions->setTitle(Tr("Options"));
  menuDefaultCompression->setTitle(Tr("Default compression"));
  menuAccount->setTitle(Tr("Account"));
  menuView->setTitle(Tr("View"));
  menuHelp->setTitle(Tr("Help"));
}

}  // namespace Ui
