// The device list of page 11, assembled from scripted library events.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/controller.h"
#include "gui/header_item_widget.h"
#include "gui/invites_item_widget.h"
#include "gui/notification_widget.h"
#include "gui/usb_item_widget.h"
#include "tests/gui/row_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

using Lines = std::vector<std::string>;

// A computer_changed event; devices named "Device <id>".
Json::Value Changed(const std::string& id, const std::string& status, const std::string& email,
                    bool local, const std::vector<std::pair<std::string, std::string>>& devices) {
  // The helper builds the computer, and the two edits below finish it. They are made before
  // `computer` is copied into the event, since a later change would not reach the copy.
  Json::Value computer = Computer(id, status, email, local, devices);
  computer["external_ip"] = "confirmed";
  // The loop variable is a reference, so the name lands in `computer` itself. A device sent as
  // "o1" is called "Device o1".
  for (Json::Value& device : computer["devices"])
    device["name"] = "Device " + device["id_device"].asString();
  Json::Value event(Json::objectValue);
  event["event"] = "computer_changed";
  event["comp_info"] = computer;
  return event;
}

// Each test starts with the devices page open and four computers in the list, delivered as library
// events. Tests then change the model or dispatch more events and compare the rows that result, as
// short text lines or as widget addresses.
class DeviceListTest : public WindowTest {
 protected:
  // The computers arrive as X, F, O, L, the exact reverse of the order in kAll, and O sends o2
  // before o1. A list that merely kept the order of arrival would therefore fail. The local id "L"
  // is set before its event comes in.
  void SetUp() override {
    WindowTest::SetUp();
    model_ = CModel::Instance();
    ListWholeAccount();
    model_->SetShowTraffic(true);
    Open();
    model_->SetLocalNodeId("L");
    Show(kPageDevices);
    // Offline first, this computer last: the list orders them itself.
    Dispatch(Changed("X", "offline", "", false, {{"x1", "on"}}));
    Dispatch(Changed("F", "online", "f@example.com", false, {{"f1", "on"}}));
    Dispatch(Changed("O", "online", "", false, {{"o2", "on"}, {"o1", "on"}}));
    Dispatch(Changed("L", "online", "", true, {{"l1", "on"}}));
  }

  // Events enter through the controller, so a test covers the path from event to model to list.
  // Tests read the rows right after this returns, without running the event loop, so that path has
  // to be synchronous.
  static void Dispatch(const Json::Value& event) { CController::Instance()->ProcessDllEvents(event); }

  QListWidget* List() const { return Find<QListWidget>("listDevices"); }
  // Gives null for a row whose widget is not a CBaseItemWidget. Tests that cast the result and use
  // it directly depend on the row being in the list.
  CBaseItemWidget* RowWidget(int row) const {
    return qobject_cast<CBaseItemWidget*>(List()->itemWidget(List()->item(row)));
  }
  // One line per row: "C id", "D key", "E header" (row error), "I key".
  Lines Rows() const {
    Lines rows;
    for (int row = 0; row < List()->count(); ++row) {
      // The class of the widget decides the letter, and the id comes from the data the widget
      // itself holds, so a row drawn for the wrong item shows up. A row of another class becomes
      // "?", which no expected list contains.
      CBaseItemWidget* widget = RowWidget(row);
      if (auto* header = qobject_cast<CHeaderItemWidget*>(widget))
        rows.push_back("C " + header->Node()->node_id);
      else if (auto* device = qobject_cast<CUsbItemWidget*>(widget))
        rows.push_back("D " + device->Device()->id());
      else if (auto* bar = qobject_cast<CNotificationWidget*>(widget))
        rows.push_back("E " + bar->Info()->header);
      else if (auto* invites = qobject_cast<CInvitesItemWidget*>(widget))
        rows.push_back("I " + invites->Device()->id());
      else
        rows.push_back("?");
      // The item's size hint is what gives the row its height in the list. It is checked on each
      // read of the rows, so a test that only looks at the order also catches a row whose hint was
      // not kept in step with its widget.
      EXPECT_EQ(List()->item(row)->sizeHint(), widget->rowSizeHint()) << rows.back();
    }
    return rows;
  }
  // Returns the index of the first matching line, or -1 when there is none. An index holds only
  // until the next rebuild, because an error bar or share-settings row above shifts it, so tests
  // look the row up again after each change.
  int RowOf(const std::string& line) const {
    const Lines rows = Rows();
    const auto found = std::find(rows.begin(), rows.end(), line);
    return found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
  }
  // The addresses in row order. Two equal results mean that a rebuild kept the same widgets in the
  // same places, which Rows() cannot tell, as it sees only their contents.
  std::vector<QWidget*> Widgets() const {
    std::vector<QWidget*> widgets;
    for (int row = 0; row < List()->count(); ++row) widgets.push_back(RowWidget(row));
    return widgets;
  }

