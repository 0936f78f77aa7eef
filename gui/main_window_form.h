/*
 * Gives a main window one object that holds pointers to its actions, pages, widgets and menus.
 * Constructing it builds nothing: the pointers start null, and setupUi has to run before one is
 * used or retranslateUi is called. The pointers do not own what they point to, so destroying this
 * object deletes no widget, and they dangle once the window has deleted its children. The page
 * groups follow the order of the stack's indices, 0 to 13.
 */
#pragma once

// Pointers need no more than a declaration, so including this header does not pull in the widget
// headers. Code that calls methods through the pointers has to include those itself.
class QAction;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QStackedWidget;
class QStatusBar;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// These declarations stand outside namespace Ui on purpose of lookup: inside it, they would name
// new, unrelated types such as Ui::CThrobber.
class CBluePushButton;
class CCustomLineEdit;
class CGradientPushButtonDark;
class CImageButton;
class CLinkHoverableLabel;
class CThrobber;

namespace Ui {

// The main window's fixed widget tree, written as code. setupUi builds every
// object on the window (parents own them), sets the texts through
// retranslateUi and names each object as the rest of the window finds it.
// Positions are only a starting point: the window lays its pages out by hand
// on every resize.
class MainWindow {
 public:
  // Expects a window that exists and outlives the use of the pointers. A second call would build
  // another set of objects and overwrite the pointers to the first.
  void setupUi(QMainWindow* window);
  // Changes captions and the window title without creating objects, so the pointers stay valid
  // across a language change.
  void retranslateUi(QMainWindow* window);

  QAction* actionAccountSettings = nullptr;
  QAction* actionAccountLogout = nullptr;
  QAction* actionOptionsKeepConnectionsActive = nullptr;
  QAction* actionOptionsAutoReconnectDevices = nullptr;
  QAction* actionOptionsProxySettings = nullptr;
  QAction* actionFileSaveInternalLogs = nullptr;
  QAction* actionFileExit = nullptr;
  QAction* actionManageLock = nullptr;
  QAction* actionManageUnlock = nullptr;
  QAction* actionManageChangeDeviceDescription = nullptr;
  QAction* actionManageDisconnect = nullptr;
  QAction* actionManageForgetConnection = nullptr;
  // Starts hidden, as do the three device filters and the update check below. Their pointers are
  // valid all the same.
  QAction* actionManageChangeSerialPortName = nullptr;
  QAction* actionViewShowOfflineNodes = nullptr;
  QAction* actionViewShowAllDevices = nullptr;
  QAction* actionViewShowUSBDevices = nullptr;
  QAction* actionViewShowSerialPorts = nullptr;
  QAction* actionViewShowTrafficForConnectedDevice = nullptr;
  QAction* actionHelpUserGuide = nullptr;
  QAction* actionHelpCheckForUpdates = nullptr;
  QAction* actionHelpAbout = nullptr;
  // Commands without a tick, whereas the Set and Default actions after them are checkable.
  QAction* actionManageConnectCompressionBestspeed = nullptr;
  QAction* actionManageConnectCompressionBestsize = nullptr;
  QAction* actionManageConnectCompressionNone = nullptr;
  QAction* actionManageSetCompressionBestspeed = nullptr;
  QAction* actionManageSetCompressionBestsize = nullptr;
  QAction* actionManageSetCompressionNone = nullptr;
  QAction* actionOptionsDefaultCompressionBestspeed = nullptr;
  QAction* actionOptionsDefaultCompressionBestsize = nullptr;
  QAction* actionOptionsDefaultCompressionNone = nullptr;
  QAction* actionManageSendInvite = nullptr;
  QAction* actionManageDeleteInvite = nullptr;
  QAction* actionManageAcceptInvite = nullptr;
  QAction* actionAccountTokensList = nullptr;

  QWidget* centralWidget = nullptr;
  // Its index selects the visible page. Starting at blankPage, the stack shows an empty page until
  // another is chosen.
  QStackedWidget* stackedWidget_main = nullptr;

  QWidget* blankPage = nullptr;

  QWidget* tosPage = nullptr;
  QScrollArea* scrollAreaTos = nullptr;
  QWidget* scrollAreaTosWidgetContents = nullptr;
  QPushButton* buttonAcceptTos = nullptr;
  QPushButton* buttonDeclineTos = nullptr;
  QTextEdit* textEditTos = nullptr;

  QWidget* loginPage = nullptr;
  QScrollArea* scrollAreaLogin = nullptr;
  QWidget* scrollAreaLoginWidgetContents = nullptr;
  QLabel* labelLoginLogo = nullptr;
  QLabel* labelLoginHeader = nullptr;
  CCustomLineEdit* lineEditLoginEmail = nullptr;
  CCustomLineEdit* lineEditLoginPassword = nullptr;
  CThrobber* labelLoginThrobber = nullptr;
  CBluePushButton* buttonLogIn = nullptr;
  QLabel* labelLoginForgotPassword = nullptr;
  QLabel* labelLoginDot = nullptr;
  QLabel* labelLoginFooter = nullptr;
  // A child of loginPage itself, while the other login widgets are children of the scroll area's
  // contents. Code that moves the login widgets has to place this one in page coordinates.
  QLabel* labelEmailTokenDescription = nullptr;

