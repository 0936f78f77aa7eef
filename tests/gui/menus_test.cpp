// The Options, Account and View menus, the page links, the offline page's
// panel and the window title, over the fake control library.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "gui/controller.h"
#include "gui/gui_settings.h"
#include "gui/web_addresses.h"
#include "tests/gui/gui_eventually.h"
#include "tests/gui/row_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/support/url_recorder.h"

namespace corvane::testing {
namespace {

// Fixture for tests that change the shared model and read the result from the window's actions,
// labels and title. Menu state is read after Opened() or straight after a trigger, and opened web
// addresses are caught by a UrlRecorder that a test creates itself.
class MenusTest : public WindowTest {
 protected:
  // Every value a test here may have changed is put back first, because CModel::Instance() hands
  // out one shared model that can still hold an earlier test's settings. Open() comes last so that
  // the window is built over these values; the expected strings in the tests count on them, for
  // example compression 2 and both device filters on.
  void SetUp() override {
    WindowTest::SetUp();
    model_ = CModel::Instance();
    model_->SetDefaultCompression(2);
    model_->SetAutoReconnect(true);
    model_->SetKeepDevices(true);
    model_->SetShowUsbDevices(true);
    model_->SetShowSerialPorts(true);
    model_->SetShowOfflineNodes(true);
    model_->SetShowTraffic(true);
    model_->SetTeamInfo(Parse(R"({"name": ""})"));
    model_->Team().Clear();
    model_->SetAccountDetails("", false);
    model_->ClearAccountDetails();
    Open();
  }
  QAction* Action(const char* name) const { return Find<QAction>(name); }
  // A click on a link label, which checks where the cursor is on release.
  void Click(const char* name) const {
    QWidget* widget = Widget(name);
    QCursor::setPos(widget->mapToGlobal(widget->rect().center()));
    QTest::mouseClick(widget, Qt::LeftButton);
  }
  // The address of the label's link.
  static QString Href(const QLabel& label) {
    // Parses the label's rich text and walks its blocks and their fragments up to the first one
    // that is an anchor. A label with several links yields only the first address, one without a
    // link an empty string.
    QTextDocument document;
    document.setHtml(label.text());
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
      for (auto part = block.begin(); !part.atEnd(); ++part)
        if (part.fragment().charFormat().isAnchor())
          return part.fragment().charFormat().anchorHref();
    return {};
  }
  static std::vector<std::string> Texts(const UrlRecorder& urls) {
    std::vector<std::string> texts;
    // The encoded form keeps percent escapes, so a test can tell "%2B" from "+" in an address.
    for (const QUrl& url : urls.Urls()) texts.push_back(url.toEncoded().toStdString());
    return texts;
  }
  // Opens the menu as the menu bar would, for its enabling and checks.
  void Opened(const char* menu) const { emit Find<QMenu>(menu)->aboutToShow(); }
  // One letter per action: "X" checked, "x" not, upper or lower case "-"
  // when disabled ("#" checked).
  std::string States(std::initializer_list<const char*> names) const {
    // The letters come in the order of the names, so a position in an expected string belongs to
    // the action at that position in the call. An enabled checked action followed by a disabled
    // unchecked one gives "X-".
    std::string states;
    for (const char* name : names) {
      const QAction* action = Action(name);
      if (action->isEnabled())
        states += action->isChecked() ? 'X' : 'x';
      else
        states += action->isChecked() ? '#' : '-';
    }
    return states;
  }

