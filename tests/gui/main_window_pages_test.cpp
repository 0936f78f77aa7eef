// Page selection with its one-step memory, page modes, the notification bar
// and the hand-made layout of the main window.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include "gui/banners_panel.h"
#include "gui/custom_line_edit.h"
#include "gui/notification_widget.h"
#include "gui/ui_text.h"
#include "tests/gui/window_fixture.h"

namespace corvane::testing {
namespace {

using PageTest = WindowTest;

// Keeps just the text after the last '|', such as "select page: login (previous login)". The
// search for "do_select_page|" ensures that a '|' exists, so the cut is always valid.
std::vector<std::string> SelectionLines() {
  std::vector<std::string> lines;
  for (const std::string& line : GuiLog().Lines())
    if (line.find("do_select_page|") != std::string::npos)
      lines.push_back(line.substr(line.rfind('|') + 1));
  return lines;
}

// The index -1 means back to the previous page; other indexes outside the range change nothing and
// log nothing. Normally the page being left becomes the previous one. With {7, 2} the previous
// page is 7, and selecting 7 again leaves it at 7 instead of storing 2, so a further -1 stays on
// 7. Selecting the current page again makes it its own previous page.
TEST_F(PageTest, SelectionKeepsOnePreviousPage) {
  const struct {
    const char* name;
    std::vector<int> before;  // selections made first
    int select;
    int current;
    int previous;
    std::vector<std::string> lines;  // of the last selection only
  } cases[] = {
      {"back right after start is the blank page",
       {},
       -1,
       0,
       0,
       {"select page: blank (previous blank)"}},
      {"14 is out of range", {2}, 14, 2, 1, {}},
      {"-2 is out of range too", {2}, -2, 2, 1, {}},
      {"the previous page again keeps it",
       {7, 2},
       7,
       7,
       7,
       {"select page: splash (previous splash)"}},
      {"back after that stays", {7, 2, 7}, -1, 7, 7, {"select page: splash (previous splash)"}},
      {"the same page twice", {2}, 2, 2, 2, {"select page: login (previous login)"}},
      {"log names", {8, 7}, 11, 11, 7, {"select page: devices (previous splash)"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    Open(false);  // the terms page: current 1, previous 0
    for (const int page : each.before) Show(page);
    // Cleared after the preparing selections, so that only the tested one can leave a line.
    GuiLog().Clear();
    Show(each.select);
    EXPECT_EQ(window_->CurrentPage(), each.current);
    EXPECT_EQ(window_->previous_page(), each.previous);
    // The page number is also the index in the stacked widget, so the order of the pages in the
    // form must not change.
    EXPECT_EQ(Find<QStackedWidget>("stackedWidget_main")->currentIndex(), each.current);
    EXPECT_EQ(SelectionLines(), each.lines);
    // The next case needs a new window, because current 1 and previous 0 hold only right after
    // opening.
    window_.reset();
  }
}

// Modes are applied here without selecting their pages, so they must work on hidden pages as well.
TEST_F(PageTest, ModesBusyMarksAndSplashTexts) {
  Open();
  auto* email = Find<CCustomLineEdit>("lineEditLoginEmail");
  auto* password = Find<CCustomLineEdit>("lineEditLoginPassword");
  auto* button = Find<QPushButton>("buttonLogIn");
  auto* throbber = Widget("labelLoginThrobber");
  auto* token = Find<CCustomLineEdit>("lineEditLoginToken");
  auto* token_throbber = Widget("labelLoginTokenThrobber");
  auto* wait = Find<QLabel>("labelSplashWait");
  // isHidden() reads the widget's own flag. isVisible() would be false for everything on a page
  // that is not the current one and would prove nothing.
  EXPECT_TRUE(throbber->isHidden()) << "mode 0 at construction";
  EXPECT_TRUE(wait->isHidden());

  // Mode 1 is the busy state: button and fields are locked and the throbber shows. Mode 0 has to
  // undo all four.
  Mode(2, 1);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(email->isEnabled());
  EXPECT_FALSE(password->isEnabled());
  EXPECT_FALSE(throbber->isHidden());
  Mode(2, 0);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(email->isEnabled());
  EXPECT_TRUE(password->isEnabled());
  EXPECT_TRUE(throbber->isHidden());

  // Filled first, so that the emptying by mode 2 can be seen. Mode 2 marks the e-mail field, mode
  // 3 the password, and a single mode 0 clears both marks.
  password->setText(QStringLiteral("secret"));
  Mode(2, 2);
  EXPECT_TRUE(email->HasError());
  EXPECT_TRUE(password->text().isEmpty());
  Mode(2, 3);
  EXPECT_TRUE(password->HasError());
  Mode(2, 0);
  EXPECT_FALSE(email->HasError());
  EXPECT_FALSE(password->HasError());

  // The token page has its own mark, mode 4, but shares modes 0 and 1 with the login page.
  Mode(3, 4);
  EXPECT_TRUE(token->HasError());
  Mode(3, 1);
  EXPECT_FALSE(token->isEnabled());
  EXPECT_FALSE(token_throbber->isHidden());
  Mode(3, 0);
  EXPECT_FALSE(token->HasError());
  EXPECT_TRUE(token->isEnabled());
  EXPECT_TRUE(token_throbber->isHidden());

  // Modes 7 and 9 show the same label with different texts; mode 0 hides it again.
  Mode(7, 7);
  EXPECT_FALSE(wait->isHidden());
  EXPECT_EQ(wait->text(), UiText(IDS_LABEL_WAIT));
  Mode(7, 9);
  EXPECT_EQ(wait->text(), QStringLiteral("Connecting to Corvane server..."));
  Mode(7, 0);
  EXPECT_TRUE(wait->isHidden());

  // Pairs outside the table change nothing.
  Mode(7, 3);
  // Mode 3 exists for page 2 and mode 9 for page 7, so each number is known but paired with the
  // wrong page. The label was hidden and the button enabled before, and both must stay so.
  Mode(2, 9);
  EXPECT_TRUE(wait->isHidden());
  EXPECT_TRUE(button->isEnabled());
}

TEST_F(PageTest, TimersAndTheBannerPanelLiveExactlyWhileTheirPagesShow) {
  Open();
  Show(7);
  ASSERT_NE(window_->splash_timer(), nullptr);
  EXPECT_EQ(window_->splash_timer()->interval(), 1000);
  EXPECT_TRUE(window_->splash_timer()->isActive());
  EXPECT_EQ(window_->offline_timer(), nullptr);
  Show(8);
  // Leaving page 7 removes the timer rather than stopping it, so the accessor gives null and the
  // next visit creates another.
  EXPECT_EQ(window_->splash_timer(), nullptr);
  Show(7);
  ASSERT_NE(window_->splash_timer(), nullptr);

  // Puts the offline page into its other state before it is selected, so that the checks below
  // prove the reset on entry.
  Widget("offlineDisconnectWidget")->show();
  Widget("labelOfflineFooter")->hide();
  Show(9);
  EXPECT_EQ(window_->splash_timer(), nullptr);
  ASSERT_NE(window_->offline_timer(), nullptr);
  EXPECT_EQ(window_->offline_timer()->interval(), 1000);
  EXPECT_TRUE(Widget("offlineDisconnectWidget")->isHidden()) << "a fresh offline page";
  EXPECT_FALSE(Widget("labelOfflineFooter")->isHidden());

  EXPECT_EQ(window_->banners_panel(), nullptr);
  Show(11);
  EXPECT_EQ(window_->offline_timer(), nullptr);
  ASSERT_NE(window_->banners_panel(), nullptr);
  EXPECT_EQ(window_->banners_panel()->parent(), window_.get());
  Show(2);
  EXPECT_EQ(window_->banners_panel(), nullptr);

  // Filled while page 2 is current; leaving the page has to empty both fields, so no password
  // stays behind in the form.
  Find<QLineEdit>("lineEditLoginEmail")->setText(QStringLiteral("me@x.org"));
  Find<QLineEdit>("lineEditLoginPassword")->setText(QStringLiteral("secret"));
  Show(8);
  EXPECT_TRUE(Find<QLineEdit>("lineEditLoginEmail")->text().isEmpty());
  EXPECT_TRUE(Find<QLineEdit>("lineEditLoginPassword")->text().isEmpty());
}

TEST_F(PageTest, NotificationBarLinksAndEmptyTexts) {
  Open();
  Show(2);
  // The signal is emitted on the GUI thread, so the bar exists as soon as emit returns.
  emit window_->show_page_notification(1, "Wrong password.");
  CNotificationWidget* bar = window_->page_notification();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->parent(), window_.get());
  EXPECT_EQ(bar->Info()->text, "Wrong password.");
  EXPECT_EQ(bar->Info()->severity, 1);

  emit window_->show_page_notification(0, "");
  EXPECT_EQ(window_->page_notification(), nullptr) << "an empty text only closes";

  // Two messages in a row do not stack: the second takes the place of the first.
  emit window_->show_page_notification(0, "first");
  emit window_->show_page_notification(0, "second");
  ASSERT_NE(window_->page_notification(), nullptr);
  EXPECT_EQ(window_->page_notification()->Info()->text, "second");
  Show(8);
  EXPECT_EQ(window_->page_notification(), nullptr) << "every page change closes it";

  emit window_->show_page_notification(1, "x");
  // An unknown link does nothing and keeps the bar, which the next emit uses again. Only
  // "proxy_settings" leads to a page.
  emit window_->page_notification()->activated(QStringLiteral("elsewhere"));
  EXPECT_EQ(window_->CurrentPage(), 8);
  emit window_->page_notification()->activated(QStringLiteral("proxy_settings"));
  EXPECT_EQ(window_->CurrentPage(), 12);

  // The banner signal, which nothing emits, shows a bar as well.
  emit window_->show_banner("b1", 0, "a banner", "https://www.corvane.example/x");
  // The page change to 12 closed the earlier bar, so this one comes from the banner signal, and
  // its key confirms that.
  ASSERT_NE(window_->page_notification(), nullptr);
  EXPECT_EQ(window_->page_notification()->Info()->key, "b1");

  // On the device page the bar goes into the banner panel.
  Show(11);
  emit window_->show_page_notification(1, "on the list");
  EXPECT_EQ(window_->page_notification(), nullptr);
  ASSERT_NE(window_->banners_panel()->Notification(), nullptr);
  EXPECT_EQ(window_->banners_panel()->Notification()->Info()->text, "on the list");
}

TEST_F(PageTest, DialogNotificationsTypeSevenIsAPlainMessageBoxAnyOtherTheErrorDialog) {
  Open();
  const struct {
    int type;
    const char* class_name;
  } cases[] = {{7, "QMessageBox"}, {3, "CErrorDialog"}, {9, "CErrorDialog"}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.type);
    std::string shown;
    QString title;
    // The dialog blocks inside the emit below, so the inspection is queued first and runs in the
    // dialog's own event loop.
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      // Without a modal window `shown` stays empty, and the class name check reports it.
      if (modal == nullptr) return;
      shown = modal->metaObject()->className();
      title = modal->windowTitle();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        EXPECT_EQ(box->text(), QStringLiteral("the text"));
        EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
      }
      // Ends the dialog's loop; without it the emit would never return.
      modal->close();
    });
    emit window_->show_dialog_notification(each.type, "Send invite", "a header", "the text");
    EXPECT_EQ(shown, each.class_name);
    EXPECT_EQ(title, QStringLiteral("Send invite"));
  }
}