  // The instance the window works from. Tests set an error, filter or key on it and read the rows
  // at once, so the list has to follow a change of the model without a further call.
  std::shared_ptr<CModel> model_;
};

// The computers stand as this computer, then O with no e-mail, F with one, and the offline X last;
// the devices of O are in the order of their ids. The part after "D " is "computer|device".
// Counted from 0, "C O" is row 2 and "D O|o2" row 4.
const Lines kAll = {"C L", "D L|l1", "C O", "D O|o1", "D O|o2", "C F", "D F|f1", "C X", "D X|x1"};

TEST_F(DeviceListTest, OrderAndOfflineFilter) {
  EXPECT_EQ(Rows(), kAll);
  // An empty device id puts the error on the computer's own row. Both of these errors belong to X,
  // so hiding X has to take four rows away: its two bars, its header and its device.
  model_->SetRowError("X", "", "Computer trouble", "");
  model_->SetRowError("X", "x1", "Device trouble", "");
  // QAction::setChecked does not emit triggered, so the test sets the state and then emits the
  // signal by hand, to arrive where a user's click would.
  window_->findChild<QAction*>("actionViewShowOfflineNodes")->setChecked(false);
  emit window_->findChild<QAction*>("actionViewShowOfflineNodes")->triggered(false);
  EXPECT_EQ(Rows(), (Lines{"C L", "D L|l1", "C O", "D O|o1", "D O|o2", "C F", "D F|f1"}));
  EXPECT_FALSE(model_->ShowOfflineNodes());

  // This computer too, when the model has it offline.
  Dispatch(Changed("L", "offline", "", true, {{"l1", "on"}}));
  // With the offline filter still on, being the local computer does not keep L in the list: its
  // header and its device both go.
  EXPECT_EQ(Rows(), (Lines{"C O", "D O|o1", "D O|o2", "C F", "D F|f1"}));
}

TEST_F(DeviceListTest, CollapsedComputerKeepsItsRowAndError) {
  // Calls the header's expand handler directly. O starts expanded, so this folds it and o1 and o2
  // leave the list. The error is set afterwards, to show that a folded computer still gets its
  // bar.
  static_cast<CHeaderItemWidget*>(RowWidget(RowOf("C O")))->buttonExpandClicked();
  model_->SetRowError("O", "", "Computer trouble", "");
  EXPECT_EQ(Rows(), (Lines{"C L", "D L|l1", "E Computer trouble", "C O", "C F", "D F|f1", "C X",
                           "D X|x1"}));
}

