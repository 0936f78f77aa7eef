// The window end to end: the real MainWindow and control library in this
// process, corvaned-sim without an identity as its service, testing/central
// and the account-server stand-in. The whole program runs inside a network
// namespace of its own; the window draws offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/custom_line_edit.h"
#include "gui/gui_settings.h"
#include "gui/main_window.h"
#include "gui/model.h"
#include "gui/notification_widget.h"
#include "gui/ui_text.h"
#include "net/ssl_context.h"
#include "tests/control/login_e2e_world.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class WindowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SSL::Initialize();
    ASSERT_EQ(world_.Fault(), "");
    ASSERT_TRUE(world_.NodeSays("  Demo (USB/VID_")) << ReadFile(world_.NodeOutput());
    world_.PointLibraryAtNode();
    GuiSettings::Set("tos_accepted", 1);
    QSettings(QStringLiteral("Quenmark"), QStringLiteral("corvane")).clear();
  }
  void TearDown() override { window_.reset(); }

  // Runs the event loop until `done` holds or the time is up.
  bool Until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    return Eventually(
        [&] {
          QTest::qWait(50);
          return done();
        },
        timeout);
  }
  template <class Widget>
  Widget* Find(const char* name) const {
    return window_->findChild<Widget*>(QString::fromLatin1(name));
  }
  void LogIn(const char* password) {
    Find<CCustomLineEdit>("lineEditLoginEmail")
        ->setText(QString::fromLatin1(LoginE2eWorld::kEmail));
    Find<CCustomLineEdit>("lineEditLoginPassword")->setText(QString::fromLatin1(password));
    QTest::keyClick(window_.get(), Qt::Key_Return);
  }

  LoginE2eWorld world_{{"plug 1-1 1 2 product=Demo"}};
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowE2e, AWrongPasswordThenTheRightOneReachesTheDevicePage) {
  window_ = std::make_unique<MainWindow>();
  window_->show();
  std::vector<int> pages;
  std::vector<std::pair<int, int>> modes;
  QString connecting;  // the splash text as mode 9 left it
  QObject::connect(Find<QStackedWidget>("stackedWidget_main"), &QStackedWidget::currentChanged,
                   [&pages](int page) { pages.push_back(page); });
  // Connected after the window's own slot and, like it, run on the GUI
  // thread: runs once the mode is applied.
  QObject::connect(window_.get(), &MainWindow::set_page_mode, window_.get(),
                   [&](int page, int mode) {
                     modes.emplace_back(page, mode);
                     if (page == 7 && mode == 9)
                       connecting = Find<QLabel>("labelSplashWait")->text();
                   });
  ASSERT_TRUE(Until([&] { return window_->CurrentPage() == 2; }, 60s)) << window_->CurrentPage();

  LogIn("wrong");
  ASSERT_TRUE(Until(
      [&] {
        const CNotificationWidget* bar = window_->page_notification();
        return bar != nullptr && bar->Info()->text == UiTextUtf8(IDS_ERROR_WRONG_PASSWORD);
      },
      30s));
  EXPECT_EQ(window_->page_notification()->Info()->severity, 1) << "the yellow bar";
  EXPECT_TRUE(Find<CCustomLineEdit>("lineEditLoginPassword")->HasError()) << "the red frame";
  EXPECT_EQ(window_->CurrentPage(), 2);

  LogIn(LoginE2eWorld::kPassword);
  ASSERT_TRUE(Until([&] { return window_->CurrentPage() == 11; }, 30s)) << window_->CurrentPage();
  EXPECT_NE(std::find(pages.begin(), pages.end(), 7), pages.end()) << "the splash page";
  EXPECT_NE(std::find(modes.begin(), modes.end(), std::make_pair(7, 9)), modes.end())
      << "Connecting to Corvane server...";
  EXPECT_EQ(connecting, QStringLiteral("Connecting to Corvane server..."));

  const std::shared_ptr<CModel> model = CModel::Instance();
  EXPECT_TRUE(Until(
      [&] {
        const std::string title = FillPlaceholder(UiTextUtf8(IDS_MAINWINDOW_TITLE_EMAIL), "{email}",
                                                  model->GetDisplayName(LoginE2eWorld::kEmail));
        return window_->windowTitle().toStdString() == title;
      },
      30s))
      << window_->windowTitle().toStdString();
}

}  // namespace
}  // namespace corvane::testing
