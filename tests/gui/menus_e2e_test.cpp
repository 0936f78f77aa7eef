// The window's account and proxy actions end to end: the real window and
// control library in this process, corvaned-sim without an identity as the
// service, testing/central and the account-server stand-in. The whole
// program runs inside a network namespace of its own.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include "core/file_writer.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "gui/controller.h"
#include "gui/gui_settings.h"
#include "gui/main_window.h"
#include "gui/model.h"
#include "net/ssl_context.h"
#include "tests/control/login_e2e_world.h"
#include "tests/gui/gui_eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kFirstPassword = "first-Pw-7Q";
constexpr const char* kSecondPassword = "second-Pw-8R";

class MenusE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SSL::Initialize();
    ASSERT_EQ(world_.Fault(), "");
    world_.PointLibraryAtNode();
    log_ = logs_.Path() / "gui.log";
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    Core::Logging::AddWriter(Core::Logging::CreateFileWriter(log_), 0);
    GuiSettings::Set("tos_accepted", 1);
    window_ = std::make_unique<MainWindow>();
    window_->show();
  }
  void TearDown() override { window_.reset(); }

  template <class Widget>
  Widget* Find(const char* name) const {
    return window_->findChild<Widget*>(QString::fromLatin1(name));
  }
  // Waits as long as a loaded machine may need for the service's answer.
  template <class Done>
  static bool Slowly(Done done) {
    return Until(done, 60s);
  }
  bool Reaches(int page) {
    return Slowly([&] { return window_->CurrentPage() == page; });
  }
  void Click(const char* name) const { QTest::mouseClick(Find<QWidget>(name), Qt::LeftButton); }
  void Type(const char* name, const char* text) const {
    QLineEdit* edit = Find<QLineEdit>(name);
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromUtf8(text));
  }
  // The proxy credentials the service stored ("user" and "passwd" in its
  // secrets file); null before they were written.
  Json::Value StoredAuth() const {
    Json::Value secrets, auth;
    if (!Core::ParseJson(ReadFile(world_.NodeRoot() / "etc/Quenmark/corvane/private.conf"),
                         secrets) ||
        !secrets.isObject() || !secrets["proxy_auth"].isString() ||
        !Core::ParseJson(secrets["proxy_auth"].asString(), auth) || !auth.isObject())
      return Json::Value();
    return auth;
  }
  // "user:passwd" as stored.
  std::string Stored() const {
    const Json::Value auth = StoredAuth();
    return auth["user"].asString() + ":" + auth["passwd"].asString();
  }

  LoginE2eWorld world_;
  TempDir logs_;
  fs::path log_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MenusE2e, LogoutThenTheProxyPasswordKeptUnlessTyped) {
  const std::shared_ptr<CController> controller = CController::Instance();
  const std::shared_ptr<CModel> model = CModel::Instance();
  ASSERT_TRUE(Reaches(kPageLogin)) << window_->CurrentPage();
  controller->LoginComputer(LoginE2eWorld::kEmail, LoginE2eWorld::kPassword);
  ASSERT_TRUE(Reaches(kPageDevices)) << window_->CurrentPage();

  // Account > Logout, once the menu offers it.
  QAction* logout = Find<QAction>("actionAccountLogout");
  ASSERT_TRUE(Slowly([&] {
    emit Find<QMenu>("menuAccount")->aboutToShow();
    return logout->isEnabled();
  }));
  logout->trigger();
  // The splash page without text while the server takes the computer out.
  QLabel* wait = Find<QLabel>("labelSplashWait");
  ASSERT_TRUE(Slowly([&] { return window_->CurrentPage() == kPageSplash && !wait->isVisible(); }))
      << window_->CurrentPage() << " '" << wait->text().toStdString() << "'";
  ASSERT_FALSE(world_.Central().NextMessage("node_logout", 30s).isNull());
  // The stand-in then ends the computer's login as the server does, and the
  // login page follows.
  ASSERT_TRUE(Reaches(kPageLogin)) << window_->CurrentPage();

  controller->LoginComputer(LoginE2eWorld::kEmail, LoginE2eWorld::kPassword);
  ASSERT_TRUE(Reaches(kPageDevices)) << window_->CurrentPage();

  // An HTTP proxy nobody listens on, with a user and a password.
  int port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  ::close(listener);
  Find<QAction>("actionOptionsProxySettings")->trigger();
  ASSERT_EQ(window_->CurrentPage(), kPageProxy);
  if (!Find<QCheckBox>("checkBoxProxyEnabled")->isChecked()) Click("checkBoxProxyEnabled");
  Click("radioProxyHttp");
  Type("lineEditProxyHost", "127.0.0.1");
  Type("lineEditProxyPort", std::to_string(port).c_str());
  if (!Find<QCheckBox>("checkBoxProxyAuthEnabled")->isChecked())
    Click("checkBoxProxyAuthEnabled");
  Type("lineEditProxyUser", kProxyUser);
  Type("lineEditProxyPassword", kFirstPassword);
  Click("buttonProxyOk");
  ASSERT_TRUE(Slowly([&] { return model->GetProxySettings()->enabled; })) << "answered OK";
  EXPECT_EQ(Stored(), std::string(kProxyUser) + ":" + kFirstPassword);

  // A fresh fetch shows the stored password as the placeholder, in dots.
  controller->Stop();
  controller->Start(window_.get());
  ASSERT_TRUE(Slowly([&] { return model->GetProxySettings()->proxy_passwd == "*****"; }))
      << control::ProxySettings::ToJson(*model->GetProxySettings()).toStyledString();
  Find<QAction>("actionOptionsProxySettings")->trigger();
  QLineEdit* password = Find<QLineEdit>("lineEditProxyPassword");
  EXPECT_EQ(password->text(), "*****");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLineEdit>("lineEditProxyHost")->text(), "127.0.0.1");
  EXPECT_TRUE(Find<QRadioButton>("radioProxyHttp")->isChecked());

  // OK with the password untouched (another user name, to see it stored)
  // keeps the stored password.
  Type("lineEditProxyUser", "other-user");
  Click("buttonProxyOk");
  ASSERT_TRUE(Slowly([&] { return Stored().rfind("other-user:", 0) == 0; })) << Stored();
  EXPECT_EQ(Stored(), std::string("other-user:") + kFirstPassword);
  ASSERT_TRUE(Slowly([&] { return model->GetProxySettings()->proxy_user == "other-user"; }))
      << "answered OK";

  // A typed one replaces it.
  Find<QAction>("actionOptionsProxySettings")->trigger();
  Type("lineEditProxyPassword", kSecondPassword);
  Click("buttonProxyOk");
  ASSERT_TRUE(Slowly([&] { return Stored() == std::string("other-user:") + kSecondPassword; }))
      << Stored();
  ASSERT_TRUE(Slowly([&] { return model->GetProxySettings()->proxy_passwd == kSecondPassword; }))
      << "answered OK";

  // A cleared field removes it.
  Find<QAction>("actionOptionsProxySettings")->trigger();
  Find<QLineEdit>("lineEditProxyPassword")->clear();
  Click("buttonProxyOk");
  ASSERT_TRUE(Slowly([&] { return Stored() == "other-user:"; })) << Stored();

  controller->Stop();
  const std::string written = ReadFile(log_);
  EXPECT_NE(written.find("SetProxySettings"), std::string::npos);
  EXPECT_EQ(written.find(kFirstPassword), std::string::npos) << "no password in gui.log";
  EXPECT_EQ(written.find(kSecondPassword), std::string::npos) << "no password in gui.log";
}

}  // namespace
}  // namespace corvane::testing