TEST_F(DeviceListTest, DeviceFilters) {
  // The steps run in order on one window, each starting from the filter the step before left. No
  // serial port is in the list, so with only serial ports chosen the computers stand without
  // devices. The fifth step shows that choosing serial ports replaces the USB choice made in the
  // third and does not add to it.
  const struct {
    const char* action;
    bool checked;
    Lines rows;
  } steps[] = {
      {"actionViewShowSerialPorts", true, {"C L", "C O", "C F", "C X"}},
      {"actionViewShowAllDevices", false, {"C L", "C O", "C F", "C X"}},
      {"actionViewShowUSBDevices", true, kAll},
      {"actionViewShowSerialPorts", false, kAll},
      {"actionViewShowSerialPorts", true, {"C L", "C O", "C F", "C X"}},
      {"actionViewShowAllDevices", true, kAll},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.action) + (step.checked ? " on" : " off"));
    auto* action = window_->findChild<QAction*>(step.action);
    // Stops the test on a wrong action name, since the next line uses the pointer.
    ASSERT_NE(action, nullptr);
    // The new state goes in as the signal's argument; the test does not set the action's own
    // checked state.
    emit action->triggered(step.checked);
    EXPECT_EQ(Rows(), step.rows);
  }
}

TEST_F(DeviceListTest, RowErrorsSitAboveTheirRowsUntilClosed) {
  // One error on a device and one on a whole computer. Each bar goes directly above the row it
  // belongs to, so the computer's bar comes before "C F" and not between the header and its
  // device.
  model_->SetRowError("O", "o2", "Could not connect", "");
  model_->SetRowError("F", "", "Computer trouble", "");
  EXPECT_EQ(Rows(), (Lines{"C L", "D L|l1", "C O", "D O|o1", "E Could not connect", "D O|o2",
                           "E Computer trouble", "C F", "D F|f1", "C X", "D X|x1"}));
  // Emits the bar's own signal in place of a click on its close button. The second bar is looked
  // up only after the first is gone, because its index has dropped by one.
  emit static_cast<CNotificationWidget*>(RowWidget(RowOf("E Could not connect")))->closed();
  EXPECT_EQ(RowOf("E Could not connect"), -1);
  emit static_cast<CNotificationWidget*>(RowWidget(RowOf("E Computer trouble")))->closed();
  EXPECT_EQ(Rows(), kAll);
  // Closing a bar does not silence its row: a new error for the same device brings a bar back to
  // the same place.
  model_->SetRowError("O", "o2", "Again", "");
  EXPECT_EQ(RowOf("E Again"), RowOf("D O|o2") - 1);
}

TEST_F(DeviceListTest, SelectionSurvivesARebuild) {
  // The selection has to follow the item and not the index. The bar above "C L" moves "D O|o2"
  // from row 4 to row 5; later, closing that bar moves "C F" from row 6 to row 5.
  List()->setCurrentRow(RowOf("D O|o2"));
  model_->SetRowError("L", "", "Shift", "");  // a row above: the index moves
  EXPECT_EQ(List()->currentRow(), RowOf("D O|o2"));
  List()->setCurrentRow(RowOf("C F"));
  model_->CloseRowError("L", "");
  EXPECT_EQ(List()->currentRow(), RowOf("C F"));
}

TEST_F(DeviceListTest, ShareSettingsRowSitsUnderItsDevice) {
  model_->SetShareSettingsKey("O|o1");
  EXPECT_EQ(Rows(), (Lines{"C L", "D L|l1", "C O", "D O|o1", "I O|o1", "D O|o2", "C F",
                           "D F|f1", "C X", "D X|x1"}));
  List()->setCurrentRow(RowOf("D O|o1"));
  // Kept to compare after the key changes. The share-settings row moves from row 4, under o1, to
  // row 5, under o2, and must be the same widget there, while the selected o1 stays at row 3.
  QWidget* invites = RowWidget(RowOf("I O|o1"));
  model_->SetShareSettingsKey("O|o2");
  EXPECT_EQ(RowOf("I O|o2"), RowOf("D O|o2") + 1);
  EXPECT_EQ(RowWidget(RowOf("I O|o2")), invites);
  EXPECT_EQ(List()->currentRow(), RowOf("D O|o1"));
}

