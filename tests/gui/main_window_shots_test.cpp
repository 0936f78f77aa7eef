// Screenshots of the window's pages in build/shots/window/, for people to
// look at; a page that drew nothing fails.
#include <QLineEdit>

#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

class WindowShots : public WindowTest {
 protected:
  ::testing::AssertionResult Shot(const std::string& name) {
    QApplication::processEvents();
    return GrabShot(*window_, "window", name);
  }
};

TEST_F(WindowShots, Pages) {
  Open(false);
  EXPECT_TRUE(Shot("page-01-terms"));

  Show(2);
  EXPECT_TRUE(Shot("page-02-login-empty"));
  Find<QLineEdit>("lineEditLoginEmail")->setText(QStringLiteral("me@x.org"));
  EXPECT_TRUE(Shot("page-02-login-password-field"));
  Find<QLineEdit>("lineEditLoginPassword")->setText(QStringLiteral("wrong"));
  Mode(2, 3);
  emit window_->show_page_notification(1, "Wrong password.");
  EXPECT_TRUE(Shot("page-02-login-wrong-password"));

  Show(3);
  EXPECT_TRUE(Shot("page-03-token"));
  Show(7);
  Mode(7, 9);
  EXPECT_TRUE(Shot("page-07-splash"));
  Show(8);
  EXPECT_TRUE(Shot("page-08-no-service"));
  Show(9);
  EXPECT_TRUE(Shot("page-09-offline"));
  Widget("labelOfflineFooter")->hide();
  Widget("offlineDisconnectWidget")->show();
  EXPECT_TRUE(Shot("page-09-offline-disconnect-all"));
  Show(10);
  EXPECT_TRUE(Shot("page-10-upgrade-required"));
  Show(12);
  EXPECT_TRUE(Shot("page-12-proxy"));
}

}  // namespace
}  // namespace corvane::testing
