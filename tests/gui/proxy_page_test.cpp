// The proxy settings page over the fake control library.
#include <functional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include "control/proxy_settings.h"
#include "core/json_text.h"
#include "gui/controller.h"
#include "gui/notification_widget.h"
#include "tests/gui/gui_eventually.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

using control::ProxySettings;

// The tests drive the page with real mouse and key events, then read back the widgets, the model's
// record or the calls the fake library noted. An answer set with AnswerSet has to be in place
// before OK is clicked, because the fake refuses a command it has no answer for.
class ProxyPageTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Open();
  }
  void TearDown() override {
    // The model is one instance for the whole process, so a record left here would be what the
    // next test starts from.
    CModel::Instance()->SetProxySettings(ProxySettings::Create());
    WindowTest::TearDown();
  }
  // Page 12 entered with `settings` in the model.
  void Enter(const ProxySettings::Ptr& settings) {
    // The record goes in before the page is shown, since entering the page is what fills the
    // fields.
    CModel::Instance()->SetProxySettings(settings);
    Show(kPageProxy);
    // A failed ASSERT returns from this helper only; the calling test runs on with the failure
    // noted.
    ASSERT_EQ(window_->CurrentPage(), kPageProxy);
  }
  QLineEdit* Edit(const char* name) const { return Find<QLineEdit>(name); }
  QRadioButton* Radio(const char* name) const { return Find<QRadioButton>(name); }
  QCheckBox* Box(const char* name) const { return Find<QCheckBox>(name); }
  void Click(const char* name) const { QTest::mouseClick(Widget(name), Qt::LeftButton); }

  // Each field's enabled state as one letter ("-" disabled): host, port,
  // the three radio buttons, the authentication box, user, password.
  std::string Enabled() const {
    // The two arrays run in parallel, so name i and letter i belong together and must be changed
    // as a pair, with the loop bound. HTTP with authentication gives "hpHSFaup"; SOCKS4 has no
    // password and gives "hpHSFau-". The box that switches the proxy on has no letter.
    std::string flags;
    const char* names[] = {"lineEditProxyHost", "lineEditProxyPort", "radioProxyHttp",
                           "radioProxySocks4",  "radioProxySocks5",  "checkBoxProxyAuthEnabled",
                           "lineEditProxyUser", "lineEditProxyPassword"};
    const char letters[] = "hpHSFaup";
    for (int i = 0; i < 8; ++i) flags += Widget(names[i])->isEnabled() ? letters[i] : '-';
    return flags;
  }
  // The checked type ("" for none), then "+" for each checked box.
  std::string Checked() const {
    // With no radio button checked the text begins with a space, as in " off" for the default
    // record. An enabled SOCKS5 proxy with authentication reads "socks5 on auth".
    std::string type = Radio("radioProxyHttp")->isChecked()     ? "http"
                       : Radio("radioProxySocks4")->isChecked() ? "socks4"
                       : Radio("radioProxySocks5")->isChecked() ? "socks5"
                                                                : "";
    return type + (Box("checkBoxProxyEnabled")->isChecked() ? " on" : " off") +
           (Box("checkBoxProxyAuthEnabled")->isChecked() ? " auth" : "");
  }
  // Types an enabled SOCKS5 proxy with authentication into the default
  // record's page, as the user would, and clicks OK.
  void TypeAndSend(const ProxySettings& typed) {
    // The order of the clicks matters. The default record disables every field, and a disabled
    // widget takes no input, so the proxy box comes first and the authentication box before user
    // and password. Only host, port, user and password are taken from `typed`; the type and both
    // boxes are fixed here.
    Enter(ProxySettings::Create());
    Click("checkBoxProxyEnabled");
    Click("radioProxySocks5");
    QTest::keyClicks(Edit("lineEditProxyHost"), QString::fromStdString(typed.proxy_host));
    QTest::keyClicks(Edit("lineEditProxyPort"), QString::fromStdString(typed.proxy_port));
    Click("checkBoxProxyAuthEnabled");
    QTest::keyClicks(Edit("lineEditProxyUser"), QString::fromStdString(typed.proxy_user));
    QTest::keyClicks(Edit("lineEditProxyPassword"), QString::fromStdString(typed.proxy_passwd));
    Click("buttonProxyOk");
  }
  // The settings of the last CV_SetProxySettingsAsync; null when none.
  static Json::Value Sent() {
    Json::Value sent;
    // The loop runs through to the end, so a later call overwrites an earlier one. The first
    // argument is itself JSON text and needs its own parse. EXPECT is used because an ASSERT does
    // not compile in a function that returns a value.
    for (const Json::Value& call : fake_cv_api::Calls()) {
      if (call["call"] == "CV_SetProxySettingsAsync") {
        EXPECT_TRUE(Core::ParseJson(call["args"][0].asString(), sent));
      }
    }
    return sent;
  }
  // Answers CV_SetProxySettingsAsync with `word`, the parameters holding
  // what the library would have recorded.
  static void AnswerSet(const std::string& word, const ProxySettings& settings) {
    Json::Value parameters = ProxySettings::ToJson(settings);
    parameters["timeout"] = -1;
    Json::Value result;
    // Success travels in the same member as a failure: "OK" means accepted, and a word such as
    // "bad_port" ends up as the text of the bar.
    result["error"] = word;
    AnswerCommand("CV_SetProxySettingsAsync", "SetProxySettings", parameters, result);
  }
};