TEST_F(DeviceListTest, RebuildsReuseTheRowWidgets) {
  model_->SetShareSettingsKey("O|o1");
  const std::vector<QWidget*> before = Widgets();
  for (int i = 0; i < 3; ++i) {
    Dispatch(Changed("O", "online", "", false, {{"o2", "on"}, {"o1", "on"}}));
    // Objects released with deleteLater go only when their DeferredDelete event is handled.
    // Handling it here, inside the test, means the comparison below is made after such deletions
    // and not before them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Widgets(), before);
  }
  // A dropped device's row goes; the others stay.
  Dispatch(Changed("O", "online", "", false, {{"o1", "on"}}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<QWidget*> expected = before;
  // With the share-settings row at index 4, under o1, index 5 is "D O|o2", the device the last
  // event left out.
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(Widgets(), expected);
  // Being in the list is not enough: a reused widget that a rebuild had hidden and not shown again
  // would pass the comparison above but fail here.
  for (QWidget* widget : Widgets()) EXPECT_TRUE(widget->isVisible());
}

TEST_F(DeviceListTest, NothingHappensOffTheDevicesPage) {
  // While another page is open the event must leave the rows alone. The model still takes it in,
  // so returning to the devices page brings N up without a second event.
  Show(kPageNoService);
  Dispatch(Changed("N", "online", "", false, {{"n1", "on"}}));
  EXPECT_EQ(Rows(), kAll);
  Show(kPageDevices);
  EXPECT_NE(RowOf("C N"), -1);
}

TEST_F(DeviceListTest, ConnectionStatusRefreshesItsRowAtOnce) {
  // Both pointers are taken before the event and read after it, so the test also needs the update
  // to happen inside the existing row widgets.
  auto* row = static_cast<CUsbItemWidget*>(RowWidget(RowOf("D O|o1")));
  auto* other = static_cast<CUsbItemWidget*>(RowWidget(RowOf("D O|o2")));
  auto* status = row->findChild<QLabel*>("status");
  Dispatch(Parse(R"({"event": "connection_status", "id_comp": "O", "id_device": "o1",
                     "id_connection": "", "status": "connecting"})"));
  EXPECT_EQ(status->text().toStdString(), "Connecting...");
  // The neighbour belongs to the same computer, so its empty label shows that the status was
  // matched by device id as well as by computer id.
  EXPECT_EQ(other->findChild<QLabel*>("status")->text().toStdString(), "");
  const std::vector<QWidget*> before = Widgets();
  // A device the list does not show changes nothing.
  Dispatch(Parse(R"({"event": "connection_status", "id_comp": "O", "id_device": "zz",
                     "id_connection": "", "status": "connecting"})"));
  EXPECT_EQ(Widgets(), before);
}

TEST_F(DeviceListTest, EditItemOpensTheRowsEditorAndReturnRunsTheMainAction) {
  // EditItem has to select the row and open its editor; page 1 of the stack is the editor. An
  // empty device id means the computer's header, whose editor sits in "titleStack".
  window_->EditItem("O", "o2");
  EXPECT_EQ(List()->currentRow(), RowOf("D O|o2"));
  EXPECT_EQ(RowWidget(RowOf("D O|o2"))->findChild<QStackedWidget*>("descriptionStack")->currentIndex(),
            1);
  window_->EditItem("F", "");
  EXPECT_EQ(List()->currentRow(), RowOf("C F"));
  EXPECT_EQ(RowWidget(RowOf("C F"))->findChild<QStackedWidget*>("titleStack")->currentIndex(), 1);
  // An id the list does not have leaves the selection where the previous call put it.
  window_->EditItem("F", "nothing");
  EXPECT_EQ(List()->currentRow(), RowOf("C F"));

  fake_cv_api::SetScenario(Parse(R"({"answers": {"CV_ConnectDeviceAsync": {"result": 5}}})"));
  // Selects o1, because the editor opened above is in o2's row. The window's main action must act
  // on the current row, and for this device that is to connect.
  List()->setCurrentRow(RowOf("D O|o1"));
  window_->accept_current_page();
  // An assertion that ends the test, because back() on the next line needs at least one recorded
  // call.
  ASSERT_FALSE(fake_cv_api::Calls().empty());
  EXPECT_EQ(fake_cv_api::Calls().back()["call"].asString(), "CV_ConnectDeviceAsync");
}

// The Return and Enter keys that reach the window.
class ReturnKeysSeen : public QObject {
 public:
  // Counts for one case at a time; the test sets it back to 0 just before it presses the key.
  int count = 0;

 protected:
  // Installed on the window, this sees a key press before the window handles it. Qt offers a key
  // that a child ignores to its parent, so a count above 0 means the editor let the key through.
  // Returning false lets the event go on, so watching does not change the outcome.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) ++count;
    }
    return false;
  }
};

