/*
 * Drives a CInvitesItemWidget through its child widgets and public methods, then checks what it
 * shows, what it asks the library to do and what it stores in the GUI settings. The tests hand the
 * row a record from Shared() and read back labels, combo box choices or the calls that Sent()
 * gives as text lines. Sent() also uses up what it returns, so expectations count the calls since
 * the previous Sent(), and several tests call it once after building the row to start from
 * nothing.
 */
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "gui/gui_settings.h"
#include "gui/hoverable_label.h"
#include "gui/invites_item_widget.h"
#include "tests/gui/row_fixture.h"

namespace corvane::testing {
namespace {

using Lines = std::vector<std::string>;

// The choices test makes "me" the own nick and expects it to be missing from the list; the sending
// test expects "@alice" to turn into the address given here.
const char* kTeam = R"({"name": "Lab", "m": {
    "1": {"nick": "alice", "email": "alice@example.com", "st": "ok"},
    "2": {"nick": "me", "email": "me@example.com", "st": "ok"}}})";

// Gives a new record on each call, so a second one passed to SetDevice replaces the row's record
// instead of changing it in place. The map goes from invite id to address and state, and the id is
// what a delete call carries.
std::shared_ptr<BaseDeviceInfo> Shared(
    std::map<std::string, std::pair<std::string, std::string>> invites = {}) {
  auto record = std::make_shared<UsbDeviceInfo>();
  record->node_id = "L";
  record->device_id = "d1";
  // Node id and device id joined by a bar; the last test puts the same text into the model as the
  // share settings key.
  record->key = "L|d1";
  record->local = record->own_account = record->node_online = true;
  record->invites = std::move(invites);
  return record;
}

class InvitesItemWidgetTest : public RowTest {
 protected:
  static QComboBox* Field(const CInvitesItemWidget& row) {
    return row.findChild<QComboBox*>("inviteField");
  }
  static QPushButton* Send(const CInvitesItemWidget& row) {
    return row.findChild<QPushButton*>("sendButton");
  }
  static Lines Choices(const CInvitesItemWidget& row) {
    Lines choices;
    for (int i = 0; i < Field(row)->count(); ++i)
      choices.push_back(Field(row)->itemText(i).toStdString());
    return choices;
  }
  // Clears first because keyClicks adds to the text already there. Real key events also make the
  // line edit emit textEdited, which setText would not.
  static void Type(const CInvitesItemWidget& row, const char* text) {
    Field(row)->lineEdit()->clear();
    QTest::keyClicks(Field(row)->lineEdit(), text);
  }
  static std::string Remembered() { return GuiSettings::Get("invites_autocomplete", ""); }
};

TEST_F(InvitesItemWidgetTest, HeightFollowsTheInvites) {
  CInvitesItemWidget row(Shared(), nullptr);
  EXPECT_EQ(row.kind(), 4);
  EXPECT_EQ(row.rowSizeHint(), QSize(0, 83));
  row.SetDevice(Shared({{"1", {"a@example.com", "created"}},
                        {"2", {"b@example.com", "accepted"}},
                        {"3", {"c@example.com", "created"}}}));
  EXPECT_EQ(row.rowSizeHint(), QSize(0, 167));
  Lines shown;
  // findChildren searches at any depth, so labels nested inside the row's invite lines are found
  // too; the check is for presence, not for order or number.
  for (const QLabel* label : row.findChildren<QLabel*>())
    if (!label->text().isEmpty()) shown.push_back(label->text().toStdString());
  for (const char* text : {"a@example.com", "b@example.com", "Accepted", "Sent", "Delete"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), text), shown.end()) << text;
  // A null record leaves the size at the last value, 167, and does not bring back the 83 of an
  // empty row.
  row.SetDevice(nullptr);
  EXPECT_EQ(row.rowSizeHint(), QSize(0, 167));
}

TEST_F(InvitesItemWidgetTest, ChoicesAreNicksThenRememberedAddresses) {
  model_->SetTeamInfo(Parse(kTeam));
  model_->SetNick("me");
  // The addresses are the member names of a JSON object. They are stored with zed first, yet bob
  // is expected first in the list.
  GuiSettings::Set("invites_autocomplete", R"({"zed@example.com":"","bob@example.com":""})");
  CInvitesItemWidget row(Shared(), nullptr);
  EXPECT_EQ(Choices(row), (Lines{"@alice", "bob@example.com", "zed@example.com"}));
  EXPECT_EQ(Field(row)->currentIndex(), -1);
  Type(row, "bo");
  row.SetDevice(Shared());
  EXPECT_EQ(Field(row)->currentIndex(), -1);
  EXPECT_EQ(Field(row)->currentText().toStdString(), "bo");  // a rebuild keeps what is typed

  // Valid JSON that is not an object adds no addresses, while the team nicks still appear.
  GuiSettings::Set("invites_autocomplete", "[1, 2]");
  row.SetDevice(Shared({{"1", {"a@example.com", "created"}}}));
  EXPECT_EQ(Choices(row), Lines{"@alice"});
  EXPECT_EQ(Field(row)->currentText().toStdString(), "");  // an invite came: the field clears
}

