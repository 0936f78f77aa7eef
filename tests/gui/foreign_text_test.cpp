// Texts from the server and from other accounts (computer and device names,
// descriptions, nicks, e-mail addresses, banners, the server's version)
// show as they read in every widget, bar and dialog, never as markup.
#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "gui/about_dialog.h"
#include "gui/banners_panel.h"
#include "gui/controller.h"
#include "gui/error_dialog.h"
#include "gui/header_item_widget.h"
#include "gui/invites_item_widget.h"
#include "gui/notification_widget.h"
#include "gui/usb_item_widget.h"
#include "tests/gui/gui_eventually.h"
#include "tests/gui/row_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

// A bold tag and a link, so a widget that takes it for rich text shows only "xy", and the final
// search for the whole string fails.
constexpr const char* kMarkup = R"(<b>x</b><a href="http://e">y</a>)";
// Team members' addresses, whose nicks hold the markup.
constexpr const char* kMember = "ann@example.com";
// The nick of this address is the markup with a "2" after it, so the two members differ while a
// search for kMarkup still finds either nick.
constexpr const char* kOtherMember = "bob@example.com";

// What a reader sees of a text shown in `format`.
QString Seen(const QString& text, Qt::TextFormat format) {
  // AutoText leaves the choice to Qt, so Qt's own test decides here too. It finds tags in kMarkup,
  // which sends an AutoText label through the document below just like a rich text one.
  if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
    return text;
  // The document drops tags and decodes entities: raw markup comes out as "xy", escaped markup
  // comes out as the original string. A widget can therefore pass with a plain text format or by
  // escaping.
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}
// A missing label gives a placeholder without the markup, so the case fails with a readable
// message instead of a crash.
QString Seen(const QLabel* label) {
  return label != nullptr ? Seen(label->text(), label->textFormat()) : QString("<no label>");
}
QString Seen(const QMessageBox* box) { return Seen(box->text(), box->textFormat()); }

Json::Value Device(const std::string& id, const std::string& name) {
  Json::Value device(Json::objectValue);
  device["kind"] = "usbdevice";
  device["id_device"] = id;
  device["name"] = name;
  device["status"] = "online";
  device["access"] = "allow";
  return device;
}

Json::Value Invite(const std::string& id, const std::string& email) {
  Json::Value invite(Json::objectValue);
  invite["id_invite"] = id;
  invite["email"] = email;
  invite["status"] = "accepted";
  return invite;
}