// The geometry every test of the layout expects; it holds at any scale
// factor because the layout works in logical pixels.
class LayoutTest : public WindowTest {
 protected:
  // The numbers in these tests rest on this size: 540 high less 25 for the menu bar leaves 515 for
  // the pages. The checks are fatal so that a different start size shows up here and not as many
  // wrong rectangles.
  void SetUp() override {
    WindowTest::SetUp();
    Open();
    ASSERT_EQ(window_->size(), QSize(480, 540));
    ASSERT_EQ(Find<QMenuBar>("menuBar")->height(), 25);
  }
  // Relative to the parent widget, not to the window, so positions on a page do not include the
  // menu bar.
  QRect Geometry(const char* name) const { return Widget(name)->geometry(); }
};

TEST_F(LayoutTest, ScrollAreasFillTheWindowBelowTheMenuBar) {
  // Every area is checked on every page, so those on hidden pages must keep the full size as well.
  for (const int page : {1, 2, 3, 7, 8, 9, 10, 11}) {
    Show(page);
    EXPECT_EQ(Geometry("stackedWidget_main"), QRect(0, 0, 480, 515)) << page;
    for (const char* area :
         {"scrollAreaTos", "scrollAreaLogin", "scrollAreaLoginToken", "scrollAreaSplash",
          "scrollAreaNoService", "scrollAreaOffline", "scrollAreaUpgradeRequired", "listDevices"})
      EXPECT_EQ(Geometry(area), QRect(0, 0, 480, 515)) << page << " " << area;
  }
  Show(2);
  // Centred at 50 below the top, header 20 below the logo, e-mail 35 below.
  EXPECT_EQ(Geometry("labelLoginLogo"), QRect(90, 50, 300, 130));
  // The logo ends at 50 + 130 = 180, and 20 more give 200. Its left edge is (480 - 300) / 2 = 90,
  // which the header and the fields share.
  EXPECT_EQ(Geometry("labelLoginHeader").topLeft(), QPoint(90, 200));
  EXPECT_EQ(Geometry("lineEditLoginEmail").topLeft(), QPoint(90, 260));
  // The e-mail field is empty, so the password field is hidden and the button follows the e-mail
  // field directly.
  EXPECT_EQ(Geometry("buttonLogIn").topLeft(), QPoint(90, 298));
  Show(1);
  // The terms' area keeps its frame: the contents are inside it.
  const int terms = Widget("scrollAreaTosWidgetContents")->height();
  // The frame takes its width at the top and at the bottom, hence twice.
  EXPECT_EQ(terms, 515 - 2 * Find<QScrollArea>("scrollAreaTos")->frameWidth());
  EXPECT_EQ(Geometry("buttonAcceptTos").topLeft(), QPoint(20, terms - 27));
  EXPECT_EQ(Geometry("buttonDeclineTos").topLeft().y(), terms - 27);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to reach the first row
  // below. The text then ends 20 above the buttons.
  EXPECT_EQ(Geometry("textEditTos").bottom() + 1 + 20, terms - 27);
  Show(12);
  // Margins of 20 on both sides; the further 1 is again because the corner lies inside the
  // rectangle, giving (459, 494).
  EXPECT_EQ(Geometry("buttonProxyCancel").bottomRight(), QPoint(480 - 20 - 1, 515 - 20 - 1));
}