  // The same instance the controller code reaches through CModel::Instance(), so a setter called
  // here acts on what the window shows.
  std::shared_ptr<CModel> model_;
};

TEST_F(MenusTest, OptionsShowTheModelAndWriteTheUsersSettings) {
  // The first three letters are the compression choices none, best size and best speed, the last
  // two the reconnect and keep settings that SetUp switched on. Compression 1 therefore gives
  // "xXxXX".
  const std::pair<int, std::string> defaults[] = {{0, "XxxXX"}, {1, "xXxXX"}, {2, "xxXXX"}};
  for (const auto& [compression, states] : defaults) {
    model_->SetDefaultCompression(compression);
    Opened("menuOptions");
    EXPECT_EQ(States({"actionOptionsDefaultCompressionNone",
                      "actionOptionsDefaultCompressionBestsize",
                      "actionOptionsDefaultCompressionBestspeed",
                      "actionOptionsAutoReconnectDevices", "actionOptionsKeepConnectionsActive"}),
              states)
        << compression;
  }
  // Both are switched off so that the triggers below toggle them on and have "1" to store.
  model_->SetAutoReconnect(false);
  model_->SetKeepDevices(false);
  Opened("menuOptions");
  EXPECT_EQ(States({"actionOptionsAutoReconnectDevices", "actionOptionsKeepConnectionsActive"}),
            "xx");

  // Each choice goes to gui.conf at once; the compression group is exclusive.
  const struct {
    const char* action;
    const char* key;
    std::string value;
  } triggers[] = {
      {"actionOptionsDefaultCompressionNone", "default_compression", "0"},
      {"actionOptionsDefaultCompressionBestsize", "default_compression", "1"},
      {"actionOptionsDefaultCompressionBestspeed", "default_compression", "2"},
      {"actionOptionsAutoReconnectDevices", "auto_reconnect", "1"},
      {"actionOptionsKeepConnectionsActive", "keep_dev", "1"},
  };
  // The order matters: best speed is the last compression choice triggered, which is why the model
  // ends at 2 and the group at "xxX". The fallback "absent" tells a key that was never written
  // from one with a wrong value.
  for (const auto& t : triggers) {
    Action(t.action)->trigger();
    EXPECT_EQ(GuiSettings::Get(t.key, std::string("absent")), t.value) << t.action;
  }
  EXPECT_EQ(model_->DefaultCompression(), 2);
  EXPECT_EQ(States({"actionOptionsDefaultCompressionNone",
                    "actionOptionsDefaultCompressionBestsize",
                    "actionOptionsDefaultCompressionBestspeed"}),
            "xxX");
  EXPECT_TRUE(model_->AutoReconnect());
  EXPECT_TRUE(model_->KeepDevices());
  // main.conf belongs to the service's administrator.
  EXPECT_EQ(ReadFile(Settings::Global::def_config_path()).find("default_compression"),
            std::string::npos);

  Action("actionOptionsProxySettings")->trigger();
  EXPECT_EQ(window_->CurrentPage(), kPageProxy);
}

// Settings and tokens are closed to a team member, whatever the link. Logout needs server state 1
// and a real node id, so both "0" and an empty id disable it: a team member on node "L" with state
// 1 gets "--x", the same node with state 0 and no team "xx-".
TEST_F(MenusTest, AccountEntriesFollowTheAccount) {
  const struct {
    bool team_member;
    int server_state;
    std::string node;
    std::string states;  // settings, tokens, logout
  } cases[] = {
      {false, 1, "L", "xxx"}, {true, 1, "L", "--x"}, {false, 0, "L", "xx-"},
      {false, -1, "L", "xx-"}, {false, 1, "0", "xx-"}, {false, 1, "", "xx-"},
  };
  for (const auto& c : cases) {
    model_->SetAccountDetails("me", c.team_member);
    model_->SetServerState(c.server_state);
    model_->SetLocalNodeId(c.node);
    Opened("menuAccount");
    EXPECT_EQ(States({"actionAccountSettings", "actionAccountTokensList", "actionAccountLogout"}),
              c.states)
        << c.team_member << " " << c.server_state << " '" << c.node << "'";
  }
}

TEST_F(MenusTest, AccountActionsOpenTheSiteAndLogOut) {
  UrlRecorder urls;
  // The address holds a plus sign and a space on purpose. Both must arrive escaped in the query,
  // as a bare "+" is commonly decoded there as a space and would name another account.
  model_->SetEmail("a+b@ex ample.org");
  model_->SetLocalNodeId("L7");
  model_->SetServerState(1);
  Action("actionAccountSettings")->trigger();
  Action("actionAccountTokensList")->trigger();
  Action("actionHelpUserGuide")->trigger();
  EXPECT_EQ(Texts(urls), (std::vector<std::string>{
                             WebAddress(web_paths::kAccount) + "/?email=a%2Bb%40ex%20ample.org",
                             WebAddress(web_paths::kTokens), WebAddress(web_paths::kUserGuide)}));

  Action("actionAccountLogout")->trigger();
  // Keeps the last matching call. If the library was never asked to log out, this stays null and
  // the comparison with "L7" fails.
  Json::Value logout;
  for (const Json::Value& call : fake_cv_api::Calls())
    if (call["call"] == "CV_LogoutComputerAsync") logout = call;
  EXPECT_EQ(logout["args"][0], "L7");
}

TEST_F(MenusTest, StatusPageLinksOpenTheSiteOnly) {
  UrlRecorder urls;
  Show(kPageOffline);
  Click("labelOfflineFooter");
  Show(kPageUpgrade);
  Click("buttonDownload");
  EXPECT_EQ(Texts(urls), (std::vector<std::string>{WebAddress(web_paths::kContactsTracked),
                                                   WebAddress(web_paths::kDownload)}));

  // A base that is no web site opens nothing.
  urls.Clear();
  const std::filesystem::path main_conf = Settings::Global::def_config_path();
  std::filesystem::create_directories(main_conf.parent_path());
  // A local file, another scheme and a bare path without a scheme. The window is not rebuilt
  // between them, so the test counts on the address being looked up at the moment of the click.
  for (const char* base : {"file:///etc", "mailto:x@corvane.example", "/usr/bin"}) {
    std::ofstream(main_conf, std::ios::trunc) << R"({"gui_web_base": ")" << base << R"("})";
    Click("buttonDownload");
    Action("actionHelpUserGuide")->trigger();
  }
  std::filesystem::remove(main_conf);
  EXPECT_EQ(Texts(urls), std::vector<std::string>{});
}

// The login and token pages' links take the way of every other link: only
// a web page opens.
TEST_F(MenusTest, LoginPageLinksOpenTheSiteOnly) {
  const char* const labels[] = {"labelLoginForgotPassword", "labelEmailTokenDescription",
                                "labelLoginTokenDescription", "labelLoginFooter"};
  // Each label's link activated as a click on it would; the first one is
  // clicked, its whole text being the link.
  const auto follow = [&] {
    Show(kPageLogin);
    Click(labels[0]);
    for (const char* name : labels) {
      auto* label = Find<QLabel>(name);
      // With openExternalLinks set, QLabel opens the address itself and does not emit
      // linkActivated, so the window's own check of the address would be bypassed.
      EXPECT_FALSE(label->openExternalLinks()) << name;
      if (name != labels[0]) emit label->linkActivated(Href(*label));
    }
  };
  UrlRecorder urls;
  follow();
  const std::string guide = WebAddress(web_paths::kTokenGuide);
  // The addresses follow the order of the labels; the guide appears twice because both token
  // descriptions link to it.
  EXPECT_EQ(Texts(urls), (std::vector<std::string>{WebAddress(web_paths::kRecovery), guide, guide,
                                                   WebAddress(web_paths::kRegistration)}));

  // Built with a base that is no web site, they open nothing.
  urls.Clear();
  const std::filesystem::path main_conf = Settings::Global::def_config_path();
  std::filesystem::create_directories(main_conf.parent_path());
  std::ofstream(main_conf, std::ios::trunc) << R"({"gui_web_base": "file:///etc"})";
  // These labels carry their address in their text, so the window has to be built again after
  // main.conf is written. Otherwise the old links would still be followed.
  window_.reset();
  Open();
  follow();
  std::filesystem::remove(main_conf);
  EXPECT_EQ(Texts(urls), std::vector<std::string>{});
}

TEST_F(MenusTest, ViewIsUsableOnTheDevicePageOnly) {
  const char* const actions[] = {"actionViewShowOfflineNodes", "actionViewShowAllDevices",
                                 "actionViewShowUSBDevices", "actionViewShowSerialPorts",
                                 "actionViewShowTrafficForConnectedDevice"};
  // States() takes an initializer list, which an array does not convert to, hence the elements one
  // by one.
  const auto states = [&] {
    return States({actions[0], actions[1], actions[2], actions[3], actions[4]});
  };
  Show(kPageNoService);
  model_->SetShowOfflineNodes(false);
  model_->SetShowTraffic(false);
  Opened("menuView");
  // Away from the device page all five are disabled. The second still reads "#" because USB
  // devices and serial ports are both on from SetUp, which counts as showing all devices.
  EXPECT_EQ(states(), "-#---");

  // The middle three letters act as one choice: both kinds on checks only "all devices" ("#--"),
  // USB alone "-#-", serial ports alone "--#", and neither leaves all three unchecked.
  const struct {
    bool usb, serial, offline, traffic;
    std::string states;
  } cases[] = {
      // The three device filters are hidden: they read as disabled.
      {true, true, true, true, "X#--X"},
      {true, false, false, true, "x-#-X"},
      {false, true, true, false, "X--#x"},
      {false, false, false, false, "x---x"},
  };
  Show(kPageDevices);
  for (const auto& c : cases) {
    model_->SetShowUsbDevices(c.usb);
    model_->SetShowSerialPorts(c.serial);
    model_->SetShowOfflineNodes(c.offline);
    model_->SetShowTraffic(c.traffic);
    Opened("menuView");
    EXPECT_EQ(states(), c.states) << c.usb << c.serial << c.offline << c.traffic;
  }

  // The last case left traffic off, so this trigger turns it on and stores "1".
  Action("actionViewShowTrafficForConnectedDevice")->trigger();
  EXPECT_TRUE(model_->ShowTraffic());
  EXPECT_EQ(GuiSettings::Get("show_traffic", std::string()), "1");
}

TEST_F(MenusTest, AboutRunsItsBoxModallyWithoutParent) {
  // Filled in only while the box is open; it stays empty, and the check below fails, if no box
  // appears.
  std::string shown;
  WithPopup([&] { Action("actionHelpAbout")->trigger(); },
            [&](QWidget* box) {
              shown = box->metaObject()->className();
              EXPECT_EQ(box->parentWidget(), nullptr);
            });
  EXPECT_EQ(shown, "CAboutDialog");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MenusTest, TitleFollowsTheAccountFromAnyThread) {
  EXPECT_EQ(window_->windowTitle(), "Welcome to Corvane");
  // The join blocks the window's thread until the setter returns, so a setter that waited for that
  // thread would hang here. The title may change only once events run again, which is why the
  // checks poll with Until().
  const auto from_thread = [](auto call) {
    std::thread thread(call);
    thread.join();
  };
  from_thread([&] { model_->SetEmail("bob@example.com"); });
  EXPECT_TRUE(Until([&] { return window_->windowTitle() == "bob@example.com - Corvane"; }))
      << window_->windowTitle().toStdString();
  from_thread([&] {
    // The member's email equals the one set above, so the title shows that member's nick, "@bob",
    // in place of the address.
    model_->SetTeamInfo(Parse(R"({"name": "Lab", "m": {
        "1": {"nick": "bob", "email": "bob@example.com", "st": "ok"}}})"));
  });
  EXPECT_TRUE(Until([&] { return window_->windowTitle() == "@bob - Team: Lab - Corvane"; }))
      << window_->windowTitle().toStdString();
  // The team is still set at this point; without an email the title falls back to the welcome text
  // all the same.
  model_->ClearEmail();
  EXPECT_TRUE(Until([&] { return window_->windowTitle() == "Welcome to Corvane"; }));
}

TEST_F(MenusTest, OfflinePageOffersToDisconnectAll) {
  model_->SetLocalNodeId("L");
  // The state "connected" names "L" as the client, the local node id set above, so there is a
  // connection of this computer to end.
  model_->UpdateNode(Computer("R", "online", "", false, {{"d1", "connected"}}));
  for (const int server_state : {0, 1}) {
    SCOPED_TRACE(server_state);
    model_->SetServerState(server_state);
    Show(kPageOffline);
    QWidget* panel = Widget("offlineDisconnectWidget");
    QWidget* footer = Widget("labelOfflineFooter");
    EXPECT_FALSE(panel->isVisible()) << "entering starts without the panel";
    // The panel comes up some time after the page is entered and takes the footer's place; the two
    // are not shown together.
    ASSERT_TRUE(Until([&] { return panel->isVisible(); }));
    EXPECT_FALSE(footer->isVisible());
    // Left and entered again, the page starts without it.
    Show(kPageNoService);
    Show(kPageOffline);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(footer->isVisible());
    ASSERT_TRUE(Until([&] { return panel->isVisible(); }));

    // The first round expects one library call and the second none, so the count has to start
    // afresh in each round.
    fake_cv_api::SetScenario(Json::Value(Json::objectValue));
    Click("labelOfflineDisconnectAll");
    // With the server link up the service ends the connections itself.
    EXPECT_EQ(CountLibraryCalls("CV_DisconnectAllAsync"), server_state == 1 ? 0 : 1);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(footer->isVisible());
    // Leaves the offline page so that the next round enters it anew and again starts without the
    // panel.
    Show(kPageNoService);
  }
  // SetUp does not remove nodes, so "R" would otherwise stay in the shared model for later tests.
  model_->RemoveNode("R");
}

}  // namespace
}  // namespace corvane::testing
