/*
 * Builds computer rows straight from NodeInfo objects and checks how they look and what they do.
 * The row shares its node with the test, so expanding shows in the node's own flag. Renaming goes
 * from the title to an editor in the same stack and on to the library, whose recorded calls Sent()
 * returns. Reading that record also empties it, so each check covers only the steps since the one
 * before.
 */
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/custom_line_edit.h"
#include "gui/header_item_widget.h"
#include "tests/gui/row_fixture.h"

namespace corvane::testing {
namespace {

using Lines = std::vector<std::string>;

// The name is derived from the id: "O" becomes "Box O", which the title and rename checks rely on.
std::shared_ptr<NodeInfo> Node(const std::string& id, bool local, bool online, bool confirmed,
                               const std::string& email = "") {
  auto node = std::make_shared<NodeInfo>();
  node->node_id = id;
  node->name = "Box " + id;
  node->local = local;
  node->online = online;
  node->external_ip_confirmed = confirmed;
  node->email = email;
  return node;
}

class HeaderItemWidgetTest : public RowTest {
 protected:
  template <class T = QLabel>
  static T* Child(const CHeaderItemWidget& row, const char* name) {
    return ChildOf<T>(row, name);
  }
  // A missing resource loads as a null pixmap, which would equal the null pixmap of an empty
  // label. The second condition keeps that from counting as a match.
  static bool ShowsImage(const QLabel* label, const char* name) {
    return label->pixmap().toImage() == QPixmap(name).toImage() && !QPixmap(name).isNull();
  }
};

TEST_F(HeaderItemWidgetTest, LookFollowsTheComputer) {
  struct Case {
    std::shared_ptr<NodeInfo> node;
    int height;
    const char* background;
    const char* title_colour;
    const char* indicator;
    Lines menu;
  };
  // "O" is online but its address is unconfirmed, which gives yellow; "X" is confirmed but
  // offline, which gives the offline image, so confirmation matters only while online. The local
  // "L" alone is 29 high with a white title. "F" differs from an own online computer by its e-mail
  // address.
  const std::vector<Case> cases = {
      {Node("L", true, true, true), 29, "background-color : #acacac", "color : #ffffff",
       ":/res/online_indicator.png", {"Edit computer name"}},
      {Node("O", false, true, false), 28, "background-color : #dcdcdc", "color : #353535",
       ":/res/yellow_indicator.png", {"Edit computer name"}},
      {Node("X", false, false, true), 28, "background-color : #dcdcdc", "color : #353535",
       ":/res/offline_indicator.png", {"-Edit computer name"}},
      {Node("F", false, true, true, "f@example.com"), 28, "background-color : #dcdcdc",
       "color : #353535", ":/res/online_indicator.png", {"-Edit computer name"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.node->node_id);
    CHeaderItemWidget row(each.node, nullptr);
    EXPECT_EQ(row.kind(), 0);
    EXPECT_EQ(row.rowSizeHint(), QSize(0, each.height));
    EXPECT_EQ(Child<QWidget>(row, "container")->styleSheet().toStdString(), each.background);
    EXPECT_EQ(Child(row, "title")->styleSheet().toStdString(), each.title_colour);
    EXPECT_TRUE(ShowsImage(Child(row, "indicator"), each.indicator));
    EXPECT_EQ(RowMenu(row), each.menu);
  }
}

TEST_F(HeaderItemWidgetTest, TitleNamesTheOwnerOfAnotherAccount) {
  CHeaderItemWidget row(Node("F", false, true, true, "alice@example.com"), nullptr);
  EXPECT_EQ(Child(row, "title")->text().toStdString(), "alice@example.com / Box F");
  EXPECT_EQ(Child(row, "title")->textFormat(), Qt::PlainText);
  // The same address now belongs to a team member, so the title should change from the address to
  // "@" and the nick.
  model_->SetTeamInfo(Parse(R"({"name": "Lab", "m": {
      "1": {"nick": "alice", "email": "alice@example.com", "st": "ok"}}})"));
  // The title is read again only after the node is set anew; the test doesn't expect the team
  // change alone to update it.
  row.SetNode(Node("F", false, true, true, "alice@example.com"));
  EXPECT_EQ(Child(row, "title")->text().toStdString(), "@alice / Box F");
}

TEST_F(HeaderItemWidgetTest, ExpandTogglesTheModelsFlag) {
  auto node = Node("O", false, true, true);
  // One default device is enough for the row to offer the expand image.
  node->devices["d1"] = std::make_shared<UsbDeviceInfo>();
  CHeaderItemWidget row(node, nullptr);
  QSignalSpy updated(&row, &CBaseItemWidget::device_list_updated);
  EXPECT_TRUE(ShowsImage(Child(row, "expand"), ":/res/expand_list.png"));
  row.buttonExpandClicked();
  EXPECT_TRUE(node->expanded);
  EXPECT_TRUE(ShowsImage(Child(row, "expand"), ":/res/collapse_list.png"));
  // A double click toggles like the button does: the flag goes from true back to false, and each
  // of the two toggles emits the signal once.
  QTest::mouseDClick(&row, Qt::LeftButton);
  EXPECT_FALSE(node->expanded);
  EXPECT_EQ(updated.count(), 2);

  // Without devices there is no image, yet the flag still toggles.
  CHeaderItemWidget empty(Node("L", true, true, true), nullptr);
  EXPECT_TRUE(Child(empty, "expand")->pixmap().isNull());
  empty.buttonExpandClicked();
  EXPECT_TRUE(empty.Node()->expanded);
  // Once expanded, the row shows an image even without devices, and the local computer's dark row
  // takes the white one.
  EXPECT_TRUE(ShowsImage(Child(empty, "expand"), ":/res/collapse_list_white.png"));
}

TEST_F(HeaderItemWidgetTest, RenameSendsOnlyANewNonEmptyName) {
  CHeaderItemWidget row(Node("O", false, true, true), nullptr);
  auto* stack = Child<QStackedWidget>(row, "titleStack");
  auto* editor = Child<CCustomLineEdit>(row, "renameEditor");
  // Drops whatever was recorded while the row was set up, so the checks below see only the rename
  // calls.
  Sent();

  row.ChangeNodeName();
  EXPECT_EQ(stack->currentIndex(), 1);
  EXPECT_EQ(editor->text().toStdString(), "Box O");
  // The name is unchanged, so the editor closes and no command goes out.
  emit editor->editingFinished();
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(Sent(), Lines{});

  row.ChangeNodeName();
  editor->setText("");
  std::string title, text;
  // The message box opens inside this signal, so its texts are copied while it is up and compared
  // after it has closed.
  WithPopup([&] { emit editor->editingFinished(); },
            [&](QWidget* shown) {
              auto* box = qobject_cast<QMessageBox*>(shown);
              ASSERT_NE(box, nullptr);
              title = box->windowTitle().toStdString();
              text = box->text().toStdString();
            });
  EXPECT_EQ(title, "Error");
  EXPECT_EQ(text, "Can't change computer name");
  // The refused empty text is replaced by the current name, so the next rename doesn't start from
  // an empty field.
  EXPECT_EQ(editor->text().toStdString(), "Box O");
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(Sent(), Lines{});

  row.ChangeNodeName();
  editor->setText("Workshop");
  emit editor->editingFinished();
  EXPECT_EQ(Sent(), Lines{R"(CV_SetComputerNameAsync ["O","Workshop",-1])"});
  // Sending the command doesn't change the title; it still shows the name held by the node.
  EXPECT_EQ(Child(row, "title")->text().toStdString(), "Box O");

  row.ChangeNodeName();
  // Escape leaves the editor without sending anything.
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(Sent(), Lines{});
}

}  // namespace
}  // namespace corvane::testing
