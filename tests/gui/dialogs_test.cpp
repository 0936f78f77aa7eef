/*
 * Builds the error dialog and the about dialog for real and checks their size, texts, buttons and
 * label visibility, saving pictures of several states. For the error dialog a type number decides
 * which buttons appear and which web page the left one opens; a recorder collects the opened
 * addresses. The about dialog takes its version and account lines from the shared model, so each
 * test sets the model first and then builds a new dialog. That model outlives a single test, so
 * the tests clear what they set.
 */
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "core/platform.h"
#include "gui/about_dialog.h"
#include "gui/custom_push_button.h"
#include "gui/error_dialog.h"
#include "gui/model.h"
#include "gui/web_addresses.h"
#include "tests/support/gui_shot.h"
#include "tests/support/url_recorder.h"

namespace corvane::testing {
namespace {

// Edges in the inclusive sense of QRect, where right is x + width - 1. The box 192-291 by 170-199
// is therefore 100 pixels wide and 30 high.
struct Box {
  int x, right, y, bottom;
};

// geometry() is relative to the parent, so the numbers are positions inside the dialog.
Box BoxOf(const QWidget* widget) {
  const QRect r = widget->geometry();
  return {r.x(), r.right(), r.y(), r.bottom()};
}

bool operator==(const Box& a, const Box& b) {
  return a.x == b.x && a.right == b.right && a.y == b.y && a.bottom == b.bottom;
}

// Lets GoogleTest print the edges when two boxes differ, where it would otherwise show raw bytes.
std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "x " << b.x << "-" << b.right << ", y " << b.y << "-" << b.bottom;
}

TEST(ErrorDialog, ButtonsPerType) {
  struct Case {
    int type;
    const char* left;  // nullptr: none
    bool left_blue;
    const char* right;
  };
  // The type decides both the texts and the places. A single button stands in the middle: 192
  // pixels are free to its left and 193 to its right in a dialog 485 wide. A pair leaves 117 and
  // 118 pixels outside and 50 between the buttons.
  const Case cases[] = {
      {3, "Contact us", false, "Ok"},        {14, "Contact us", false, "Ok"},
      {4, "Help", false, "Ok"},              {10, "Open website", true, "Close"},
      {9, nullptr, false, "Close"},          {0, nullptr, false, "Close"},  // unknown: as 9
      {42, nullptr, false, "Close"},
  };
  for (const Case& c : cases) {
    CErrorDialog dialog(c.type, "Caption", "Header", "Body text", nullptr);
    EXPECT_EQ(dialog.objectName(), "CErrorDialog");
    EXPECT_EQ(dialog.size(), QSize(485, 235));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.windowTitle(), "Caption");
    ASSERT_NE(dialog.RightButton(), nullptr);
    EXPECT_NE(qobject_cast<CGreyPushButton*>(dialog.RightButton()), nullptr);
    EXPECT_EQ(dialog.RightButton()->text(), c.right) << "type " << c.type;
    if (c.left == nullptr) {
      EXPECT_EQ(dialog.LeftButton(), nullptr) << "type " << c.type;
      EXPECT_EQ(BoxOf(dialog.RightButton()), (Box{192, 291, 170, 199})) << "type " << c.type;
      // Without a left button the checks below would use a null pointer, so the case ends here.
      continue;
    }
    ASSERT_NE(dialog.LeftButton(), nullptr) << "type " << c.type;
    EXPECT_EQ(dialog.LeftButton()->text(), c.left);
    // Compares two yes-or-no answers, so a blue button where a plain one belongs fails just as a
    // missing blue one does.
    EXPECT_EQ(qobject_cast<CBluePushButton*>(dialog.LeftButton()) != nullptr, c.left_blue);
    EXPECT_EQ(BoxOf(dialog.LeftButton()), (Box{117, 216, 170, 199})) << "type " << c.type;
    EXPECT_EQ(BoxOf(dialog.RightButton()), (Box{267, 366, 170, 199})) << "type " << c.type;
  }
}

TEST(ErrorDialog, TypeSevenKeepsOnlyItsTitle) {
  CErrorDialog dialog(7, "Caption", "Header", "Body", nullptr);
  EXPECT_EQ(dialog.windowTitle(), "Caption");
  // findChildren searches at all depths, so 0 means that neither labels nor buttons were made for
  // this type.
  EXPECT_EQ(dialog.findChildren<QWidget*>().size(), 0);
}