// Fills one window with three computers, "L", "O" and "F", whose names, devices and invites carry
// the markup. The helpers find a row, label or modal box and return its text as a reader sees it.
// Each case works on this same window and model.
class ForeignTextTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    model_ = CModel::Instance();
    ListWholeAccount();
    Json::Value team;
    team["name"] = "Lab";
    team["m"]["1"]["email"] = kMember;
    team["m"]["1"]["nick"] = kMarkup;
    team["m"]["1"]["st"] = "ok";
    team["m"]["2"]["email"] = kOtherMember;
    team["m"]["2"]["nick"] = std::string(kMarkup) + "2";
    team["m"]["2"]["st"] = "ok";
    model_->SetTeamInfo(team);
    Open();
    model_->SetLocalNodeId("L");
    Show(kPageDevices);

    // This computer's device, used by the own computer "O" named in markup.
    Json::Value keyboard = Device("l1", "Keyboard");
    keyboard["connect_info"]["status"] = "done";
    // Ties the keyboard to "O" by id alone. The name its row has to show arrives with the event
    // for "O" further down.
    keyboard["connect_info"]["id_comp_client"] = "O";
    Changed("L", "This computer", "", true, {keyboard});
    // "O": a name, a device name and a description in markup; the device
    // shared with an address whose nick is markup.
    Json::Value camera = Device("o1", kMarkup);
    camera["description"] = kMarkup;
    // The invite carries a plain address, so markup can reach the row only through the nick the
    // team information gives for that address.
    camera["invites"].append(Invite("1", kMember));
    Changed("O", kMarkup, "", false, {camera});
    // "F" of another account whose address is markup; its device was
    // shared with an address the server gives in markup.
    Json::Value scope = Device("f1", kMarkup);
    // No team member has this address, so there is no nick to show in its place.
    scope["invites"].append(Invite("9", kMarkup));
    Changed("F", kMarkup, kMarkup, false, {scope});
    // The key is the computer id and the device id joined by a bar, the same form DeviceRow() and
    // the row error case look for.
    model_->SetShareSettingsKey("O|o1");
    model_->SetRowError("O", "o1", kMarkup, kMarkup);
    Json::Value banners;
    banners["banners"]["a"]["valid"] = "true";
    banners["banners"]["a"]["text"] = kMarkup;
    model_->SetBanners(banners);
    // Lets the window work through what the model and controller have queued before a case looks
    // for rows.
    QApplication::processEvents();
  }
  // The model comes from CModel::Instance() and is shared beyond this test, so the team and the
  // driver flag, account details and share settings key that SetUp or the cases set are reset
  // before the window fixture goes down.
  void TearDown() override {
    model_->SetTeamInfo(Json::Value(Json::objectValue));
    model_->Team().Clear();
    model_->ClearAccountDetails();
    model_->SetUsbDriverOk(false);
    model_->ClearShareSettingsKey();
    WindowTest::TearDown();
  }

  // Hands the controller a computer_changed event directly, without going through the fake
  // library. An empty `email` leaves the key out altogether instead of sending an empty string;
  // only "F" is given one.
  static void Changed(const std::string& id, const std::string& name, const std::string& email,
                      bool local, const std::vector<Json::Value>& devices) {
    Json::Value event;
    event["event"] = "computer_changed";
    // A reference into `event`: naming the member creates it, and the lines below fill it in
    // place.
    Json::Value& computer = event["comp_info"];
    computer["id_comp"] = id;
    computer["comp_name"] = name;
    computer["status"] = "online";
    computer["local"] = local;
    if (!email.empty()) computer["email"] = email;
    // Set as an array first, so a computer without devices would still send an empty list and not
    // null.
    computer["devices"] = Json::Value(Json::arrayValue);
    for (const Json::Value& device : devices) computer["devices"].append(device);
    CController::Instance()->ProcessDllEvents(event);
  }

  QListWidget* List() const { return Find<QListWidget>("listDevices"); }
  // Walks the list from the top and returns the first row of type Row that `match` accepts, or
  // null. Rows of another kind fail the cast and are skipped, so `match` sees only its own type.
  template <class Row>
  Row* RowOf(const std::function<bool(Row&)>& match) const {
    for (int row = 0; row < List()->count(); ++row) {
      auto* widget = qobject_cast<Row*>(List()->itemWidget(List()->item(row)));
      if (widget != nullptr && match(*widget)) return widget;
    }
    return nullptr;
  }
  CHeaderItemWidget* Computer(const std::string& id) const {
    return RowOf<CHeaderItemWidget>([&](CHeaderItemWidget& r) { return r.Node()->node_id == id; });
  }
  CUsbItemWidget* DeviceRow(const std::string& key) const {
    // `key` is the full form, such as "O|o1", not the bare device id.
    return RowOf<CUsbItemWidget>([&](CUsbItemWidget& r) { return r.Device()->id() == key; });
  }
  // Each label of the row whose text holds the markup, as a reader sees it.
  template <class Row>
  static QStringList Labels(const Row* row) {
    // Picks labels by their raw text, so the row's other labels don't count. A label holding
    // escaped markup isn't picked either, and a row with no other match then yields the
    // placeholder and fails.
    QStringList seen;
    if (row == nullptr) return {"<no row>"};
    for (const QLabel* label : row->template findChildren<QLabel*>())
      if (label->text().contains("x</b>")) seen << Seen(label);
    return seen.isEmpty() ? QStringList{"<no label>"} : seen;
  }

  static Json::Value Result(const char* word) {
    Json::Value result;
    result["error"] = word;
    return result;
  }
  // Runs `command` as command 41 of `call`, which the fake library accepts,
  // then hands the controller its result, as the library does once the
  // command is noted.
  static void Run(const char* call, const std::function<void()>& command,
                  const Json::Value& result) {
    Json::Value scenario;
    scenario["answers"][call]["result"] = 41;
    // The scenario has to be in place before `command` runs, because the call takes its answer
    // from it.
    fake_cv_api::SetScenario(scenario);
    command();
    CController::Instance()->ProcessDllEvents(result);
  }
  // What a reader sees in the message box that `start` leads to.
  static QStringList BoxText(const std::function<void()>& start) {
    QStringList seen;
    WhenModal(start, [&](QWidget* shown) {
      // A modal widget of another type adds nothing, so the list stays empty and the test reports
      // that nothing showed.
      if (auto* box = qobject_cast<QMessageBox*>(shown)) seen << Seen(box);
    });
    return seen;
  }
  // Runs `start`, which leads to a modal box or dialog, and gives `inspect`
  // the first one that shows; it is closed afterwards.
  static void WhenModal(const std::function<void()>& start,
                        const std::function<void(QWidget*)>& inspect) {
    // Set by the popup callback and awaited by the starter, so both lambdas must refer to this one
    // variable.
    bool seen = false;
    WithPopup(
        [&] {
          start();
          // `start` may return before the box is up, so events run for up to 20 seconds until it
          // shows. If `start` itself blocks in the box, the flag is already set on return and the
          // wait ends at once.
          EXPECT_TRUE(QTest::qWaitFor([&] { return seen; }, 20000));
        },
        [&](QWidget* shown) {
          seen = true;
          inspect(shown);
        });
  }

  std::shared_ptr<CModel> model_;
};

