/*
 * Drives a CUsbItemWidget built from hand-made device records and compares its texts, colours,
 * buttons, menus and sent commands with literal expectations. Usb() makes a standard record that a
 * lambda in each test adjusts, while the shared model_ of the fixture supplies connection statuses
 * and defaults. The three big tests are tables run in a loop that builds a new row for each case.
 * Where a test changes the model, it mostly does so before building the row, because the row's
 * texts are read straight after construction. Tests of commands call Sent() once beforehand and
 * drop the result, so that what they compare comes from the action alone.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/custom_line_edit.h"
#include "gui/usb_classes.h"
#include "gui/usb_item_widget.h"
#include "tests/gui/row_fixture.h"

namespace corvane::testing {
namespace {

using Lines = std::vector<std::string>;

// The style sheets are compared as whole strings, so the blank before the colon counts as much as
// the colour value.
constexpr const char* kRed = "QLabel { color : #FD7B7B; }";
constexpr const char* kGrey = "QLabel { color : #9C9C9C; }";
constexpr const char* kBlue = "QLabel { color : #118AFB; }";

// A USB device record, class 8 (mass storage), online on its computer.
std::shared_ptr<UsbDeviceInfo> Usb(const std::function<void(UsbDeviceInfo&)>& change) {
  auto record = std::make_shared<UsbDeviceInfo>();
  record->name = "Demo";
  record->description = "Stick";
  record->node_id = "O";
  record->device_id = "d1";
  record->key = RowKey(record->node_id, record->device_id);
  record->own_account = true;
  record->node_online = true;
  record->state = kDeviceOnline;
  // With -1 the record names no compression of its own: the menu cases that keep it expect the
  // mark on the model's default instead.
  record->compression = -1;
  record->usb_class = 8;
  change(*record);
  // Built a second time because the change may have moved the record to another node. A case that
  // sets node_id to "L" needs the key of "L" and "d1"; the first key would still be that of "O"
  // and "d1".
  record->key = RowKey(record->node_id, record->device_id);
  return record;
}

// Adds shortcuts for reaching the row's child widgets by object name, so the tests check what is
// displayed and not the row's internal state.
class UsbItemWidgetTest : public RowTest {
 protected:
  // QLabel is the default type because most lookups are of labels; other widgets need their type
  // spelled out, as in Child<QStackedWidget>.
  template <class T = QLabel>
  static T* Child(const CUsbItemWidget& row, const char* name) {
    return ChildOf<T>(row, name);
  }
  static std::string Text(const CUsbItemWidget& row, const char* name) {
    return Child(row, name)->text().toStdString();
  }
  static QPushButton* MainButton(const CUsbItemWidget& row) {
    return Child<QPushButton>(row, "mainButton");
  }
  // Chooses an item of the row's context menu.
  static void Choose(CUsbItemWidget& row, const std::string& path) {
    // The first lambda opens the menu and the second is handed the popup once it is shown, so the
    // choice is made while the menu is open.
    WithPopup([&] { row.contextMenuRequested(QPoint()); },
              [&](QWidget* shown) {
                // The path has the form "Submenu/Entry" and must match the entry's text, including
                // the "&" of "Disconnect &timeout". ASSERT_NE leaves this lambda only: after a
                // missing entry the test is marked failed, but the code that follows Choose still
                // runs.
                QAction* action = FindMenuAction(qobject_cast<QMenu*>(shown), path);
                ASSERT_NE(action, nullptr) << path;
                action->trigger();
              });
  }
};

// One record and model state with the complete look expected of its row. Members are filled by
// position, so a new one must be added to every case in the same place.
struct ShowCase {
  const char* name;
  std::function<void(UsbDeviceInfo&)> record;
  std::function<void(CModel&)> model;  // connection statuses and the like
  const char* shown_name;
  const char* status;
  // The full style sheet of the status label, one of the three constants above.
  const char* colour;
  const char* button;  // "Decline|Accept" for the invite page
  // Expected of both the main button and the accept button, whichever page of the stack is
  // showing.
  bool enabled;
  // Selects the grey variant of the class icon and, along with it, the paler colour of the name.
  bool grey_icon;
};

// Each case changes the standard record, prepares the model, builds a row and checks all its
// visible parts. The cases show which fact wins when several apply: an offline computer over an
// available device, a running phase over the default text, an offline state over a pending invite,
// and a row error over the usual status.
TEST_F(UsbItemWidgetTest, ShowsEachKindOfRecord) {
  const auto none = [](CModel&) {};
  // Node "L" is this computer: a device whose client_node_id is "L" is described as connected to
  // "my computer", any other known node by its name.
  const auto local = [](UsbDeviceInfo& d) {
    d.node_id = "L";
    d.local = true;
  };
  // Clearing own_account is what makes the invites count as received ones. On an own device the
  // same entry adds "(shared)" to the name instead.
  const auto foreign = [](UsbDeviceInfo& d) {
    d.node_id = "F";
    d.own_account = false;
  };
  const std::vector<ShowCase> cases = {
      {"local available", local, none, "Demo", "Device is available for connection", kGrey,
       "Lock", true, false},
      {"local locked", [&](UsbDeviceInfo& d) { local(d), d.locked = true; }, none, "Demo",
       "Device is locked and is not visible to other computers", kRed, "Unlock", true, true},
      {"local on an offline computer",
       [&](UsbDeviceInfo& d) { local(d), d.node_online = false; }, none, "Demo",
       "Offline. Check your Internet connection", kRed, "Lock", false, true},
      {"local shared with an invite",
       [&](UsbDeviceInfo& d) { local(d), d.invites["1"] = {"f@example.com", "created"}; }, none,
       "Demo (shared)", "Device is available for connection", kGrey, "Lock", true, false},
      {"local connected to another own computer, with traffic",
       [&](UsbDeviceInfo& d) {
         // The counters arrive in KB. 1536 is at least 1024, so it is divided and shown as 1.50
         // MB, while 0.5 stays 0.50 KB; each direction picks its unit separately.
         local(d), d.state = kDeviceConnected, d.connection_id = "c1", d.client_node_id = "O";
       },
       [](CModel& m) { m.UpdateConnectionStatus("L", "d1", "c1", "done", "", 1536, 0.5); },
       "Demo", "Connected to name of O {in: 1.50 MB, out: 0.50 KB}", kBlue, "Disconnect", true,
       true},
      {"traffic unit chosen before rounding",
       [&](UsbDeviceInfo& d) {
         // 1023.999 is below 1024 and so keeps KB, although two decimals then round it up to
         // 1024.00. 2048 is divided by 1024 and gives 2.00 MB.
         local(d), d.state = kDeviceConnected, d.connection_id = "c1", d.client_node_id = "O";
       },
       [](CModel& m) { m.UpdateConnectionStatus("L", "d1", "c1", "done", "", 1023.999, 2048); },
       "Demo", "Connected to name of O {in: 1024.00 KB, out: 2.00 MB}", kBlue, "Disconnect",
       true, true},
      {"local connected with both counters 0 keeps the blank",
       [&](UsbDeviceInfo& d) {
         // With both counters 0 the part in braces is left out, but the blank in front of it
         // stays, hence the trailing blank in the expected text.
         local(d), d.state = kDeviceConnected, d.connection_id = "c1", d.client_node_id = "O";
       },
       [](CModel& m) { m.UpdateConnectionStatus("L", "d1", "c1", "done", "", 0, 0); }, "Demo",
       "Connected to name of O ", kBlue, "Disconnect", true, true},
      {"local sharing phase of this connection",
       [&](UsbDeviceInfo& d) { local(d), d.connection_id = "c1"; },
       [](CModel& m) { m.UpdateConnectionStatus("L", "d1", "c1", "sharing", "", 0, 0); }, "Demo",
       "Sharing device...", kGrey, "Lock", true, false},
      {"local phase of another connection is ignored",
       [&](UsbDeviceInfo& d) { local(d), d.connection_id = "c1"; },
       [](CModel& m) { m.UpdateConnectionStatus("L", "d1", "c2", "sharing", "", 0, 0); }, "Demo",
       "Device is available for connection", kGrey, "Lock", true, false},
      {"remote available has no default text", [](UsbDeviceInfo&) {}, none, "Demo", "", kBlue,
       "Connect", true, false},
      {"remote connecting",
       [](UsbDeviceInfo& d) { d.connection_id = "c1"; },
       [](CModel& m) { m.UpdateConnectionStatus("O", "d1", "c1", "connecting", "", 0, 0); },
       "Demo", "Connecting...", kBlue, "Connect", true, false},
      {"remote connected here over a relay",
       [](UsbDeviceInfo& d) {
         // One counter above 0 is enough to show both, so 3 and 0 give "in: 3.00 KB, out: 0.00
         // KB". The "[R]" comes from the non-empty redirector_id.
         d.state = kDeviceConnected, d.connection_id = "c1", d.client_node_id = "L",
         d.redirector_id = "1";
       },
       [](CModel& m) { m.UpdateConnectionStatus("O", "d1", "c1", "done", "", 3, 0); }, "Demo",
       "[R] Connected to my computer {in: 3.00 KB, out: 0.00 KB}", kBlue, "Disconnect", true,
       false},
      {"remote connected elsewhere over UDP shows no traffic",
       [](UsbDeviceInfo& d) {
         // The model has 3 KB for this connection too, but the client is "O" and not this
         // computer, so the text ends after the name. The "[U]" comes from is_udp.
         d.state = kDeviceConnected, d.connection_id = "c1", d.client_node_id = "O",
         d.is_udp = true;
       },
       [](CModel& m) { m.UpdateConnectionStatus("O", "d1", "c1", "done", "", 3, 0); }, "Demo",
       "[U] Connected to name of O", kBlue, "Disconnect", true, false},
      {"held by an unknown computer of an unnamed account",
       [&](UsbDeviceInfo& d) {
         // Node "Z" has no known name and client_email is empty, so the text can name neither. The
         // button reads "Disconnect" but is disabled, even though the invite is accepted.
         foreign(d), d.state = kDeviceConnected, d.client_node_id = "Z",
         d.redirector_id = "1", d.invites["1"] = {"me@example.com", "accepted"};
       },
       none, "Demo", "[R] Connected to a node in another account", kBlue, "Disconnect", false,
       false},
      {"held by a known computer of another account",
       [&](UsbDeviceInfo& d) {
         // Here both the node's name and the account's address are known, so the text gives both
         // and the button is enabled.
         foreign(d), d.state = kDeviceConnected, d.client_node_id = "F",
         d.client_email = "f@example.com";
       },
       none, "Demo", "Connected to node in f@example.com account: name of F", kBlue,
       "Disconnect", true, false},
      {"invite pending", [&](UsbDeviceInfo& d) { foreign(d), d.invites["1"] = {"me", "created"}; },
       none, "Demo", "Invite pending", kRed, "Decline|Accept", true, true},
      {"invite of an offline device",
       [&](UsbDeviceInfo& d) {
         // The device's offline state replaces "Invite pending" in the status line, yet the invite
         // page stays up, so the invite can still be answered.
         foreign(d), d.state = kDeviceOffline, d.invites["1"] = {"me", "created"};
       },
       none, "Demo", "Currently offline", kGrey, "Decline|Accept", true, true},
      {"offline with a connection recorded",
       [](UsbDeviceInfo& d) { d.state = kDeviceOfflineConnected; }, none, "Demo",
       "Device offline. Waiting for auto reconnect...", kGrey, "Forget", true, true},
      {"busy", [](UsbDeviceInfo& d) { d.busy = true; }, none, "Demo", "", kBlue, "Connect",
       false, false},
      {"row error",
       [](UsbDeviceInfo& d) {
         // The header of the error takes the place of the status text and turns it red. The button
         // and the icon stay as they are for an available device.
         d.error = std::make_shared<NotificationInfo>();
         d.error->header = "Could not connect";
       },
       none, "Demo", "Could not connect", kRed, "Connect", true, false},
  };
  for (const ShowCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Many cases reuse device "d1" and connection "c1", so a status left over from the case before
    // could change the text of the next one.
    ResetWorld();
    // The status has to be in the model before the row exists: no events are processed between
    // building the row and reading its labels.
    each.model(*model_);
    const auto record = Usb(each.record);
    CUsbItemWidget row(record, nullptr);
    EXPECT_EQ(Text(row, "name"), each.shown_name);
    EXPECT_EQ(Text(row, "description"), "Stick");
    EXPECT_EQ(Text(row, "status"), each.status);
    EXPECT_EQ(Child(row, "status")->styleSheet().toStdString(), each.colour);
    const std::string button = each.button;
    // Page 0 of the stack holds the decline and accept buttons and page 1 the main button, whose
    // text is therefore compared on page 1 only.
    const bool invite_page = button == "Decline|Accept";
    EXPECT_EQ(Child<QStackedWidget>(row, "actionStack")->currentIndex(), invite_page ? 0 : 1);
    if (!invite_page) {
      EXPECT_EQ(MainButton(row)->text().toStdString(), button);
    }
    EXPECT_EQ(MainButton(row)->isEnabled(), each.enabled);
    EXPECT_EQ(Child<QPushButton>(row, "acceptButton")->isEnabled(), each.enabled);
    // Classes 8, 0, 0 match the record of Usb(), whose other two class numbers are left at their
    // initial values. The check for null matters because two missing pictures would compare as
    // equal.
    const QImage expected = QPixmap(UsbClassIcon(8, 0, 0, each.grey_icon)).toImage();
    EXPECT_FALSE(expected.isNull());
    EXPECT_EQ(Child(row, "icon")->pixmap().toImage(), expected);
    EXPECT_EQ(Child(row, "name")->styleSheet().toStdString(),
              each.grey_icon ? "QLabel { color : #acacac; }" : "QLabel { color : #353535; }");
    EXPECT_EQ(row.rowSizeHint(), QSize(0, 60));
  }
}

// An empty description falls back to the text for the USB class. The timer icon needs a time-out
// above 0, shown as hours, minutes and seconds: 3600 gives "01:00:00".
TEST_F(UsbItemWidgetTest, DescriptionDefaultsAndTimerIcon) {
  CUsbItemWidget row(Usb([](UsbDeviceInfo& d) {
                       d.description.clear();
                       d.timeout = 3600;
                     }),
                     nullptr);
  EXPECT_EQ(Text(row, "description"), UsbClassDescription(8, 0, 0).toStdString());
  EXPECT_FALSE(Child(row, "timerIcon")->isHidden());
  EXPECT_EQ(Child(row, "timerIcon")->toolTip().toStdString(), "01:00:00");

  // The same row is given a new record. Its time-out of 600 is not 0, but the icon is hidden for
  // this locked local device.
  row.SetDevice(Usb([](UsbDeviceInfo& d) {
    d.node_id = "L", d.local = true, d.locked = true, d.timeout = 600;
  }));
  EXPECT_TRUE(Child(row, "timerIcon")->isHidden());
  // The lock is gone again, so this time it is the time-out of 0 that hides the icon.
  row.SetDevice(Usb([](UsbDeviceInfo& d) { d.timeout = 0; }));
  EXPECT_TRUE(Child(row, "timerIcon")->isHidden());
}

// A QLabel left at its default format guesses from the text and would render this name as a link.
// The test checks the format of the labels, which settles it for names and descriptions of any
// content.
TEST_F(UsbItemWidgetTest, NamesAreShownAsPlainText) {
  CUsbItemWidget row(Usb([](UsbDeviceInfo& d) {
                       d.name = "<a href=\"http://x\">click</a>";
                     }),
                     nullptr);
  EXPECT_EQ(Child(row, "name")->textFormat(), Qt::PlainText);
  EXPECT_EQ(Child(row, "description")->textFormat(), Qt::PlainText);
}

// Nothing tells the row about the new status: the model changes after the row was built, and only
// the row's own periodic refresh can bring the text up to date.
TEST_F(UsbItemWidgetTest, RefreshTimerRecomputesTheStatusLine) {
  CUsbItemWidget row(Usb([](UsbDeviceInfo& d) { d.connection_id = "c1"; }), nullptr);
  EXPECT_EQ(Text(row, "status"), "");
  model_->UpdateConnectionStatus("O", "d1", "c1", "reconnecting", "", 0, 0);
  // Keeps the event loop turning so that timers can fire, and returns as soon as the text matches;
  // the 20 seconds are only the upper limit.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Text(row, "status") == "Reconnecting device..."; },
                              20000));
}

// One state and the whole context menu expected for it, in order. In the menu lines "/" joins a
// submenu and its entry, "|" is a separator, a leading "-" marks an entry not on offer in that
// state, and a trailing "*" the current choice.
struct MenuCase {
  const char* name;
  std::function<void(UsbDeviceInfo&)> record;
  // 0 is no compression, 1 best size (zlib) and 2 best speed (lz4), the same numbers as in the
  // record's compression.
  int default_compression;
  Lines menu;
};

// Local devices get lock, time-out and description entries, remote ones connect, forget and invite
// entries. Marks need an exact match: a time-out of 600 marks "10 minutes", but 120 equals none of
// the offered values and marks nothing, and neither does a compression of 7.
TEST_F(UsbItemWidgetTest, ContextMenusByState) {
  const auto local = [](UsbDeviceInfo& d) {
    d.node_id = "L";
    d.local = true;
  };
  const std::vector<MenuCase> cases = {
      {"local available, 10 minutes",
       [&](UsbDeviceInfo& d) { local(d), d.timeout = 600; },
       2,
       {"Lock", "-Unlock", "|", "Disconnect &timeout/No timeout", "Disconnect &timeout/1 minute",
        "Disconnect &timeout/10 minutes*", "Disconnect &timeout/1 hour", "|", "Send invite", "|",
        "-Disconnect", "-Change compression/Best speed compression*",
        "-Change compression/Best size compression", "-Change compression/No compression", "|",
        "Change device description"}},
      {"local locked, 120 s marks no time-out",
       [&](UsbDeviceInfo& d) { local(d), d.locked = true, d.timeout = 120; },
       1,
       {"-Lock", "Unlock", "|", "Disconnect &timeout/No timeout", "Disconnect &timeout/1 minute",
        "Disconnect &timeout/10 minutes", "Disconnect &timeout/1 hour", "|", "-Send invite", "|",
        "-Disconnect", "-Change compression/Best speed compression",
        "-Change compression/Best size compression*", "-Change compression/No compression", "|",
        "Change device description"}},
      {"local connected with zlib",
       [&](UsbDeviceInfo& d) { local(d), d.state = kDeviceConnected, d.compression = 1; },
       2,
       {"-Lock", "-Unlock", "|", "-Disconnect &timeout/No timeout*",
        "-Disconnect &timeout/1 minute", "-Disconnect &timeout/10 minutes",
        "-Disconnect &timeout/1 hour", "|", "Send invite", "|", "Disconnect",
        "Change compression/Best speed compression", "Change compression/Best size compression*",
        "Change compression/No compression", "|", "Change device description"}},
      {"remote own available, default none",
       [](UsbDeviceInfo&) {},
       0,
       {"Connect.../Best speed compression", "Connect.../Best size compression",
        "Connect.../No compression (default)", "-Disconnect", "-Forget connection", "|",
        "Send invite", "-Accept invite", "-Decline invite", "|",
        "-Change compression/Best speed compression", "-Change compression/Best size compression",
        "-Change compression/No compression*"}},
      {"remote of another account with an accepted invite",
       [](UsbDeviceInfo& d) {
         // Once the invite is accepted the device can be connected, and the invite can still be
         // declined but not accepted again.
         d.node_id = "F", d.own_account = false, d.invites["1"] = {"me@example.com", "accepted"};
       },
       1,
       {"Connect.../Best speed compression", "Connect.../Best size compression (default)",
        "Connect.../No compression", "-Disconnect", "-Forget connection", "|", "-Send invite",
        "-Accept invite", "Decline invite", "|", "-Change compression/Best speed compression",
        "-Change compression/Best size compression*", "-Change compression/No compression"}},
      {"remote of another account with a pending invite",
       [](UsbDeviceInfo& d) {
         // While the invite is only "created", connecting is barred and both answers to the invite
         // are on offer.
         d.node_id = "F", d.own_account = false, d.invites["1"] = {"me@example.com", "created"};
       },
       2,
       {"-Connect.../Best speed compression (default)", "-Connect.../Best size compression",
        "-Connect.../No compression", "-Disconnect", "-Forget connection", "|", "-Send invite",
        "Accept invite", "Decline invite", "|", "-Change compression/Best speed compression*",
        "-Change compression/Best size compression", "-Change compression/No compression"}},
      {"remote connected here with lz4",
       [](UsbDeviceInfo& d) {
         // Two different facts are marked here: "(default)" follows the model's 0, no compression,
         // while "*" follows the 2 of the live connection, best speed.
         d.state = kDeviceConnected, d.compression = 2, d.client_node_id = "L";
       },
       0,
       {"-Connect.../Best speed compression", "-Connect.../Best size compression",
        "-Connect.../No compression (default)", "Disconnect", "-Forget connection", "|",
        "Send invite", "-Accept invite", "-Decline invite", "|",
        "Change compression/Best speed compression*", "Change compression/Best size compression",
        "Change compression/No compression"}},
      {"remote held by another computer",
       [](UsbDeviceInfo& d) { d.state = kDeviceConnected, d.locked = true, d.compression = 7; },
       0,
       {"-Connect.../Best speed compression", "-Connect.../Best size compression",
        "-Connect.../No compression (default)", "-Disconnect", "-Forget connection", "|",
        "Send invite", "-Accept invite", "-Decline invite", "|",
        "-Change compression/Best speed compression", "-Change compression/Best size compression",
        "-Change compression/No compression"}},
      {"remote offline with a connection",
       [](UsbDeviceInfo& d) { d.state = kDeviceOfflineConnected; },
       2,
       {"-Connect.../Best speed compression (default)", "-Connect.../Best size compression",
        "-Connect.../No compression", "-Disconnect", "Forget connection", "|", "Send invite",
        "-Accept invite", "-Decline invite", "|", "-Change compression/Best speed compression*",
        "-Change compression/Best size compression", "-Change compression/No compression"}},
  };
  for (const MenuCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Set for each case because the model is not reset in this loop; otherwise the default of the
    // case before would decide the marks.
    model_->SetDefaultCompression(each.default_compression);
    CUsbItemWidget row(Usb(each.record), nullptr);
    EXPECT_EQ(RowMenu(row), each.menu);
  }
}

// Each request for the context menu makes a new QMenu, so rows that live long would collect them
// if closed menus were not deleted.
TEST_F(UsbItemWidgetTest, ClosedMenusDoNotPileUp) {
  CUsbItemWidget row(Usb([](UsbDeviceInfo&) {}), nullptr);
  for (int i = 0; i < 3; ++i) RowMenu(row);
  // Objects released with deleteLater() go away only when their DeferredDelete event is handled.
  // Sending those events here does that without running an event loop, so the count below is
  // final.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(row.findChildren<QMenu*>().isEmpty());
}

// A record, one user action on its row and the commands that must result. An empty list means that
// the action must send nothing.
struct ActionCase {
  const char* name;
  std::function<void(UsbDeviceInfo&)> record;
  std::function<void(CUsbItemWidget&)> act;
  Lines sent;
};

// The main button has no command of its own: the state of the record decides between lock, unlock,
// connect, disconnect, forget and accept, and an offline or busy device sends nothing. Commands
// that lock a local device or set its time-out name the node "local" and not "L".
TEST_F(UsbItemWidgetTest, ActionsSendTheirCommand) {
  const auto local = [](UsbDeviceInfo& d) {
    d.node_id = "L";
    d.local = true;
  };
  const auto main_button = [](CUsbItemWidget& row) { row.DoAction(); };
  // The returned lambda keeps the bare pointer, which is fine for the string literals passed here
  // but would dangle for a temporary string.
  const auto choose = [](const char* path) {
    return [path](CUsbItemWidget& row) { Choose(row, path); };
  };
  const auto connected = [](UsbDeviceInfo& d) { d.state = kDeviceConnected; };
  const std::vector<ActionCase> cases = {
      {"main button locks", local, main_button, {R"(CV_LockDeviceAsync ["local","d1",1,-1])"}},
      {"main button unlocks a locked device",
       [&](UsbDeviceInfo& d) { local(d), d.locked = true; }, main_button,
       {R"(CV_LockDeviceAsync ["local","d1",0,-1])"}},
      {"main button connects with the default",
       [](UsbDeviceInfo&) {}, main_button,
       {R"(CV_ConnectDeviceAsync ["O","d1","{\"compress\":\"lz4\",\"keepdev\":false,\"reconnect\":\"true\"}",-1])"}},
      {"main button disconnects", connected, main_button,
       {R"(CV_DisconnectDeviceAsync ["O","d1",-1])"}},
      {"main button forgets", [](UsbDeviceInfo& d) { d.state = kDeviceOfflineConnected; },
       main_button, {R"(CV_ForgetConnectionAsync ["O","d1",-1])"}},
      {"main button accepts a pending invite",
       [](UsbDeviceInfo& d) {
         // The key of the invites map is the invite's id, and it alone identifies the invite in
         // the command: "7", without node or device.
         d.node_id = "F", d.own_account = false, d.invites["7"] = {"me@example.com", "created"};
       },
       main_button, {R"(CV_AcceptInviteAsync ["7",-1])"}},
      {"main button of an offline device", [](UsbDeviceInfo& d) { d.state = kDeviceOffline; },
       main_button, {}},
      {"main button while busy", [](UsbDeviceInfo& d) { d.busy = true; }, main_button, {}},
      {"connect best size", [](UsbDeviceInfo&) {}, choose("Connect.../Best size compression"),
       {R"(CV_ConnectDeviceAsync ["O","d1","{\"compress\":\"zlib\",\"keepdev\":false,\"reconnect\":\"true\"}",-1])"}},
      {"connect none", [](UsbDeviceInfo&) {}, choose("Connect.../No compression"),
       {R"(CV_ConnectDeviceAsync ["O","d1","{\"compress\":\"no\",\"keepdev\":false,\"reconnect\":\"true\"}",-1])"}},
      {"change compression to best size", connected,
       choose("Change compression/Best size compression"),
       {R"(CV_ChangeConnectionParametersAsync ["O","d1","{\"compress\":\"bestsize\"}",-1])"}},
      {"change compression to best speed", connected,
       choose("Change compression/Best speed compression"),
       {R"(CV_ChangeConnectionParametersAsync ["O","d1","{\"compress\":\"bestspeed\"}",-1])"}},
      {"disconnect from the menu", connected, choose("Disconnect"),
       {R"(CV_DisconnectDeviceAsync ["O","d1",-1])"}},
      {"time-out one hour", local, choose("Disconnect &timeout/1 hour"),
       {R"(CV_SetDisconnectTimeoutAsync ["local","d1",3600,-1])"}},
      {"time-out one minute", local, choose("Disconnect &timeout/1 minute"),
       {R"(CV_SetDisconnectTimeoutAsync ["local","d1",60,-1])"}},
      {"no time-out", [&](UsbDeviceInfo& d) { local(d), d.timeout = 60; },
       choose("Disconnect &timeout/No timeout"),
       {R"(CV_SetDisconnectTimeoutAsync ["local","d1",0,-1])"}},
      {"decline a pending invite asks nothing",
       [](UsbDeviceInfo& d) {
         // A pending invite is deleted without a question, so DeleteInvite() is called directly
         // here; a message box would need WithPopup to answer it.
         d.node_id = "F", d.own_account = false, d.invites["7"] = {"me@example.com", "created"};
       },
       [](CUsbItemWidget& row) { row.DeleteInvite(); }, {R"(CV_DelInviteAsync ["7",-1])"}},
      {"own device has nothing to decline",
       [](UsbDeviceInfo& d) { d.invites["7"] = {"x@example.com", "created"}; },
       [](CUsbItemWidget& row) { row.DeleteInvite(); }, {}},
  };
  for (const ActionCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Drops whatever was sent before this case, so that the comparison sees only the commands of
    // this action.
    Sent();
    CUsbItemWidget row(Usb(each.record), nullptr);
    each.act(row);
    EXPECT_EQ(Sent(), each.sent);
  }
}

// A double click on the row connects like the main button. All three settings differ from those
// behind the default connect command above, so each must really come from the model. Note the
// types in the JSON: "keepdev" is a boolean, "reconnect" a string.
TEST_F(UsbItemWidgetTest, ConnectTakesReconnectAndKeepFromTheModel) {
  model_->SetAutoReconnect(false);
  model_->SetKeepDevices(true);
  model_->SetDefaultCompression(1);
  Sent();
  CUsbItemWidget row(Usb([](UsbDeviceInfo&) {}), nullptr);
  QTest::mouseDClick(&row, Qt::LeftButton);
  EXPECT_EQ(Sent(), Lines{R"(CV_ConnectDeviceAsync ["O","d1","{\"compress\":\"zlib\",\"keepdev\":true,\"reconnect\":\"false\"}",-1])"});
}

// Giving up an accepted invite loses a device already in use, so a box asks first. Both answers
// are tried on the same row, Cancel first: it must send nothing and leave the invite in place for
// the second round.
TEST_F(UsbItemWidgetTest, DecliningAnAcceptedInviteAsksFirst) {
  const auto record = Usb([](UsbDeviceInfo& d) {
    d.node_id = "F", d.own_account = false, d.invites["7"] = {"f@example.com", "accepted"};
  });
  CUsbItemWidget row(record, nullptr);
  for (const auto button : {QMessageBox::Cancel, QMessageBox::Ok}) {
    std::string title, text;
    WithPopup([&] { row.DeleteInvite(); },
              [&](QWidget* shown) {
                auto* box = qobject_cast<QMessageBox*>(shown);
                ASSERT_NE(box, nullptr);
                title = box->windowTitle().toStdString();
                text = box->text().toStdString();
                // Answering closes the box, which lets DeleteInvite() go on with the chosen
                // button.
                box->button(button)->click();
              });
    EXPECT_EQ(title, "Delete invite");
    EXPECT_EQ(text, "Device from f@example.com will no longer be available.");
    EXPECT_EQ(Sent(), button == QMessageBox::Ok ? Lines{R"(CV_DelInviteAsync ["7",-1])"}
                                                : Lines{});
  }
}

// Walks through three ways out of the editor: finishing with the text unchanged, Escape after
// typing, and finishing with a new text. Only the last sends a command. Page 0 of the stack is the
// label and page 1 the editor.
TEST_F(UsbItemWidgetTest, DescriptionEditorSendsOnlyAChange) {
  CUsbItemWidget row(Usb([](UsbDeviceInfo& d) { d.node_id = "L", d.local = true; }), nullptr);
  auto* stack = Child<QStackedWidget>(row, "descriptionStack");
  auto* editor = Child<CCustomLineEdit>(row, "descriptionEditor");
  Sent();

  row.ChangeDeviceDescription();
  EXPECT_EQ(stack->currentIndex(), 1);
  EXPECT_EQ(editor->text().toStdString(), "Stick");
  // Emitted by hand, so the test depends on neither keyboard focus nor a press of Enter.
  emit editor->editingFinished();
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(Sent(), Lines{});

  row.ChangeDeviceDescription();
  editor->setText("Typed");
  // Escape must also put the old text back; with "Typed" left in the editor, a later finish could
  // be taken for a change.
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(editor->text().toStdString(), "Stick");
  EXPECT_EQ(Sent(), Lines{});

  row.ChangeDeviceDescription();
  editor->setText("Camera");
  emit editor->editingFinished();
  EXPECT_EQ(Sent(), Lines{R"(CV_SetDeviceDescriptionAsync ["local","d1","Camera",-1])"});
  EXPECT_EQ(Text(row, "description"), "Stick");  // until the model has the new record
}

// A serial port uses the same row class and editor, but the editor changes the port's name and not
// its description. The displayed name joins three parts in a fixed order: the name, the original
// name on the remote computer, and "(shared)" for the invite.
TEST_F(UsbItemWidgetTest, SerialPortNameEditor) {
  auto port = std::make_shared<SerialPortInfo>();
  port->name = "ttyS0";
  port->original_name = "COM1";
  port->node_id = "L";
  port->device_id = "p1";
  port->local = port->own_account = port->node_online = true;
  port->state = kDeviceOnline;
  port->invites["1"] = {"f@example.com", "created"};
  CUsbItemWidget row(port, nullptr);
  EXPECT_EQ(row.kind(), 2);
  EXPECT_EQ(Text(row, "name"), "ttyS0 (on remote computer COM1) (shared)");
  EXPECT_EQ(Text(row, "description"), "Serial port");
  auto* editor = Child<CCustomLineEdit>(row, "descriptionEditor");
  Sent();

  row.ChangeSerialPortName();
  // An empty name is refused with a message box. The editor stays open on page 1, so the next
  // lines can type a valid name without opening it again.
  editor->setText("");
  std::string text;
  WithPopup([&] { emit editor->editingFinished(); },
            [&](QWidget* shown) { text = qobject_cast<QMessageBox*>(shown)->text().toStdString(); });
  EXPECT_EQ(text, "Can't change serial port name");
  EXPECT_EQ(Child<QStackedWidget>(row, "descriptionStack")->currentIndex(), 1);
  editor->setText("ttyS9");
  emit editor->editingFinished();
  // The refused attempt left no command behind. Unlike the description and time-out commands, this
  // one carries the node's real id "L".
  EXPECT_EQ(Sent(), Lines{R"(CV_SetComportNameAsync ["L","p1","ttyS9",-1])"});
}

}  // namespace
}  // namespace corvane::testing
