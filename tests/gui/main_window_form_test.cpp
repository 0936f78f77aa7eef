// The main window's form: every named object of its class, the menus in
// order and the hidden actions.
#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gradient_push_button.h"
#include "gui/hoverable_label.h"
#include "gui/image_button.h"
#include "gui/throbber.h"
#include "tests/gui/window_fixture.h"

namespace corvane::testing {
namespace {

using FormTest = WindowTest;

// An object name from the form and the exact class expected under it.
struct Named {
  const char* name;
  const char* class_name;
};

TEST_F(FormTest, EveryNamedObjectIsThereWithItsClass) {
  Open(false);
  // Layouts stand in the list beside the widgets, because a QLayout is a QObject too and can be
  // found by name in the same way.
  const Named objects[] = {
      {"menuBar", "QMenuBar"},
      {"statusBar", "QStatusBar"},
      {"centralWidget", "QWidget"},
      {"stackedWidget_main", "QStackedWidget"},
      {"blankPage", "QWidget"},
      {"tosPage", "QWidget"},
      {"scrollAreaTos", "QScrollArea"},
      {"scrollAreaTosWidgetContents", "QWidget"},
      {"buttonAcceptTos", "QPushButton"},
      {"buttonDeclineTos", "QPushButton"},
      {"textEditTos", "QTextEdit"},
      {"loginPage", "QWidget"},
      {"scrollAreaLogin", "QScrollArea"},
      {"scrollAreaLoginWidgetContents", "QWidget"},
      {"labelLoginLogo", "QLabel"},
      {"labelLoginHeader", "QLabel"},
      {"lineEditLoginEmail", "CCustomLineEdit"},
      {"lineEditLoginPassword", "CCustomLineEdit"},
      {"labelLoginThrobber", "CThrobber"},
      {"buttonLogIn", "CBluePushButton"},
      {"labelLoginForgotPassword", "QLabel"},
      {"labelLoginDot", "QLabel"},
      {"labelLoginFooter", "QLabel"},
      {"labelEmailTokenDescription", "QLabel"},
      {"loginTokenPage", "QWidget"},
      {"scrollAreaLoginToken", "QScrollArea"},
      {"scrollAreaLoginTokenWidgetContents", "QWidget"},
      {"buttonLoginTokenBack", "CImageButton"},
      {"labelLoginTokenLogo", "QLabel"},
      {"labelLoginTokenHeader", "QLabel"},
      {"labelLoginTokenDescription", "QLabel"},
      {"lineEditLoginToken", "CCustomLineEdit"},
      {"labelLoginTokenInfo", "QLabel"},
      {"labelLoginTokenFooter", "CLinkHoverableLabel"},
      {"labelLoginTokenThrobber", "CThrobber"},
      {"splashPage", "QWidget"},
      {"scrollAreaSplash", "QScrollArea"},
      {"scrollAreaSplashWidgetContents", "QWidget"},
      {"labelSplashLogo", "QLabel"},
      {"labelSplashHeader", "QLabel"},
      {"labelSplashWait", "QLabel"},
      {"labelSplashFooter", "QLabel"},
      {"noServicePage", "QWidget"},
      {"scrollAreaNoService", "QScrollArea"},
      {"scrollAreaNoServiceWidgetContents", "QWidget"},
      {"labelNoServiceLogo", "QLabel"},
      {"labelNoServiceHeader", "QLabel"},
      {"labelNoServiceAlert", "QLabel"},
      {"labelNoServiceFooter", "CLinkHoverableLabel"},
      {"offlinePage", "QWidget"},
      {"scrollAreaOffline", "QScrollArea"},
      {"scrollAreaOfflineWidgetContents", "QWidget"},
      {"labelOfflineLogo", "QLabel"},
      {"labelOfflineHeader", "QLabel"},
      {"labelOfflineAlert", "QLabel"},
      {"labelOfflineFooter", "CLinkHoverableLabel"},
      {"offlineDisconnectWidget", "QWidget"},
      {"offlineDisconnectLayout", "QHBoxLayout"},
      {"labelOfflineIcon", "QLabel"},
      {"verticalLayout", "QVBoxLayout"},
      {"labelOfflineHasConnections", "QLabel"},
      {"labelOfflineDisconnectAll", "CLinkHoverableLabel"},
      {"upgradeRequiredPage", "QWidget"},
      {"scrollAreaUpgradeRequired", "QScrollArea"},
      {"scrollAreaUpgradeRequiredWidgetContents", "QWidget"},
      {"labelUpgradeRequiredLogo", "QLabel"},
      {"labelUpgradeRequiredHeader", "QLabel"},
      {"labelUpgradeRequiredText", "QLabel"},
      {"buttonDownload", "CBluePushButton"},
      {"labelUpgradeRequiredFooter", "CLinkHoverableLabel"},
      {"devicesPage", "QWidget"},
      {"listDevices", "QListWidget"},
      {"proxyPage", "QWidget"},
      {"checkBoxProxyEnabled", "QCheckBox"},
      {"checkBoxProxyAuthEnabled", "QCheckBox"},
      {"widgetProxySettings", "QWidget"},
      {"labelProxyAddress", "QLabel"},
      {"lineEditProxyHost", "CCustomLineEdit"},
      {"lineEditProxyPort", "CCustomLineEdit"},
      {"labelProxyType", "QLabel"},
      {"radioProxyHttp", "QRadioButton"},
      {"radioProxySocks4", "QRadioButton"},
      {"radioProxySocks5", "QRadioButton"},
      {"widgetProxyAuth", "QWidget"},
      {"labelProxyUser", "QLabel"},
      {"labelProxyPassword", "QLabel"},
      {"lineEditProxyUser", "CCustomLineEdit"},
      {"lineEditProxyPassword", "CCustomLineEdit"},
      {"buttonProxyOk", "CGradientPushButtonDark"},
      {"buttonProxyCancel", "CGradientPushButtonDark"},
  };
  for (const Named& each : objects) {
    // Searches as plain QObject, so an object of the wrong class is still found and fails at the
    // class comparison, where the message names it, instead of looking as if it were missing.
    const QObject* found = window_->findChild<QObject*>(QString::fromLatin1(each.name));
    // Ends the test at the first missing object, since the next line uses the pointer.
    ASSERT_NE(found, nullptr) << each.name;
    // className() gives the object's own class and not a base. A plain QLineEdit in place of a
    // CCustomLineEdit fails here, although a cast to QLineEdit would accept both.
    EXPECT_STREQ(found->metaObject()->className(), each.class_name) << each.name;
  }

  // The order of the stack matters because the program refers to pages by number: the end-to-end
  // test waits for 2, the login page, and for 11, the devices page, and sees 7, the splash page,
  // in between.
  const auto* stack = Find<QStackedWidget>("stackedWidget_main");
  // Has to hold before the loop below, which reads indexes 0 to 13 and uses the widget at each
  // without a null check.
  ASSERT_EQ(stack->count(), 14);
  // The position in this array is the page number. A null entry stands for a page without content,
  // here 4, 5, 6 and 13; such a page keeps its place so that the pages after it keep their
  // numbers.
  const char* pages[] = {"blankPage",
                         "tosPage",
                         "loginPage",
                         "loginTokenPage",
                         nullptr,
                         nullptr,
                         nullptr,
                         "splashPage",
                         "noServicePage",
                         "offlinePage",
                         "upgradeRequiredPage",
                         "devicesPage",
                         "proxyPage",
                         nullptr};
  for (int index = 0; index < 14; ++index) {
    // A named page is checked by its object name. An empty one must have no child objects, and a
    // layout would count as one.
    if (pages[index] != nullptr)
      EXPECT_EQ(stack->widget(index)->objectName(), QString::fromLatin1(pages[index])) << index;
    else
      EXPECT_EQ(stack->widget(index)->children().size(), 0) << "empty page " << index;
  }
  // The label hangs directly on the login page and not on the contents of that page's scroll area,
  // so code that moves or lays out the contents does not reach it through them.
  EXPECT_EQ(Find<QLabel>("labelEmailTokenDescription")->parent(), Widget("loginPage"));
  EXPECT_TRUE(Find<QTextEdit>("textEditTos")->isReadOnly());
  // Asking for QLineEdit finds the CCustomLineEdit listed above, because findChild also matches
  // derived classes. Both password fields must hide their text.
  EXPECT_EQ(Find<QLineEdit>("lineEditLoginPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLineEdit>("lineEditProxyPassword")->echoMode(), QLineEdit::Password);
  // HTTP is the proxy type chosen in the form before any settings are applied by this test.
  EXPECT_TRUE(Find<QRadioButton>("radioProxyHttp")->isChecked());
  EXPECT_FALSE(Find<QStatusBar>("statusBar")->isVisible());
}

// Each menu's entries by object name; "-" is a separator, a submenu shows
// as its menu's name.
std::vector<std::string> Entries(const QMenu& menu) {
  std::vector<std::string> entries;
  // actions() keeps the order of the menu and includes hidden actions, so
  // actionManageChangeSerialPortName is expected in menuManage although it is checked to be
  // invisible further down.
  for (const QAction* action : menu.actions()) {
    // Separators and submenus are actions as well, so both are told apart before the plain name is
    // taken. For menuFile the result is actionFileSaveInternalLogs, "-", actionFileExit. Submenus
    // are not entered; the test gives them rows of their own.
    if (action->isSeparator())
      entries.push_back("-");
    else if (action->menu() != nullptr)
      entries.push_back(action->menu()->objectName().toStdString());
    else
      entries.push_back(action->objectName().toStdString());
  }
  return entries;
}

TEST_F(FormTest, MenusHoldTheirEntriesInOrderAndTheHiddenActionsStayHidden) {
  Open(false);
  const auto* bar = Find<QMenuBar>("menuBar");
  // QMainWindow::menuBar() creates an empty bar when none is set, so a non-null result would prove
  // little. Comparing it with the object found by name shows that the form's bar is the one in
  // use.
  ASSERT_EQ(window_->menuBar(), bar);
  std::vector<std::string> titles;
  // These are the raw texts, in which a mnemonic would show up as an ampersand, so the comparison
  // also requires titles without one.
  for (const QAction* action : bar->actions()) titles.push_back(action->text().toStdString());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"File", "Manage", "Options", "Account", "View", "Help"}));