// Each entry brings its text on screen, if SetUp has not done so, and returns what a reader sees.
// The entries run in order on one window, so those that change the page or the e-mail address set
// them again before they return.
TEST_F(ForeignTextTest, ShowsAsItReadsEverywhere) {
  const struct {
    const char* where;
    std::function<QStringList()> seen;
  } cases[] = {
      {"own computer's row", [&] { return Labels(Computer("O")); }},
      {"another account's computer row", [&] { return Labels(Computer("F")); }},
      {"device row: name and description", [&] { return Labels(DeviceRow("O|o1")); }},
      {"device row: connected to a named computer", [&] { return Labels(DeviceRow("L|l1")); }},
      {"share settings: the invited nick",
       [&] {
         // Takes the first invite row there is. The settings key names "O|o1", whose one invite is
         // for kMember, so the text to find is that member's nick.
         return Labels(RowOf<CInvitesItemWidget>([](CInvitesItemWidget&) { return true; }));
       }},
      {"banner",
       [&] {
         return QStringList{Seen(window_->banners_panel()->Banners().value(0)->MessageLabel())};
       }},
      {"row error",
       [&] {
         return QStringList{Seen(RowOf<CNotificationWidget>([](CNotificationWidget& bar) {
                                   return bar.Info()->key == "O|o1";
                                 })->MessageLabel())};
       }},
      {"invite notice on the devices page",
       [&] {
         Json::Value parameters;
         // kMember is already invited to this device, so the other member is used; the notice has
         // to show the nick ending in "2".
         parameters["email"] = kOtherMember;
         Json::Value result = Result("OK");
         result["id_invite"] = "2";
         Run("CV_MakeInviteAsync",
             [] { CController::Instance()->AddInvite("O", "o1", kOtherMember); },
             CommandResult("AddInvite", parameters, result));
         // The notice may come only after further events. If it never does, the expectation fails,
         // and the null check below keeps the case from reading a missing bar.
         EXPECT_TRUE(Until([&] { return window_->banners_panel()->Notification() != nullptr; }));
         CNotificationWidget* bar = window_->banners_panel()->Notification();
         return bar ? QStringList{Seen(bar->MessageLabel())} : QStringList{"<no bar>"};
       }},
      {"page notification, and the tool tip of one too long to fit",
       [&] {
         Show(kPageOffline);
         // Twenty copies of the 32 characters make 640, far more than the bar resized to 300
         // pixels can show. The label must still hold one whole copy for the case to pass.
         emit window_->show_page_notification(1, QString(kMarkup).repeated(20).toStdString());
         CNotificationWidget* bar = window_->page_notification();
         if (bar == nullptr) return QStringList{"<no bar>"};
         bar->resize(300, 30);
         // A tool tip has no text format of its own and Qt guesses from the text, so it is judged
         // as AutoText. Raw markup would lose its tags here.
         QStringList seen{Seen(bar->MessageLabel()),
                          Seen(bar->MessageLabel()->toolTip(), Qt::AutoText)};
         // Back to the devices page, where the later cases start.
         Show(kPageDevices);
         return seen;
       }},
      {"error dialog: a computer without the driver",
       [&] {
         QStringList seen;
         model_->SetUsbDriverOk(true);
         const auto connect = [] {
           Run("CV_ConnectDeviceAsync",
               [] { CController::Instance()->ConnectRemoteDev("F", "f1", "lz4", false, false); },
               CommandResult("ConnectDevice", Json::Value(), Result("no_driver")));
         };
         // BoxText() reads message boxes only, and this is a CErrorDialog. With any other dialog
         // `seen` stays empty and the case fails.
         WhenModal(connect, [&](QWidget* shown) {
           auto* dialog = qobject_cast<CErrorDialog*>(shown);
           if (dialog == nullptr) return;
           seen << Seen(dialog->TextLabel());
           // Gives the dialog a turn of the event loop to lay out and paint before it is grabbed.
           QApplication::processEvents();
           EXPECT_TRUE(GrabShot(*dialog, "window", "error_dialog_4_markup"));
         });
         return seen;
       }},
      {"message box: a nick invited again",
       [&] { return BoxText([&] { CController::Instance()->AddInvite("O", "o1", kMember); }); }},
      {"message box: an invited nick not registered",
       [&] {
         // "l1" has no invites, unlike "o1" in the case above, so the command goes out and the box
         // comes from the failed result.
         Json::Value parameters;
         parameters["email"] = kMember;
         return BoxText([&] {
           Run("CV_MakeInviteAsync",
               [] { CController::Instance()->AddInvite("L", "l1", kMember); },
               CommandResult("AddInvite", parameters, Result("user_not_found")));
         });
       }},
      {"question before declining a device shared by another account",
       [&] { return BoxText([&] { DeviceRow("F|f1")->DeleteInvite(); }); }},
      {"About box: the server's version and the user name",
       [&] {
         // The texts go into the model before the dialog is built, because its labels are read
         // straight after the constructor without showing it or running events.
         model_->SetServerVersion(kMarkup);
         model_->SetAccountDetails(kMarkup, false);
         CAboutDialog about(nullptr);
         return QStringList{Seen(about.findChild<QLabel*>("labelServerVersion")),
                            Seen(about.findChild<QLabel*>("labelUsername"))};
       }},
      {"About box: the team member's nick",
       [&] {
         // The team lists this address, so the label can show its nick in place of a user name,
         // which is empty here.
         model_->SetEmail(kMember);
         model_->SetAccountDetails("", true);
         CAboutDialog about(nullptr);
         const QStringList seen{Seen(about.findChild<QLabel*>("labelTeamMember"))};
         // Puts back an address that is in no team entry, once the label has been read.
         model_->SetEmail("me@example.com");
         return seen;
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.where);
    const QStringList seen = each.seen();
    // Without this check an empty list would pass, as the loop below would have nothing to
    // compare. It ends the whole test, while a wrong text lets the remaining cases run.
    ASSERT_FALSE(seen.isEmpty()) << "nothing showed";
    for (const QString& text : seen)
      EXPECT_TRUE(text.contains(kMarkup)) << text.toStdString();
  }
}

}  // namespace
}  // namespace corvane::testing