// The commands the library was asked for, as "name args".
Lines Commands() {
  Lines sent;
  for (const Json::Value& call : fake_cv_api::Calls()) {
    const std::string name = call["call"].asString();
    // Keeps the calls whose name ends in "Async", so other calls do not disturb the comparison.
    // The length test comes first: for a shorter name `size() - 5` would wrap round and compare()
    // would throw.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "Async") == 0)
      sent.push_back(name + " " + Core::JsonCompact(call["args"]));
  }
  return sent;
}

TEST_F(DeviceListTest, ReturnAndEnterInARowsEditorEndTheEditOnly) {
  // A serial port's row, which the model never makes, sits at the end.
  auto port = std::make_shared<SerialPortInfo>();
  // Fills in by hand what the model would supply. The key made from "L" and "p1" is what lets the
  // cases find this row as "D L|p1".
  port->name = "ttyS0";
  port->node_id = "L";
  port->device_id = "p1";
  port->key = RowKey("L", "p1");
  port->local = port->own_account = port->node_online = true;
  port->state = kDeviceOnline;
  // Puts the row in without the list's own builder, so the size hint must be set here too; Rows()
  // checks it for each row. The item joins the list through its constructor, and the list takes
  // over the widget.
  const auto add_port = [&] {
    auto* item = new QListWidgetItem(List());
    auto* row = new CUsbItemWidget(port, window_.get());
    item->setData(Qt::SizeHintRole, row->rowSizeHint());
    List()->setItemWidget(item, row);
  };

  const auto device_row = [this](const char* line) {
    return static_cast<CUsbItemWidget*>(RowWidget(RowOf(line)));
  };
  // Returns a function that opens the editor and does not open it yet, since the table below is
  // built before the first case runs. The row is looked up when the function is called, after that
  // case has rebuilt the list.
  const auto description = [&](const char* line) {
    return [=]() -> QLineEdit* {
      device_row(line)->ChangeDeviceDescription();
      return device_row(line)->findChild<QLineEdit*>("descriptionEditor");
    };
  };
  // The share-settings row of "L|l1", which the menu's "Send invite" opens.
  const auto invite_field = [this]() -> QLineEdit* {
    model_->SetShareSettingsKey("L|l1");
    return RowWidget(RowOf("I L|l1"))->findChild<QComboBox*>("inviteField")->lineEdit();
  };
  const struct {
    const char* what;
    // The current row, whose main action the window's Return would run.
    const char* current;
    std::function<QLineEdit*()> open;  // opens the editor
    Qt::Key key;
    const char* typed;
    Lines sent;
  } cases[] = {
      {"local description, Return", "D L|l1", description("D L|l1"), Qt::Key_Return, "Desk",
       {R"(CV_SetDeviceDescriptionAsync ["local","l1","Desk",-1])"}},
      {"local description, Enter", "D L|l1", description("D L|l1"), Qt::Key_Enter, "Desk",
       {R"(CV_SetDeviceDescriptionAsync ["local","l1","Desk",-1])"}},
      {"remote description, Return", "D O|o1", description("D O|o1"), Qt::Key_Return, "Far",
       {R"(CV_SetDeviceDescriptionAsync ["local","o1","Far",-1])"}},
      {"remote description, Enter", "D O|o1", description("D O|o1"), Qt::Key_Enter, "Far",
       {R"(CV_SetDeviceDescriptionAsync ["local","o1","Far",-1])"}},
      {"serial port name, Return", "D L|p1",
       [&]() -> QLineEdit* {
         device_row("D L|p1")->ChangeSerialPortName();
         return device_row("D L|p1")->findChild<QLineEdit*>("descriptionEditor");
       },
       Qt::Key_Return, "ttyS1", {R"(CV_SetComportNameAsync ["L","p1","ttyS1",-1])"}},
      {"computer name, Return", "D L|l1",
       [&]() -> QLineEdit* {
         // The editor opens on "C O" while the current row is "D L|l1", so a Return that leaked to
         // the window would run the main action of a different row and show up as an extra
         // command.
         auto* header = static_cast<CHeaderItemWidget*>(RowWidget(RowOf("C O")));
         header->ChangeNodeName();
         return header->findChild<QLineEdit*>("renameEditor");
       },
       Qt::Key_Return, "Den", {R"(CV_SetComputerNameAsync ["O","Den",-1])"}},
      {"invite field, Return", "D L|l1", invite_field, Qt::Key_Return, "ann@example.com",
       {R"(CV_MakeInviteAsync ["L","l1","ann@example.com",-1])"}},
      {"invite field, Enter", "D L|l1", invite_field, Qt::Key_Enter, "ann@example.com", {}},
  };
  ReturnKeysSeen seen;
  window_->installEventFilter(&seen);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // Removes the share-settings row an invite case may have left, so that each case begins from
    // the same rows.
    model_->ClearShareSettingsKey();
    // No device stays busy with a command a case before sent.
    model_->FinishDeviceOperation("L", "l1", CModel::kLock, false);
    model_->FinishDeviceOperation("O", "o1", CModel::kConnect, false);
    Dispatch(Changed("L", "online", "", true, {{"l1", "on"}}));
    // Comes after the event, because a rebuild makes the rows from the model and this row is not
    // in it. It has to come before the current row is chosen, as one case selects it.
    add_port();
    List()->setCurrentRow(RowOf(each.current));
    // A guarded pointer: ending an edit may delete the row and its editor with it. It then turns
    // null, and the check at the end of the loop is skipped.
    const QPointer<QLineEdit> editor = each.open();
    ASSERT_NE(editor, nullptr);
    editor->clear();
    QTest::keyClicks(editor, each.typed);
    // Set once the editor is open and filled, so the scripted answers are in place for the command
    // that the key press sends.
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
    seen.count = 0;

    // Enter is the key on the number pad and carries the keypad modifier in a real event, so the
    // test sends it that way.
    QTest::keyClick(editor, each.key,
                    each.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_EQ(Commands(), each.sent) << "nothing locked, connected or disconnected";
    EXPECT_EQ(seen.count, 0) << "the key went on to the window";
    // A row's own editor closes; the invite field stays.
    if (editor) {
      // The editors in the rows are pages of a stacked widget, and closing one means that another
      // page is current. The invite field's parent is its combo box, so the cast gives null and
      // nothing is checked for it.
      if (auto* stack = qobject_cast<QStackedWidget*>(editor->parentWidget())) {
        EXPECT_NE(stack->currentWidget(), editor.data()) << "the editor is still open";
      }
    }
  }
  window_->removeEventFilter(&seen);
}