// The table pins three rules. Host, port, the radio buttons and the authentication box follow the
// proxy's enabled flag. The user field follows authentication, even with the proxy off. The
// password needs authentication and a type other than SOCKS4, so a disabled SOCKS4 record with
// authentication gives "------u-". The type "none" checks no radio button.
TEST_F(ProxyPageTest, FillingFollowsTheRecordThenTheAuthenticationRule) {
  struct Case {
    ProxySettings::Ptr settings;
    std::string enabled;
    std::string checked;
  } cases[] = {
      {ProxySettings::Create(), "--------", " off"},
      // Disabled with authentication on: user and password stay usable.
      {ProxySettings::Create(false, "http", "h", "1", "true", true, "u", "p"), "------up",
       "http off auth"},
      {ProxySettings::Create(false, "socks4", "h", "1", "true", true, "u", "p"), "------u-",
       "socks4 off auth"},
      {ProxySettings::Create(true, "socks5", "h", "1", "true", false, "u", "p"), "hpHSFa--",
       "socks5 on"},
      {ProxySettings::Create(true, "http", "h", "1", "true", true, "u", "p"), "hpHSFaup",
       "http on auth"},
      {ProxySettings::Create(true, "socks4", "h", "1", "true", true, "u", "p"), "hpHSFau-",
       "socks4 on auth"},
      {ProxySettings::Create(true, "none", "h", "1", "true", false, "", ""), "hpHSFa--", " on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ProxySettings::ToJson(*c.settings).toStyledString());
    // From a page left in another state.
    Enter(ProxySettings::Create(true, "http", "x", "2", "true", true, "y", "z"));
    // Leaving in between makes the next Enter a true entry, not a second Show of the page already
    // open.
    Show(kPageNoService);
    Enter(c.settings);
    EXPECT_EQ(Enabled(), c.enabled);
    EXPECT_EQ(Checked(), c.checked);
    EXPECT_EQ(Edit("lineEditProxyHost")->text().toStdString(), c.settings->proxy_host);
    EXPECT_EQ(Edit("lineEditProxyPassword")->text().toStdString(), c.settings->proxy_passwd);
  }
}

// Each step starts from the state the last click left, so the steps cannot be reordered. Going
// back to HTTP with authentication off must not bring the password field back.
TEST_F(ProxyPageTest, ChoicesEnableTheFieldsTheyNeed) {
  Enter(ProxySettings::Create(true, "http", "h", "1", "true", true, "u", "p"));
  Click("radioProxySocks4");
  EXPECT_EQ(Enabled(), "hpHSFau-") << "SOCKS4 has no password";
  Click("radioProxySocks5");
  EXPECT_EQ(Enabled(), "hpHSFaup");
  Click("checkBoxProxyAuthEnabled");
  EXPECT_EQ(Enabled(), "hpHSFa--");
  Click("radioProxyHttp");
  EXPECT_EQ(Enabled(), "hpHSFa--") << "no password without authentication";
  Click("checkBoxProxyEnabled");
  EXPECT_EQ(Enabled(), "--------");
  // The radio button was not clicked again after the proxy went off and on, so "http" below shows
  // that the choice survived being disabled.
  Click("checkBoxProxyEnabled");
  Click("checkBoxProxyAuthEnabled");
  EXPECT_EQ(Enabled(), "hpHSFaup");
  EXPECT_EQ(Checked(), "http on auth") << "the rules change no check mark";
}

TEST_F(ProxyPageTest, OkSendsThePageAsItReadsThenLeavesIt) {
  Enter(ProxySettings::Create(false, "none", "", "", "false", false, "", ""));
  Click("checkBoxProxyEnabled");
  QTest::keyClicks(Edit("lineEditProxyHost"), "proxy.example");
  QTest::keyClicks(Edit("lineEditProxyPort"), "80x");
  // Texts of disabled fields go along as they read.
  Edit("lineEditProxyUser")->setText("üser");
  // setText works on a disabled field, where typed keys would be dropped. The letters outside
  // ASCII show that the text reaches the library unchanged.
  Edit("lineEditProxyPassword")->setText("pässword");
  Click("buttonProxyOk");

  const Json::Value sent = Sent();
  EXPECT_EQ(sent["proxy_settings"]["enabled"], "true");
  EXPECT_EQ(sent["proxy_settings"]["proxy_type"], "none") << "no type chosen";
  EXPECT_EQ(sent["proxy_settings"]["proxy_host"], "proxy.example");
  EXPECT_EQ(sent["proxy_settings"]["proxy_port"], "80x") << "the service's answer decides";
  EXPECT_EQ(sent["proxy_auth"]["enabled"], "false");
  EXPECT_EQ(sent["proxy_auth"]["proxy_user"], "üser");
  EXPECT_EQ(sent["proxy_auth"]["proxy_passwd"], "pässword");
  // Reading through FromJson keeps this check independent of where the member sits in the JSON.
  EXPECT_EQ(ProxySettings::FromJson(sent)->proxy_dns, "true");
  // The state machine chose again: without a service, the no-service page,
  // which shows that the library refused the command (the fake refuses
  // what it has no answer for).
  EXPECT_EQ(window_->CurrentPage(), kPageNoService);
  ASSERT_NE(window_->page_notification(), nullptr);
  EXPECT_EQ(window_->page_notification()->Info()->text, "Operation error.");
}

TEST_F(ProxyPageTest, AnOkAnswerReplacesTheModelsRecord) {
  const auto typed = ProxySettings::Create(true, "socks5", "10.1.2.3", "1080", "true", true,
                                           "user", "pw");
  // The answer is set before anything is typed, so it is ready when OK sends the command.
  AnswerSet("OK", *typed);
  TypeAndSend(*typed);
  // The answer arrives later, through the event loop. TypeAndSend began with the disabled default
  // record, so the flag turning true marks the moment the model took the new one.
  ASSERT_TRUE(Until([] { return CModel::Instance()->GetProxySettings()->enabled; }));
  // Comparing the JSON forms covers all the members ToJson writes in one check.
  EXPECT_EQ(ProxySettings::ToJson(*CModel::Instance()->GetProxySettings()),
            ProxySettings::ToJson(*typed));
  // OK left the page, so this is a new entry that fills the fields from the replaced record.
  Show(kPageProxy);
  EXPECT_EQ(Checked(), "socks5 on auth");
  EXPECT_EQ(Edit("lineEditProxyPassword")->text(), "pw");
}

TEST_F(ProxyPageTest, AnErrorWordShowsAsAYellowBar) {
  // Nothing is typed in this test; the answer alone decides the outcome, whatever the page sent.
  AnswerSet("bad_port", *ProxySettings::Create());
  Enter(ProxySettings::Create());
  Click("buttonProxyOk");
  ASSERT_TRUE(Until([&] { return window_->page_notification() != nullptr; }));
  EXPECT_EQ(window_->page_notification()->Info()->severity, 1);
  EXPECT_EQ(window_->page_notification()->Info()->text, "bad_port");
  EXPECT_FALSE(CModel::Instance()->GetProxySettings()->enabled) << "the model keeps its record";
}

// Refused, because only root and the service's administrators may change
// it or because the service cannot use what was typed: the page comes back
// with what was typed and the word on its bar, to be corrected.
TEST_F(ProxyPageTest, ARefusalBringsThePageBackAsTyped) {
  // Neither the host nor the port is usable, yet the page must pass both on and later show them
  // again as typed.
  const auto typed =
      ProxySettings::Create(true, "socks5", "999.1.1", "99999", "true", true, "u", "pw");
  for (const char* word : {"access_denied", "bad_parameter"}) {
    SCOPED_TRACE(word);
    AnswerSet(word, *typed);
    TypeAndSend(*typed);
    // Both conditions are awaited together: OK leaves the page at once, and only the later answer
    // brings it back with its bar.
    ASSERT_TRUE(Until([&] {
      return window_->CurrentPage() == kPageProxy && window_->page_notification() != nullptr;
    })) << window_->CurrentPage();
    EXPECT_EQ(window_->page_notification()->Info()->severity, 1);
    EXPECT_EQ(window_->page_notification()->Info()->text, word);
    EXPECT_TRUE(window_->page_notification()->isVisible());
    EXPECT_EQ(Checked(), "socks5 on auth");
    EXPECT_EQ(Edit("lineEditProxyHost")->text(), "999.1.1");
    EXPECT_EQ(Edit("lineEditProxyPort")->text(), "99999");
    EXPECT_EQ(Edit("lineEditProxyPassword")->text(), "pw");
    EXPECT_EQ(Enabled(), "hpHSFaup");
    EXPECT_FALSE(CModel::Instance()->GetProxySettings()->enabled) << "the model keeps its record";
    if (std::string(word) == "bad_parameter") {
      // Pending layout and paint events are handled first, so that the shot shows the finished
      // page.
      QApplication::processEvents();
      EXPECT_TRUE(GrabShot(*window_, "window", "page_12_proxy_refused"));
    }
    // Once: the next visit shows the service's record again.
    Show(kPageNoService);
    Show(kPageProxy);
    // This is the default record that TypeAndSend put into the model, which the refusal left
    // alone.
    EXPECT_EQ(Checked(), " off");
    EXPECT_EQ(Edit("lineEditProxyHost")->text(), "");
  }
}

// Before the terms are accepted the controller chooses no page and the
// library does not run: every way off page 12 leads back to the terms, and
// OK says that nothing could be saved.
TEST_F(ProxyPageTest, BeforeTheTermsEveryWayOutLeadsBackToThem) {
  // The fixture's window was opened under another scenario. It is destroyed before the scenario is
  // replaced, so that the new window starts with the empty one.
  window_.reset();
  fake_cv_api::SetScenario(Json::Value(Json::objectValue));
  Open(false);
  ASSERT_EQ(window_->CurrentPage(), kPageTerms);
  // The lambdas capture by reference and look up the window only when called. `saves` marks the
  // ways that try to send and so must show an error.
  const struct {
    const char* way;
    std::function<void()> leave;
    bool saves;
  } ways[] = {
      {"Cancel", [&] { Click("buttonProxyCancel"); }, false},
      {"Escape", [&] { QTest::keyClick(window_.get(), Qt::Key_Escape); }, false},
      {"OK", [&] { Click("buttonProxyOk"); }, true},
      {"Return", [&] { QTest::keyClick(window_.get(), Qt::Key_Return); }, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    Find<QAction>("actionOptionsProxySettings")->trigger();
    ASSERT_EQ(window_->CurrentPage(), kPageProxy);
    Edit("lineEditProxyHost")->setText("typed");
    way.leave();
    EXPECT_EQ(window_->CurrentPage(), kPageTerms);
    if (way.saves) {
      ASSERT_NE(window_->page_notification(), nullptr);
      EXPECT_EQ(window_->page_notification()->Info()->text, "Operation error.");
    } else {
      // The two ways that save nothing stand first in the table, so no bar from an earlier round
      // can be in the way.
      EXPECT_EQ(window_->page_notification(), nullptr);
    }
  }
  EXPECT_TRUE(fake_cv_api::Calls().empty()) << "no library call before the terms are accepted";
}

TEST_F(ProxyPageTest, CancelAndEscapeSendNothingAndForgetTheChanges) {
  const auto stored = ProxySettings::Create(true, "http", "h", "1", "true", true, "u", "*****");
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    Enter(stored);
    // One text and one choice are changed, so both kinds of field are seen to return to the stored
    // record.
    Edit("lineEditProxyHost")->setText("changed");
    Click("radioProxySocks4");
    if (escape)
      QTest::keyClick(window_.get(), Qt::Key_Escape);
    else
      Click("buttonProxyCancel");
    EXPECT_NE(window_->CurrentPage(), kPageProxy);
    Show(kPageProxy);
    EXPECT_EQ(Edit("lineEditProxyHost")->text(), "h");
    EXPECT_EQ(Checked(), "http on auth");
  }
  // The count covers both rounds, so neither way out may have sent anything.
  EXPECT_EQ(CountLibraryCalls("CV_SetProxySettingsAsync"), 0);
}

// What cannot be typed into is drawn greyed, its label too.
TEST_F(ProxyPageTest, DisabledFieldsLookDisabled) {
  Enter(ProxySettings::Create(true, "http", "192.0.2.10", "3128", "true", false, "proxyuser",
                              ""));
  QApplication::processEvents();
  EXPECT_EQ(Enabled(), "hpHSFa--");
  // The sample is taken at half the width and four rows above the bottom, to hit the background
  // and not the text: for a height of 30 that is row 26.
  const auto pixel = [&](const char* name) {
    QWidget* widget = Widget(name);
    return widget->grab().toImage().pixelColor(widget->width() / 2, widget->height() - 4);
  };
  const QColor enabled = pixel("lineEditProxyHost");
  const QColor disabled = pixel("lineEditProxyUser");
  EXPECT_EQ(enabled, QColor(255, 255, 255));
  EXPECT_NE(disabled, enabled) << "a disabled field drawn as an enabled one";
  EXPECT_TRUE(Widget("labelProxyAddress")->isEnabled());
  EXPECT_FALSE(Widget("labelProxyUser")->isEnabled());
  EXPECT_FALSE(Widget("labelProxyPassword")->isEnabled());
  EXPECT_TRUE(GrabShot(*window_, "window", "page_12_proxy_no_authentication"));
  Click("checkBoxProxyAuthEnabled");
  // The field is grabbed anew and compared with the colour taken earlier, so the change must show
  // in the drawing and not just in the flag.
  EXPECT_EQ(pixel("lineEditProxyUser"), enabled);
  EXPECT_TRUE(Widget("labelProxyUser")->isEnabled());
  Click("radioProxySocks4");
  EXPECT_FALSE(Widget("labelProxyPassword")->isEnabled()) << "SOCKS4 has no password";
}

TEST_F(ProxyPageTest, ShotOfAFilledPage) {
  Enter(ProxySettings::Create(true, "http", "192.0.2.10", "3128", "true", true, "proxyuser",
                              "*****"));
  // The echo mode hides the characters on screen, while text() still returns them to the other
  // tests.
  EXPECT_EQ(Edit("lineEditProxyPassword")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(GrabShot(*window_, "menus", "proxy_page"));
}

}  // namespace
}  // namespace corvane::testing