  QWidget* loginTokenPage = nullptr;
  QScrollArea* scrollAreaLoginToken = nullptr;
  QWidget* scrollAreaLoginTokenWidgetContents = nullptr;
  CImageButton* buttonLoginTokenBack = nullptr;
  QLabel* labelLoginTokenLogo = nullptr;
  QLabel* labelLoginTokenHeader = nullptr;
  QLabel* labelLoginTokenDescription = nullptr;
  CCustomLineEdit* lineEditLoginToken = nullptr;
  QLabel* labelLoginTokenInfo = nullptr;
  CLinkHoverableLabel* labelLoginTokenFooter = nullptr;
  CThrobber* labelLoginTokenThrobber = nullptr;

  // Placeholders at indices 4 to 6; removing one would shift splashPage and the pages after it.
  QWidget* emptyPage4 = nullptr;
  QWidget* emptyPage5 = nullptr;
  QWidget* emptyPage6 = nullptr;

  QWidget* splashPage = nullptr;
  QScrollArea* scrollAreaSplash = nullptr;
  QWidget* scrollAreaSplashWidgetContents = nullptr;
  QLabel* labelSplashLogo = nullptr;
  QLabel* labelSplashHeader = nullptr;
  QLabel* labelSplashWait = nullptr;
  QLabel* labelSplashFooter = nullptr;

  QWidget* noServicePage = nullptr;
  QScrollArea* scrollAreaNoService = nullptr;
  QWidget* scrollAreaNoServiceWidgetContents = nullptr;
  QLabel* labelNoServiceLogo = nullptr;
  QLabel* labelNoServiceHeader = nullptr;
  QLabel* labelNoServiceAlert = nullptr;
  CLinkHoverableLabel* labelNoServiceFooter = nullptr;

  QWidget* offlinePage = nullptr;
  QScrollArea* scrollAreaOffline = nullptr;
  QWidget* scrollAreaOfflineWidgetContents = nullptr;
  QLabel* labelOfflineLogo = nullptr;
  QLabel* labelOfflineHeader = nullptr;
  QLabel* labelOfflineAlert = nullptr;
  CLinkHoverableLabel* labelOfflineFooter = nullptr;
  // Holds the icon, the notice and the disconnect link, so hiding it hides the three together. Its
  // two layouts place them, and positions set by hand on them would be overridden at the next
  // layout pass.
  QWidget* offlineDisconnectWidget = nullptr;
  QHBoxLayout* offlineDisconnectLayout = nullptr;
  QLabel* labelOfflineIcon = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* labelOfflineHasConnections = nullptr;
  CLinkHoverableLabel* labelOfflineDisconnectAll = nullptr;

  QWidget* upgradeRequiredPage = nullptr;
  QScrollArea* scrollAreaUpgradeRequired = nullptr;
  QWidget* scrollAreaUpgradeRequiredWidgetContents = nullptr;
  QLabel* labelUpgradeRequiredLogo = nullptr;
  QLabel* labelUpgradeRequiredHeader = nullptr;
  QLabel* labelUpgradeRequiredText = nullptr;
  CBluePushButton* buttonDownload = nullptr;
  CLinkHoverableLabel* labelUpgradeRequiredFooter = nullptr;

  QWidget* devicesPage = nullptr;
  QListWidget* listDevices = nullptr;

  QWidget* proxyPage = nullptr;
  QCheckBox* checkBoxProxyEnabled = nullptr;
  QCheckBox* checkBoxProxyAuthEnabled = nullptr;
  QWidget* widgetProxySettings = nullptr;
  QLabel* labelProxyAddress = nullptr;
  CCustomLineEdit* lineEditProxyHost = nullptr;
  CCustomLineEdit* lineEditProxyPort = nullptr;
  QLabel* labelProxyType = nullptr;
  // One of three mutually exclusive choices, and the one selected after setupUi.
  QRadioButton* radioProxyHttp = nullptr;
  QRadioButton* radioProxySocks4 = nullptr;
  QRadioButton* radioProxySocks5 = nullptr;
  // Container of the user name and password fields, separate from widgetProxySettings so that the
  // two groups can be enabled independently.
  QWidget* widgetProxyAuth = nullptr;
  QLabel* labelProxyUser = nullptr;
  QLabel* labelProxyPassword = nullptr;
  CCustomLineEdit* lineEditProxyUser = nullptr;
  CCustomLineEdit* lineEditProxyPassword = nullptr;
  CGradientPushButtonDark* buttonProxyOk = nullptr;
  CGradientPushButtonDark* buttonProxyCancel = nullptr;

  QWidget* emptyPage13 = nullptr;

  QMenuBar* menuBar = nullptr;
  QMenu* menuFile = nullptr;
  QMenu* menuManage = nullptr;
  // A submenu of Manage, like menuChangeCompression; menuDefaultCompression belongs to Options.
  // The other menus sit directly on the bar.
  QMenu* menuConnect = nullptr;
  QMenu* menuChangeCompression = nullptr;
  QMenu* menuOptions = nullptr;
  QMenu* menuDefaultCompression = nullptr;
  QMenu* menuAccount = nullptr;
  QMenu* menuView = nullptr;
  QMenu* menuHelp = nullptr;
  QStatusBar* statusBar = nullptr;
};

}  // namespace Ui