TEST_F(LayoutTest, PasswordFieldOnlyForAWellFormedAddress) {
  Show(2);
  auto* email = Find<QLineEdit>("lineEditLoginEmail");
  // The accepted text has something before the '@', no space, and at least two letters after the
  // dot. Each refused one breaks a single rule, apart from the empty text.
  const struct {
    const char* text;
    bool shown;
  } cases[] = {{"a@b.cd", true},   {"a@b.c", false}, {"@b.cd", false},
               {"a @b.cd", false}, {"ab.cd", false}, {"", false}};
  for (const auto& each : cases) {
    // No events are processed before the checks, so the layout has to follow the text change
    // directly.
    email->setText(QString::fromLatin1(each.text));
    EXPECT_EQ(!Widget("lineEditLoginPassword")->isHidden(), each.shown) << each.text;
    // The button sits 15 below the last visible field, so it moves up when the password field
    // disappears.
    const QRect below =
        each.shown ? Geometry("lineEditLoginPassword") : Geometry("lineEditLoginEmail");
    EXPECT_EQ(Geometry("buttonLogIn").y(), below.bottom() + 1 + 15) << each.text;
  }
}

TEST_F(LayoutTest, ABarCoversPageTwoMovesPageTwelveAndOnlyTheBackButtonOfPageThree) {
  Show(2);
  const QRect logo = Geometry("labelLoginLogo");
  emit window_->show_page_notification(1, "a bar");
  ASSERT_NE(window_->page_notification(), nullptr);
  // The bar lies right under the menu bar, 25 down and 30 high. On page 2 it covers the top of the
  // page, and nothing there moves.
  EXPECT_EQ(window_->page_notification()->geometry(), QRect(0, 25, 480, 30));
  EXPECT_EQ(Geometry("stackedWidget_main"), QRect(0, 0, 480, 515));
  EXPECT_EQ(Geometry("labelLoginLogo"), logo);

  Show(12);
  emit window_->show_page_notification(1, "a bar");
  // Here the pages make room: they start 30 lower and lose the same height, 515 - 30 = 485.
  EXPECT_EQ(Geometry("stackedWidget_main"), QRect(0, 30, 480, 485));

  Show(3);
  // Taken after Show(3), which closed the earlier bar, so these are the positions without one.
  const QRect token_logo = Geometry("labelLoginTokenLogo");
  const QRect token = Geometry("lineEditLoginToken");
  EXPECT_EQ(Geometry("buttonLoginTokenBack").topLeft(), QPoint(20, 20));
  emit window_->show_page_notification(1, "a bar");
  // The back button would lie under the bar at 20, so it alone moves by the bar's height to 50.
  EXPECT_EQ(Geometry("buttonLoginTokenBack").topLeft(), QPoint(20, 50));
  EXPECT_EQ(Geometry("stackedWidget_main"), QRect(0, 0, 480, 515));
  EXPECT_EQ(Geometry("labelLoginTokenLogo"), token_logo);
  EXPECT_EQ(Geometry("lineEditLoginToken"), token);
}

}  // namespace
}  // namespace corvane::testing