TEST(ErrorDialog, HeaderCentredAndBodyInTheBandAboveTheButtons) {
  CErrorDialog dialog(9, "Caption", "Cannot log in", "Ask your team administrator.", nullptr);
  const QLabel* header = dialog.HeaderLabel();
  const QLabel* body = dialog.TextLabel();
  EXPECT_EQ(header->y(), 30);
  // Compares the space left and right of the header. One pixel of difference is allowed, since an
  // odd remainder cannot be split evenly.
  EXPECT_LE(std::abs(header->x() - (485 - header->width() - header->x())), 1) << "centred";
  EXPECT_EQ(header->font().family(), "Open Sans");
  EXPECT_EQ(header->font().pointSize(), 14);
  EXPECT_EQ(body->font().pointSize(), 8);
  EXPECT_TRUE(body->wordWrap());
  EXPECT_EQ(body->x(), 40);
  const int header_bottom = header->y() + header->height();
  // The band runs from the bottom of the header to y 170, the top of the buttons, and the body is
  // centred in it. If the header ended at 60 and the body were 20 high, it would start at 60 +
  // (170 - 60 - 20) / 2 = 105.
  EXPECT_EQ(body->y(), header_bottom + (170 - header_bottom - body->height()) / 2);

  // A body too long for one line wraps within 405 pixels.
  const QString long_body = QString("word ").repeated(60);
  CErrorDialog wrapped(3, "Caption", "Header", long_body, nullptr);
  // 405 is the dialog's width of 485 less a margin of 40 on each side, the same 40 the short body
  // starts at.
  EXPECT_LE(wrapped.TextLabel()->width(), 405);
  EXPECT_GT(wrapped.TextLabel()->height(), 2 * QFontMetrics(wrapped.TextLabel()->font()).height());

  // An empty header: the body sits between y 30 and the buttons.
  CErrorDialog headless(9, "Caption", "", "Body", nullptr);
  // The empty label keeps its place, and its height still counts towards the top of the band.
  EXPECT_EQ(headless.HeaderLabel()->y(), 30);
  const int top = 30 + headless.HeaderLabel()->height();
  EXPECT_EQ(headless.TextLabel()->y(), top + (170 - top - headless.TextLabel()->height()) / 2);
}

TEST(ErrorDialog, ButtonsOpenTheirPagesAndClose) {
  UrlRecorder recorder;
  const std::shared_ptr<CModel> model = CModel::Instance();
  struct Case {
    int type;
    bool with_email;
    std::string expected;
  };
  // The expected address is taken while the e-mail is set, because the model builds it from its
  // current state. The e-mail is then cleared, and each case below sets or clears it for itself.
  model->SetEmail("user+1@corvane.example");
  const std::string account_with_email = model->AccountPageUrl();
  model->ClearEmail();
  const Case cases[] = {
      {3, false, WebAddress(web_paths::kContacts)},
      {14, false, WebAddress(web_paths::kContacts)},
      {4, false, WebAddress(web_paths::kInstallGuide)},
      {10, true, account_with_email},
      {10, false, WebAddress(web_paths::kAccount)},
  };
  // Checked by its text, so the comparison below does not rest only on the model agreeing with
  // itself. In a query a bare "+" is commonly read as a space, so it has to appear as %2B, and "@"
  // as %40.
  EXPECT_NE(account_with_email.find("?email=user%2B1%40corvane.example"), std::string::npos)
      << account_with_email;
  for (const Case& c : cases) {
    if (c.with_email) {
      model->SetEmail("user+1@corvane.example");
    } else {
      model->ClearEmail();
    }
    // Emptied for each case, so that a size of 1 means this click opened exactly one page.
    recorder.Clear();
    CErrorDialog dialog(c.type, "Caption", "Header", "Body", nullptr);
    dialog.show();
    QTest::mouseClick(dialog.LeftButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible()) << "type " << c.type;
    // Ends the test if nothing was opened, since the next line reads the first entry.
    ASSERT_EQ(recorder.Urls().size(), 1) << "type " << c.type;
    EXPECT_EQ(recorder.Urls()[0], QUrl::fromUserInput(QString::fromStdString(c.expected)));
  }
  model->ClearEmail();

  // The right button only closes; exec returns "rejected".
  recorder.Clear();
  CErrorDialog dialog(10, "Caption", "Header", "Body", nullptr);
  // exec() blocks in its own event loop, so the click is queued beforehand and runs once that loop
  // starts. Naming the dialog as context ties the call to its lifetime.
  QTimer::singleShot(0, &dialog, [&dialog] { QTest::mouseClick(dialog.RightButton(), Qt::LeftButton); });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_TRUE(recorder.Urls().isEmpty());
}

TEST(ErrorDialog, Shots) {
  struct Shot {
    int type;
    const char* name;
    const char* header;
    const char* text;
  };
  const Shot shots[] = {
      {3, "error_dialog_3", "Your account is blocked",
       "Your account has been blocked. Please contact us to find out why."},
      {4, "error_dialog_4", "Software installation problem",
       "A part of Corvane is not installed correctly. Please reinstall it."},
      {9, "error_dialog_9", "Cannot log in", "Your team administrator has disabled your account."},
      {10, "error_dialog_10", "Cannot log in here",
       "A team administrator account manages the team on the web site."},
      {14, "error_dialog_14", "This computer is blocked",
       "Logging in from this computer has been refused."},
  };
  for (const Shot& shot : shots) {
    CErrorDialog dialog(shot.type, "Corvane", shot.header, shot.text, nullptr);
    dialog.show();
    EXPECT_TRUE(GrabShot(dialog, "window", shot.name));
  }

  // Type 7 is the window's plain question box with one OK button.
  QWidget parent;
  bool grabbed = false;
  // question() returns only when its box is closed, so the shot is queued first and taken from
  // inside the box's event loop. Closing the box there lets the test go on, and the flag carries
  // the result out.
  QTimer::singleShot(0, [&grabbed] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr) return;
    grabbed = static_cast<bool>(GrabShot(*box, "window", "message_box_7"));
    box->close();
  });
  QMessageBox::question(&parent, "Invite", "The invite could not be sent.",
                        QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_TRUE(grabbed);
}

