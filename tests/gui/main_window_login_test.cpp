// The terms, login and token pages: what a typed text sends, Return and
// Escape, and the token page's timing.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/system_root.h"
#include "gui/custom_line_edit.h"
#include "gui/notification_widget.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/eventually.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The login requests the fake library saw: "by email <email> <password>" or
// "by token <token>".
std::vector<std::string> LoginRequests() {
  // Filters the recorded calls in order and drops those that are no login, so comparing the result
  // with a whole vector proves both what was sent and that no second login followed.
  std::vector<std::string> requests;
  for (const Json::Value& call : fake_cv_api::Calls()) {
    const std::string name = call["call"].asString();
    if (name == "CV_LoginComputerAsync")
      requests.push_back("by email " + call["args"][0].asString() + " " +
                         call["args"][1].asString());
    else if (name == "CV_LoginComputerByTokenAsync")
      requests.push_back("by token " + call["args"][0].asString());
  }
  return requests;
}

// Every login is accepted by the library and then runs: no result comes.
class LoginTest : public WindowTest {
 protected:
  // Can be called again within one test: the old window goes first, and the new answers are set
  // before Open() so that the new window never meets the old scenario.
  void OpenLogin() {
    window_.reset();
    fake_cv_api::SetScenario(Parse(R"({"answers": {
        "CV_LoginComputerAsync": {"result": 11},
        "CV_LoginComputerByTokenAsync": {"result": 12}}})"));
    Open();
    Show(2);
  }
  CCustomLineEdit* Email() const { return Find<CCustomLineEdit>("lineEditLoginEmail"); }
  CCustomLineEdit* Password() const { return Find<CCustomLineEdit>("lineEditLoginPassword"); }
  CCustomLineEdit* Token() const { return Find<CCustomLineEdit>("lineEditLoginToken"); }
  // Sends the key to the window itself, not to a field, so these tests reach the window's own key
  // handling.
  void Key(Qt::Key key) { QTest::keyClick(window_.get(), key); }
};

// The two token lengths the window knows. The 40 characters begin with 32 valid ones, which is
// what makes the pause tests below meaningful.
const std::string k32(32, 'a');
const std::string k40 = std::string(39, 'b') + "7";