TEST_F(DeviceListTest, Screenshots) {
  // Sets up one list with many row states at once: o1 connected from L, o2 with two invites, o3
  // offline.
  Dispatch(Parse(R"({"event": "computer_changed", "comp_info": {"id_comp": "O",
      "comp_name": "Office", "status": "online", "external_ip": "confirmed", "devices": [
      {"kind": "usbdevice", "id_device": "o1", "name": "Camera", "status": "online",
       "usb_info": {"class": 14}, "connect_info": {"status": "done", "id_comp_client": "L",
       "id_connection": "c1", "compress": "lz4"}},
      {"kind": "usbdevice", "id_device": "o2", "name": "Printer", "status": "online",
       "usb_info": {"class": 7}, "invites": [{"id_invite": "1", "email": "ann@example.com",
       "status": "created"}, {"id_invite": "2", "email": "bo@example.com",
       "status": "accepted"}]},
      {"kind": "usbdevice", "id_device": "o3", "name": "Scanner", "status": "offline",
       "usb_info": {"class": 6}}]}})"));
  // Uses the connection id "c1" from the event above, so the traffic figures belong to o1's
  // connection. SetUp has switched the traffic display on.
  Dispatch(Parse(R"({"event": "connection_status", "id_comp": "O", "id_device": "o1",
      "id_connection": "c1", "status": "done", "stats": {"kbytes_in": 1536, "kbytes_out": 12}})"));
  Dispatch(Parse(R"({"event": "computer_changed", "comp_info": {"id_comp": "L",
      "comp_name": "This computer", "status": "online", "local": true, "external_ip": "confirmed",
      "devices": [{"kind": "usbdevice", "id_device": "l1", "name": "Keyboard", "status": "online",
      "access": "deny", "usb_info": {"class": 3}}]}})"));
  Dispatch(Parse(R"({"event": "computer_changed", "comp_info": {"id_comp": "F",
      "comp_name": "Lab", "status": "online", "email": "f@example.com",
      "external_ip": "confirmed", "devices": [
      {"kind": "usbdevice", "id_device": "f1", "name": "Scope", "status": "online",
       "usb_info": {"class": 255}},
      {"kind": "usbdevice", "id_device": "f2", "name": "Tablet", "status": "online",
       "usb_info": {"class": 3}, "invites": [{"id_invite": "9", "email": "me@example.com",
       "status": "created"}]}]}})"));
  model_->SetRowError("F", "f1", "Could not connect to the device",
                     "Could not connect to the device: it is in use");
  model_->SetShareSettingsKey("O|o2");
  Dispatch(Parse(R"({"event": "banner", "x_banners": {"banners": {
      "a": {"valid": "true", "severity": 1, "text": "Maintenance tonight"},
      "b": {"valid": "true", "severity": 0, "text": "A new version is out"}}}})"));
  window_->ShowPageNotification(0, "Device list updated");
  // Events are processed both before and after the resize, so that the banners and the new layout
  // have settled when the picture is taken.
  QCoreApplication::processEvents();
  window_->resize(480, 1100);
  QCoreApplication::processEvents();
  EXPECT_TRUE(GrabShot(*window_, "devices", "list"));

  const struct {
    const char* row;
    const char* name;
  } menus[] = {{"C O", "menu-computer"}, {"D L|l1", "menu-local-device"},
               {"D O|o1", "menu-remote-device"}};
  for (const auto& each : menus) {
    SCOPED_TRACE(each.name);
    CBaseItemWidget* row = RowWidget(RowOf(each.row));
    ASSERT_NE(row, nullptr);
    // The first function asks for the menu with the signal a right click would cause, and the
    // second is handed the popup that appears.
    WithPopup([&] { emit row->customContextMenuRequested(QPoint(5, 5)); },
              [&](QWidget* shown) {
                QMenu* menu = qobject_cast<QMenu*>(shown);
                // value(0) gives null for an empty menu where at(0) would not be allowed. If the
                // first entry has a submenu, it is made active and given 50 ms to open before the
                // shot.
                if (QAction* first = menu->actions().value(0); first && first->menu()) {
                  menu->setActiveAction(first);
                  QTest::qWait(50);
                }
                EXPECT_TRUE(GrabShot(*menu, "devices", each.name));
              });
  }
}

}  // namespace
}  // namespace corvane::testing