class AboutDialogTest : public ::testing::Test {
 protected:
  // Puts back the three values these tests change in the shared model, even when a check has
  // failed, so the next test does not start with them.
  void TearDown() override {
    CModel::Instance()->ClearAccountDetails();
    CModel::Instance()->ClearEmail();
    CModel::Instance()->SetServerVersion("");
  }
  // Uses EXPECT_NE because GoogleTest's ASSERT_ macros work only in functions that return void. A
  // wrong name is reported here, and the caller still gets the null pointer.
  static QLabel* Label(const CAboutDialog& dialog, const char* name) {
    auto* label = dialog.findChild<QLabel*>(name);
    EXPECT_NE(label, nullptr) << name;
    return label;
  }
};

TEST_F(AboutDialogTest, FormAndVersions) {
  // Set before the dialog is built. The second half clears it and builds another dialog, which
  // must keep the label's prefix with nothing after it.
  CModel::Instance()->SetServerVersion("7.3.1");
  CAboutDialog dialog(nullptr);
  EXPECT_EQ(dialog.objectName(), "CAboutDialog");
  EXPECT_EQ(dialog.windowTitle(), "About Corvane");
  EXPECT_EQ(dialog.size(), QSize(650, 320));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(dialog.windowFlags() & Qt::CustomizeWindowHint);

  EXPECT_EQ(Label(dialog, "labelLogo")->geometry(), QRect(30, 40, 200, 200));
  EXPECT_FALSE(Label(dialog, "labelLogo")->pixmap().isNull());
  EXPECT_FALSE(Label(dialog, "labelCorvane")->pixmap().isNull());
  EXPECT_EQ(Label(dialog, "labelDaemonVersion")->text().toStdString(),
            "Version: " + corvane::Platform::GetProductVersion());
  EXPECT_EQ(Label(dialog, "labelServerVersion")->text(), "Server version: 7.3.1");
  EXPECT_EQ(Label(dialog, "labelServerVersion")->font().pixelSize(), 12);
  QLabel* copyright = Label(dialog, "labelCopyright");
  EXPECT_EQ(copyright->textFormat(), Qt::RichText);
  EXPECT_TRUE(copyright->text().contains("2026"));
  EXPECT_EQ(copyright->geometry(), QRect(260, 280, 370, 21));

  CModel::Instance()->SetServerVersion("");
  CAboutDialog unknown(nullptr);
  EXPECT_EQ(Label(unknown, "labelServerVersion")->text(), "Server version: ");
}

TEST_F(AboutDialogTest, AccountLine) {
  const std::shared_ptr<CModel> model = CModel::Instance();
  model->SetEmail("member@corvane.example");

  // No account details yet: neither line.
  model->ClearAccountDetails();
  {
    CAboutDialog dialog(nullptr);
    // isHidden() is used because the dialog has not been shown: isVisible() would be false for
    // every label, whether or not it had been hidden on purpose.
    EXPECT_TRUE(Label(dialog, "labelTeamMember")->isHidden());
    EXPECT_TRUE(Label(dialog, "labelUsername")->isHidden());
  }
  // A team member: the member line with the display name, never the user name.
  model->SetAccountDetails("jdoe", true);
  {
    CAboutDialog dialog(nullptr);
    EXPECT_FALSE(Label(dialog, "labelTeamMember")->isHidden());
    // The name comes from the model's display name for the e-mail set above, while the "jdoe"
    // stored with the account must not appear for a member.
    EXPECT_EQ(Label(dialog, "labelTeamMember")->text().toStdString(),
              "Team member: " + model->GetDisplayName("member@corvane.example"));
    EXPECT_TRUE(Label(dialog, "labelUsername")->isHidden());
    dialog.show();
    EXPECT_TRUE(GrabShot(dialog, "window", "about_team_member"));
  }
  // A user name.
  model->SetAccountDetails("jdoe", false);
  {
    CAboutDialog dialog(nullptr);
    EXPECT_TRUE(Label(dialog, "labelTeamMember")->isHidden());
    // The same user name as before, now without membership, so the flag alone decides which of the
    // two labels is shown.
    EXPECT_FALSE(Label(dialog, "labelUsername")->isHidden());
    EXPECT_EQ(Label(dialog, "labelUsername")->text(), "jdoe");
    dialog.show();
    EXPECT_TRUE(GrabShot(dialog, "window", "about"));
  }
  // Neither: not a member and no user name.
  model->SetAccountDetails("", false);
  {
    CAboutDialog dialog(nullptr);
    EXPECT_TRUE(Label(dialog, "labelTeamMember")->isHidden());
    EXPECT_TRUE(Label(dialog, "labelUsername")->isHidden());
  }
}

}  // namespace
}  // namespace corvane::testing
