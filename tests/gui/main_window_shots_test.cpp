// Screenshots of the window's pages in build/shots/window/, for people to
// look at; a page that drew nothing fails.
#include <QLabel>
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
  EXPECT_TRUE(Shot("page_01_terms"));

  Show(2);
  EXPECT_TRUE(Shot("page_02_login_empty"));
  Find<QLineEdit>("lineEditLoginEmail")->setText(QStringLiteral("me@x.org"));
  EXPECT_TRUE(Shot("page_02_login_password_field"));
  Find<QLineEdit>("lineEditLoginPassword")->setText(QStringLiteral("wrong"));
  Mode(2, 3);
  emit window_->show_page_notification(1, "Wrong password.");
  EXPECT_TRUE(Shot("page_02_login_wrong_password"));

  Show(3);
  EXPECT_TRUE(Shot("page_03_token"));
  Show(7);
  Mode(7, 9);
  EXPECT_TRUE(Shot("page_07_splash"));
  Show(8);
  EXPECT_TRUE(Shot("page_08_no_service"));
  // A link the library cannot secure: the page says why instead of sending
  // the user to reinstall; without a cause it is the usual page again.
  auto* alert = Find<QLabel>("labelNoServiceAlert");
  const QString usual = alert->text();
  emit window_->show_service_problem(
      "the TLS library offers none of the anonymous suites ADH-AES256-SHA, AECDH-AES256-SHA");
  EXPECT_TRUE(Shot("page_08_no_service_secure_link"));
  EXPECT_TRUE(alert->text().contains("offers none of the anonymous suites")) << alert->text().toStdString();
  EXPECT_FALSE(alert->text().contains("reinstall")) << alert->text().toStdString();
  EXPECT_GE(alert->geometry().bottom(), alert->y() + alert->heightForWidth(alert->width()) - 1);
  emit window_->show_service_problem("");
  EXPECT_EQ(alert->text().toStdString(), usual.toStdString());
  Show(9);
  EXPECT_TRUE(Shot("page_09_offline"));
  Widget("labelOfflineFooter")->hide();
  Widget("offlineDisconnectWidget")->show();
  EXPECT_TRUE(Shot("page_09_offline_disconnect_all"));
  Show(10);
  EXPECT_TRUE(Shot("page_10_upgrade_required"));
  Show(12);
  EXPECT_TRUE(Shot("page_12_proxy"));
}

}  // namespace
}  // namespace corvane::testing