TEST_F(LoginTest, TypedTextsGiveARequestOrAMark) {
  const struct {
    std::string email;
    std::string password;
    std::vector<std::string> requests;
    bool email_marked;
    bool password_marked;
    std::string bar;
  } cases[] = {
      {"me@x.org", "secret", {"by email me@x.org secret"}, false, false, ""},
      {"me@x.org", "abc", {}, false, true, "Password should be at least 4 characters long."},
      {"me@x.org", "ab cd", {}, false, true, "Space character is not allowed in password."},
      {"me@x.org", "", {}, false, true, ""},
      {k32, "ignored", {"by token " + k32}, false, false, ""},
      {k32 + "a", "", {}, true, false, ""},
      {"a@b.c", "secret", {}, true, false, ""},
      {"", "", {}, true, false, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE("[" + each.email + "] [" + each.password + "]");
    OpenLogin();
    Email()->setText(QString::fromStdString(each.email));
    Password()->setText(QString::fromStdString(each.password));
    QTest::mouseClick(Find<QPushButton>("buttonLogIn"), Qt::LeftButton);
    EXPECT_EQ(LoginRequests(), each.requests);
    EXPECT_EQ(Email()->HasError(), each.email_marked);
    EXPECT_EQ(Password()->HasError(), each.password_marked);
    if (each.email_marked) {
      EXPECT_TRUE(Password()->text().isEmpty());
    }
    // No bar means a null pointer, which is compared here as the empty text.
    const CNotificationWidget* bar = window_->page_notification();
    EXPECT_EQ(bar != nullptr ? bar->Info()->text : "", each.bar);
    // The button is disabled only while a login runs, so it must be enabled exactly in the cases
    // that sent nothing.
    EXPECT_EQ(Find<QPushButton>("buttonLogIn")->isEnabled(), each.requests.empty()) << "busy";
  }
  // Checked after the loop, so it also shows that the token and the malformed addresses of the
  // later cases did not replace the stored address.
  EXPECT_EQ(CModel::Instance()->Email(), "me@x.org") << "the e-mail login stored its address";
}

TEST_F(LoginTest, ReturnLogsInOnceAndTheKeypadEnterNothing) {
  OpenLogin();
  Email()->setText(QStringLiteral("me@x.org"));
  Password()->setText(QStringLiteral("secret"));
  // Qt reports the keypad's Enter as Key_Enter and the main key as Key_Return; only the latter
  // logs in.
  Key(Qt::Key_Enter);
  EXPECT_TRUE(LoginRequests().empty());
  // Return in the field reaches the window.
  QTest::keyClick(Password(), Qt::Key_Return);
  EXPECT_EQ(LoginRequests(), std::vector<std::string>{"by email me@x.org secret"});
  // The login runs: Return again sends nothing more.
  Key(Qt::Key_Return);
  // Two more presses while the page is busy: the total must stay at the one request already sent.
  Key(Qt::Key_Return);
  EXPECT_EQ(LoginRequests().size(), 1u);
  // Mode 0 ends the busy state by hand, since the fake library never delivers a result. Both
  // fields are then filled again so that the next Return finds a complete form.
  emit window_->set_page_mode(2, 0);  // the result came
  Email()->setText(QStringLiteral("me@x.org"));
  Password()->setText(QStringLiteral("secret"));
  Key(Qt::Key_Return);
  EXPECT_EQ(LoginRequests().size(), 2u);
}

TEST_F(LoginTest, EscapeByPage) {
  OpenLogin();
  Show(3);
  Key(Qt::Key_Escape);
  EXPECT_EQ(window_->CurrentPage(), 2) << "token page: back to the login page";
  // Mode 0 hides the wait label first, so its being visible afterwards can only come from Escape.
  Show(7);
  Mode(7, 0);
  Key(Qt::Key_Escape);
  EXPECT_EQ(window_->CurrentPage(), 7);
  EXPECT_FALSE(Widget("labelSplashWait")->isHidden()) << "no service: one moment please";
  // The previous page is 7 here, so arriving at 8 shows that Escape chooses the page afresh
  // instead of stepping back.
  Show(12);
  Key(Qt::Key_Escape);
  EXPECT_EQ(window_->CurrentPage(), 8) << "the page choice again, without saving";
  // On the terms page and the device page Escape must leave the selection alone.
  for (const int page : {1, 11}) {
    Show(page);
    Key(Qt::Key_Escape);
    EXPECT_EQ(window_->CurrentPage(), page);
  }
  EXPECT_EQ(CountLibraryCalls("CV_SetProxySettingsAsync"), 0);
}

TEST_F(LoginTest, FortyCharacterTokenGoesAtOnceAndNothingWhileItRuns) {
  OpenLogin();
  Show(3);
  // No events are processed between this and the check, so the request has to leave within the
  // text change itself.
  Token()->setText(QString::fromStdString(k40));
  EXPECT_EQ(LoginRequests(), std::vector<std::string>{"by token " + k40});
  EXPECT_FALSE(Token()->isEnabled());
  // setText() works on a disabled field too, so a second complete token arrives while the first
  // login runs. The wait gives a delayed send time to show up.
  Token()->setText(QString::fromStdString(std::string(40, 'c')));
  QTest::qWait(1500);
  EXPECT_EQ(LoginRequests().size(), 1u);
}

TEST_F(LoginTest, ThirtyTwoCharactersGoOnlyAfterAPauseAndOnce) {
  OpenLogin();
  Show(3);
  Token()->setText(QString::fromStdString(k32));
  EXPECT_TRUE(LoginRequests().empty()) << "32 characters may be the start of 40";
  // The poll uses qWait() because the pause is timed by the window's event loop; a plain sleep
  // would keep it from ever ending.
  EXPECT_TRUE(Eventually(
      [&] {
        QTest::qWait(50);
        return !LoginRequests().empty();
      },
      10s));
  // Waits on after the request was seen, to catch a pause that fires a second time for the same
  // text.
  QTest::qWait(1500);
  EXPECT_EQ(LoginRequests(), std::vector<std::string>{"by token " + k32});
}

TEST_F(LoginTest, AFortyCharacterTokenTypedByHandIsNotSentAtThirtyTwo) {
  OpenLogin();
  Show(3);
  // Typing passes through a valid text of 32 characters on the way to 40. The next key must cancel
  // that pending send, or the first 32 letters would go out as a token of their own.
  for (const char c : k40) QTest::keyClick(Token(), c);
  ASSERT_EQ(Token()->text().toStdString(), k40);
  QTest::qWait(1500);
  EXPECT_EQ(LoginRequests(), std::vector<std::string>{"by token " + k40});
}

// The hyphen causes the mark at once, and an empty text counts as no error. Neither text may send
// a request.
TEST_F(LoginTest, ATokenWithOtherCharactersIsMarkedUntilCleared) {
  OpenLogin();
  Show(3);
  Token()->setText(QStringLiteral("abc-def"));
  EXPECT_TRUE(Token()->HasError());
  Token()->setText(QString());
  EXPECT_FALSE(Token()->HasError());
  EXPECT_TRUE(LoginRequests().empty());
}

using TermsTest = WindowTest;

TEST_F(TermsTest, TermsShowWithoutAnyLibraryCallUntilAccepted) {
  Open(false);
  EXPECT_EQ(window_->CurrentPage(), 1);
  // front() in the message is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(LibraryCallNames().empty()) << LibraryCallNames().front();
  EXPECT_FALSE(Find<QTextEdit>("textEditTos")->toPlainText().trimmed().isEmpty())
      << "the built-in terms stand in for a missing file";

  QTest::mouseClick(Find<QPushButton>("buttonAcceptTos"), Qt::LeftButton);
  EXPECT_EQ(GuiSettings::Get("tos_accepted", 0), 1);
  // A fatal check, because front() on an empty list is undefined.
  ASSERT_FALSE(LibraryCallNames().empty());
  EXPECT_EQ(LibraryCallNames().front(), "CV_InitLibrary");
  EXPECT_EQ(window_->CurrentPage(), 8) << "no service";
}

TEST_F(TermsTest, TheInstalledTermsFileIsReadAsUtf8) {
  const std::filesystem::path file = Core::SystemPath("/opt/Quenmark/corvane/doc/license.html");
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Open() reads it. The escapes are two-byte UTF-8 characters, which a Latin-1 reading would turn
  // into four wrong ones.
  std::ofstream(file) << "<html><body><p>Gr\xC3\xBC\xC3\x9F Gott: the terms</p></body></html>";
  Open(false);
  // Removed before the check, so that a failure leaves no file behind for other tests; the text is
  // already in the view.
  std::filesystem::remove(file);
  EXPECT_EQ(Find<QTextEdit>("textEditTos")->toPlainText(),
            QString::fromUtf8("Gr\xC3\xBC\xC3\x9F Gott: the terms"));
}

TEST_F(TermsTest, DeclineEndsTheLoopWithZeroAndKeepsTheTermsUnaccepted) {
  Open(false);
  // exec() blocks, so the click is queued beforehand and runs once the loop has started.
  QTimer::singleShot(
      0, [this] { QTest::mouseClick(Find<QPushButton>("buttonDeclineTos"), Qt::LeftButton); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(GuiSettings::Get("tos_accepted", 0), 0);
  EXPECT_TRUE(LibraryCallNames().empty());
}

using BridgeTest = WindowTest;

TEST_F(BridgeTest, AForeignThreadsRequestShowsOnlyOnceTheLoopRuns) {
  Open();
  ASSERT_EQ(window_->CurrentPage(), 8);
  // join() guarantees that both requests were made before the checks, while this thread has run no
  // events yet. So they are still waiting, and page 8 must still show without a bar.
  std::thread([this] {
    window_->SelectPage(9);
    window_->ShowPageNotification(1, "from the library");
  }).join();
  EXPECT_EQ(window_->CurrentPage(), 8);
  EXPECT_EQ(window_->page_notification(), nullptr);
  QApplication::processEvents();
  EXPECT_EQ(window_->CurrentPage(), 9);
  ASSERT_NE(window_->page_notification(), nullptr);
  EXPECT_EQ(window_->page_notification()->Info()->text, "from the library");

  // From the GUI thread no event processing is needed. Page 9 becomes the previous page and is
  // where the next call returns.
  window_->SelectPage(7);
  EXPECT_EQ(window_->CurrentPage(), 7) << "on the GUI thread before the call returns";
  window_->SelectPreviousPage();
  EXPECT_EQ(window_->CurrentPage(), 9);
}

TEST_F(BridgeTest, QueuedRequestsCarryTheValuesOfTheirMoment) {
  Open();
  Show(2);  // previous 8
  // A spy records in the emitting thread, so both counts are complete after join() although the
  // window has handled nothing yet.
  QSignalSpy pages(window_.get(), &MainWindow::select_page);
  QSignalSpy rebuilds(window_.get(), &MainWindow::refresh_devices);
  std::thread([this] {
    window_->SelectPreviousPage();
    window_->SelectPreviousPage();
    window_->RefreshDevices();
    window_->RefreshDevices();
  }).join();
  ASSERT_EQ(pages.count(), 2);
  // Both calls read previous page 8 while page 2 still shows. Were the index read on delivery, the
  // first would go to 8, the second back to 2, and the last check would fail.
  EXPECT_EQ(pages.at(0).at(0).toInt(), 8);
  EXPECT_EQ(pages.at(1).at(0).toInt(), 8) << "the index read at each call";
  EXPECT_EQ(rebuilds.count(), 2) << "one rebuild per change";
  QApplication::processEvents();
  EXPECT_EQ(window_->CurrentPage(), 8);
}

using GeometryTest = WindowTest;

TEST_F(GeometryTest, SizeSavedAndRestoredAcrossTwoRuns) {
  Open();
  window_->resize(640, 700);
  // Lets the window handle the resize before it is destroyed.
  QApplication::processEvents();
  window_.reset();
  Open();
  EXPECT_EQ(window_->size(), QSize(640, 700));
  window_.reset();
  // Cleared only after the window is gone, so that closing it cannot write the size again.
  QSettings(QStringLiteral("Quenmark"), QStringLiteral("corvane")).clear();
  Open();
  EXPECT_EQ(window_->size(), QSize(480, 540)) << "nothing saved: the form's size";
}

}  // namespace
}  // namespace corvane::testing