TEST_F(InvitesItemWidgetTest, SendEnablesForAnAddressOrATeamNick) {
  CInvitesItemWidget row(Shared(), nullptr);
  struct Case {
    const char* text;
    bool team_member;
    bool enabled;
  } cases[] = {
      {"", false, false},          {"@", true, false},        {"@alice", false, false},
      {"@alice", true, true},      {"a@example.com", false, true}, {"a@b", false, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.text);
    model_->SetAccountDetails("Me", each.team_member);
    Type(row, each.text);
    EXPECT_EQ(Send(row)->isEnabled(), each.enabled);
  }
}

TEST_F(InvitesItemWidgetTest, SendingInvitesAndRemembersTypedAddresses) {
  model_->SetTeamInfo(Parse(kTeam));
  model_->SetAccountDetails("Me", true);
  CInvitesItemWidget row(Shared(), nullptr);
  Sent();

  Type(row, "@alice");
  row.sendInvite();
  EXPECT_EQ(Sent(), Lines{R"(CV_MakeInviteAsync ["L","d1","alice@example.com",-1])"});
  EXPECT_EQ(Remembered(), "");

  // The same address sent twice makes two calls but leaves one remembered entry, since addresses
  // are stored as member names. The Return key on the row has to send as sendInvite() does.
  for (int i = 0; i < 2; ++i) {
    Type(row, "new@example.com");
    QTest::keyClick(&row, Qt::Key_Return);
  }
  EXPECT_EQ(Sent().size(), 2u);
  Json::Value remembered;
  ASSERT_TRUE(Core::ParseJson(Remembered(), remembered));
  EXPECT_EQ(remembered.getMemberNames(), std::vector<std::string>{"new@example.com"});

  // The own address: a tool tip, nothing sent or remembered.
  Type(row, "me@example.com");
  row.sendInvite();
  EXPECT_EQ(Sent(), Lines{});
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text().toStdString(),
            "This email address is registered with your own account");
  ASSERT_TRUE(Core::ParseJson(Remembered(), remembered));
  EXPECT_EQ(remembered.size(), 1u);
}

TEST_F(InvitesItemWidgetTest, DeleteAsksOnlyForAnAcceptedInvite) {
  const auto record = Shared({{"1", {"a@example.com", "created"}},
                              {"2", {"b@example.com", "accepted"}}});
  CInvitesItemWidget row(record, nullptr);
  Sent();
  row.deleteInvite("a@example.com");
  // The address is looked up in the record and its id "1" is sent; a "created" invite goes without
  // a question.
  EXPECT_EQ(Sent(), Lines{R"(CV_DelInviteAsync ["1",-1])"});

  for (const auto button : {QMessageBox::Cancel, QMessageBox::Ok}) {
    std::string text;
    // The message box blocks deleteInvite, so the second callable has to answer it while the first
    // is still running.
    WithPopup([&] { row.deleteInvite("b@example.com"); },
              [&](QWidget* shown) {
                auto* box = qobject_cast<QMessageBox*>(shown);
                ASSERT_NE(box, nullptr);
                text = box->text().toStdString();
                box->button(button)->click();
              });
    EXPECT_EQ(text, "Invite to b@example.com will be deleted.");
    EXPECT_EQ(Sent(), button == QMessageBox::Ok ? Lines{R"(CV_DelInviteAsync ["2",-1])"}
                                                : Lines{});
  }
  row.deleteInvite("nobody@example.com");
  EXPECT_EQ(Sent(), Lines{});
}

TEST_F(InvitesItemWidgetTest, DeleteLinkRunsAfterTheClick) {
  CInvitesItemWidget row(Shared({{"1", {"a@example.com", "created"}}}), nullptr);
  Sent();
  auto* link = row.findChild<CBlueHoverableLabel*>();
  ASSERT_NE(link, nullptr);
  emit link->clicked();
  EXPECT_EQ(Sent(), Lines{});
  // Polls Calls() directly, because Sent() would take the call away before the check below. The
  // wait keeps the event loop running, which lets the postponed delete happen.
  EXPECT_TRUE(QTest::qWaitFor([] { return !fake_cv_api::Calls().empty(); }, 20000));
  EXPECT_EQ(Sent(), Lines{R"(CV_DelInviteAsync ["1",-1])"});
}

TEST_F(InvitesItemWidgetTest, EscapeAndTheCrossCloseTheShareSettings) {
  CInvitesItemWidget row(Shared(), nullptr);
  model_->SetShareSettingsKey("L|d1");
  QTest::keyClick(&row, Qt::Key_Escape);
  EXPECT_EQ(model_->ShareSettingsKey(), "");
  model_->SetShareSettingsKey("L|d1");
  emit row.findChild<CHoverableLabel*>("close")->clicked();
  EXPECT_EQ(model_->ShareSettingsKey(), "");
}

}  // namespace
}  // namespace corvane::testing