  // One row per menu, submenus included, with the complete list of entries. An action added,
  // removed or moved in the form needs the same change here, separators too.
  const struct {
    const char* menu;
    std::vector<std::string> entries;
  } menus[] = {
      {"menuFile", {"actionFileSaveInternalLogs", "-", "actionFileExit"}},
      {"menuManage",
       {"actionManageLock", "actionManageUnlock", "actionManageChangeDeviceDescription", "-",
        "actionManageSendInvite", "actionManageAcceptInvite", "actionManageDeleteInvite", "-",
        "menuConnect", "actionManageDisconnect", "actionManageForgetConnection", "-",
        "menuChangeCompression", "actionManageChangeSerialPortName"}},
      {"menuConnect",
       {"actionManageConnectCompressionBestspeed", "actionManageConnectCompressionBestsize",
        "actionManageConnectCompressionNone"}},
      {"menuChangeCompression",
       {"actionManageSetCompressionBestspeed", "actionManageSetCompressionBestsize",
        "actionManageSetCompressionNone"}},
      {"menuOptions",
       {"menuDefaultCompression", "actionOptionsAutoReconnectDevices",
        "actionOptionsKeepConnectionsActive", "-", "actionOptionsProxySettings"}},
      {"menuDefaultCompression",
       {"actionOptionsDefaultCompressionBestspeed", "actionOptionsDefaultCompressionBestsize",
        "actionOptionsDefaultCompressionNone"}},
      {"menuAccount",
       {"actionAccountSettings", "actionAccountTokensList", "-", "actionAccountLogout"}},
      {"menuView",
       {"actionViewShowOfflineNodes", "-", "actionViewShowAllDevices", "actionViewShowUSBDevices",
        "actionViewShowSerialPorts", "-", "actionViewShowTrafficForConnectedDevice"}},
      {"menuHelp", {"actionHelpUserGuide", "actionHelpCheckForUpdates", "-", "actionHelpAbout"}},
  };
  for (const auto& each : menus) {
    const auto* menu = Find<QMenu>(each.menu);
    // Stops before the menu is dereferenced and names the one that is missing.
    ASSERT_NE(menu, nullptr) << each.menu;
    EXPECT_EQ(Entries(*menu), each.entries) << each.menu;
  }
  // Being listed as an entry does not make a submenu a child of the menu that shows it. The parent
  // is checked apart from that, because it decides which object deletes the submenu.
  EXPECT_EQ(Find<QMenu>("menuConnect")->parent(), Find<QMenu>("menuManage"));
  EXPECT_EQ(Find<QMenu>("menuDefaultCompression")->parent(), Find<QMenu>("menuOptions"));

  // These actions exist in the form and keep their places in the menus, so code can look them up
  // by name, but the user does not see them.
  for (const char* hidden :
       {"actionManageChangeSerialPortName", "actionHelpCheckForUpdates", "actionViewShowAllDevices",
        "actionViewShowUSBDevices", "actionViewShowSerialPorts"})
    EXPECT_FALSE(Find<QAction>(hidden)->isVisible()) << hidden;
  // The visibility of an action is a property of its own and does not depend on its menu being
  // open, so it can be read here without showing the menu.
  EXPECT_TRUE(Find<QAction>("actionFileExit")->isVisible());
  EXPECT_EQ(Find<QAction>("actionFileExit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Exclusive groups: checking one compression unchecks the others.
  Find<QAction>("actionOptionsDefaultCompressionNone")->trigger();
  // Triggering a checkable action works like a click on it, so the group reacts as it would for a
  // user: after None is chosen, Bestspeed has to be off and None on.
  EXPECT_FALSE(Find<QAction>("actionOptionsDefaultCompressionBestspeed")->isChecked());
  EXPECT_TRUE(Find<QAction>("actionOptionsDefaultCompressionNone")->isChecked());
}

}  // namespace
}  // namespace corvane::testing
