// The Manage menu over the device list's current row, on the real window
// and the fake control library.
#include <functional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QMenu>
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "gui/base_item_widget.h"
#include "gui/model_records.h"
#include "gui/record_builders.h"
#include "gui/usb_item_widget.h"
#include "tests/gui/row_fixture.h"
#include "tests/gui/gui_eventually.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

// The fifteen actions in the order of the expected letters.
const char* const kManageActions[] = {
    "actionManageLock",
    "actionManageUnlock",
    "actionManageSendInvite",
    "actionManageAcceptInvite",
    "actionManageDeleteInvite",
    "actionManageChangeDeviceDescription",
    "actionManageConnectCompressionBestspeed",
    "actionManageConnectCompressionBestsize",
    "actionManageConnectCompressionNone",
    "actionManageDisconnect",
    "actionManageForgetConnection",
    "actionManageSetCompressionBestspeed",
    "actionManageSetCompressionBestsize",
    "actionManageSetCompressionNone",
    "actionManageChangeSerialPortName",
};

// This computer "L" with "ld", another own computer "O" with "od", a
// computer "F" of another account with "fd", and a serial port "c1" on O.
class ManageMenuTest : public WindowTest {
 protected:
  // The model is a single shared instance, so each setting the tests depend on is written here and
  // not assumed. The computers are added and expanded before the window opens.
  void SetUp() override {
    WindowTest::SetUp();
    model_ = CModel::Instance();
    model_->SetEmail("me@example.com");
    model_->SetLocalNodeId("L");
    // Compression 2 is best speed. It is the reason for the "#" in the twelfth place of most
    // expected letters.
    model_->SetDefaultCompression(2);
    model_->SetShowUsbDevices(true);
    model_->SetShowSerialPorts(true);
    model_->SetShowOfflineNodes(true);
    model_->ClearShareSettingsKey();
    model_->UpdateNode(Computer("L", "online", "", true, {{"ld", "on"}}));
    model_->UpdateNode(Computer("O", "online", "", false, {{"od", "on"}}));
    // The model lists no serial ports of its own; the rows still know them.
    const auto port = MakeSerialPortInfo(Parse(R"({"kind": "comport", "id_device": "c1",
        "access": "allow", "status": "online", "com_info": {"original_name": "ttyS0"}})"),
                                         "O", false, true, true);
    ASSERT_NE(port, nullptr);
    // The port is put straight into O's device map, under the model's lock as with other changes
    // to its records.
    for (const auto& node : model_->GetOrderedNodes()) {
      auto lock = model_->LockNodes();
      if (node->node_id == "O") node->devices["c1"] = port;
    }
    model_->UpdateNode(Computer("F", "online", "f@example.com", false, {{"fd", "on"}}));
    for (const char* node : {"L", "O", "F"}) Expand(node);
    Open();
    // Set after Open(), so that the calls made while opening do not count in the tests.
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
    Show(kPageDevices);
  }
  // The model outlives the test, so its nodes and the share settings key are removed before the
  // next one starts.
  void TearDown() override {
    model_->ClearShareSettingsKey();
    model_->Reset();
    WindowTest::TearDown();
  }
  // Sets only the flag under the lock; an unknown id changes nothing.
  void Expand(const std::string& id) {
    for (const auto& node : model_->GetOrderedNodes()) {
      auto lock = model_->LockNodes();
      if (node->node_id == id) node->expanded = true;
    }
  }
  // Changes a device record as the library's events would.
  void Change(const std::string& node, const std::string& device,
              const std::function<void(BaseDeviceInfo&)>& change) {
    // The fatal check ends just this helper, not the calling test. The record is changed in place
    // and no row is told, so a test has to call Select() afterwards to see the effect.
    const auto record = model_->FindDevice(node, device);
    ASSERT_NE(record, nullptr) << node << "|" << device;
    auto lock = model_->LockNodes();
    change(*record);
  }
  QListWidget* List() const { return Find<QListWidget>("listDevices"); }
  // Makes the first row that `pick` accepts the current one; none for null.
  void Select(const std::function<bool(CBaseItemWidget*)>& pick) {
    // Rebuilds the list first, so the rows show what Change() did. The current item is then
    // cleared, so a failed search cannot leave an earlier row selected.
    emit window_->refresh_devices();
    QApplication::processEvents();
    QListWidget* list = List();
    list->setCurrentItem(nullptr);
    if (!pick) return;
    for (int i = 0; i < list->count(); ++i) {
      // Gives null for an item whose widget is no such row, and the loop passes over it.
      auto* row = dynamic_cast<CBaseItemWidget*>(list->itemWidget(list->item(i)));
      if (row != nullptr && pick(row)) {
        list->setCurrentRow(i);
        return;
      }
    }
    ADD_FAILURE() << "no such row";
  }
  // Matches both ids, since a device id is looked up within its computer. The strings are captured
  // by value because the returned function outlives the arguments.
  static std::function<bool(CBaseItemWidget*)> Device(const std::string& node,
                                                      const std::string& device) {
    return [=](CBaseItemWidget* row) {
      auto* usb = dynamic_cast<CUsbItemWidget*>(row);
      return usb != nullptr && usb->Device()->node_id == node &&
             usb->Device()->device_id == device;
    };
  }
  static std::function<bool(CBaseItemWidget*)> Kind(int kind) {
    return [=](CBaseItemWidget* row) { return row->kind() == kind; };
  }
  // One letter per action: "x" enabled, "-" disabled, "X" or "#" the same
  // checked.
  std::string Opened() const {
    // Emitting aboutToShow makes the window refresh its actions without a popup that would block
    // the test. Until then they keep the states of the last opening.
    emit Find<QMenu>("menuManage")->aboutToShow();
    std::string states;
    // The position of a letter is the index in kManageActions: 1 to 5 are lock, unlock and the
    // invites, 6 the description, 7 to 9 connect, 10 and 11 disconnect and forget, 12 to 14 the
    // compression, 15 the port name.
    for (const char* name : kManageActions) {
      const QAction* action = Find<QAction>(name);
      if (action->isEnabled())
        states += action->isChecked() ? 'X' : 'x';
      else
        states += action->isChecked() ? '#' : '-';
    }
    return states;
  }
  // Joins the three texts in menu order, so that one comparison also shows that just one of them
  // carries the default mark.
  std::string ConnectTexts() const {
    return Find<QAction>("actionManageConnectCompressionBestspeed")->text().toStdString() + "|" +
           Find<QAction>("actionManageConnectCompressionBestsize")->text().toStdString() + "|" +
           Find<QAction>("actionManageConnectCompressionNone")->text().toStdString();
  }

  std::shared_ptr<CModel> model_;
};

TEST_F(ManageMenuTest, ActionsFollowTheCurrentRow) {
  const auto connected = [](int compression) {
    return [=](BaseDeviceInfo& d) {
      d.state = kDeviceConnected;
      d.connection_id = "c9";
      d.compression = compression;
    };
  };
  // The two invites differ so that the order matters: "i1" sorts before "i2", and its status alone
  // decides. With "created" in "i1" the accepted "i2" must not enable connecting.
  const auto invite = [](const char* status) {
    return [=](BaseDeviceInfo& d) {
      d.invites.clear();
      d.invites["i2"] = {"me@example.com", "accepted"};
      d.invites["i1"] = {"me@example.com", status};  // the first by id
    };
  };
  // `node` and `device` name the record to change and are used only together with `change`; a null
  // `change` keeps the record from SetUp(). In "--x------x-xXx-" the device is connected with
  // compression 1: sending an invite and disconnecting are possible, and best size is the checked
  // choice.
  const struct Case {
    const char* name;
    std::function<bool(CBaseItemWidget*)> row;
    std::string node, device;
    std::function<void(BaseDeviceInfo&)> change;
    std::string states;
  } cases[] = {
      // Default compression 2 is checked whenever nothing else says.
      {"no row", nullptr, "", "", nullptr, "-----------#---"},
      {"computer row", Kind(CBaseItemWidget::kComputer), "", "", nullptr, "-----------#---"},
      {"serial port row", Kind(CBaseItemWidget::kSerialPort), "", "", nullptr,
       "-----------#---"},
      {"own local device", Device("L", "ld"), "", "", nullptr, "x-x--x-----#---"},
      {"own local device, locked", Device("L", "ld"), "L", "ld",
       [](BaseDeviceInfo& d) { d.locked = true; }, "-x---x-----#---"},
      {"own remote device, available", Device("O", "od"), "", "", nullptr, "--x---xxx--#---"},
      {"own remote device, connected", Device("O", "od"), "O", "od", connected(1),
       "--x------x-xXx-"},
      {"connected without a connection compression", Device("O", "od"), "O", "od",
       connected(-1), "--x------x-Xxx-"},
      {"connected, in use elsewhere", Device("O", "od"), "O", "od",
       [&](BaseDeviceInfo& d) {
         // Connected first, then locked: disconnecting and the choice of compression are disabled,
         // yet the check stays on the connection's own value 0 and does not fall back to the
         // default.
         connected(0)(d);
         d.locked = true;
       },
       "--x----------#-"},
      {"offline, connection kept", Device("O", "od"), "O", "od",
       [](BaseDeviceInfo& d) {
         // A kept connection can be forgotten only when its id is known; the next case has the
         // same state without an id and loses that one action.
         d.state = kDeviceOfflineConnected;
         d.connection_id = "c9";
       },
       "--x-------x#---"},
      {"offline, connection kept without id", Device("O", "od"), "O", "od",
       [](BaseDeviceInfo& d) { d.state = kDeviceOfflineConnected; }, "--x--------#---"},
      {"other account, no invite", Device("F", "fd"), "", "", nullptr, "-----------#---"},
      {"other account, accepted invite", Device("F", "fd"), "F", "fd", invite("accepted"),
       "----x-xxx--#---"},
      {"other account, created invite", Device("F", "fd"), "F", "fd", invite("created"),
       "---xx------#---"},
      {"other account, created invite, offline", Device("F", "fd"), "F", "fd",
       [&](BaseDeviceInfo& d) {
         // With its computer offline a created invite can no longer be accepted, but it can still
         // be deleted.
         invite("created")(d);
         d.node_online = false;
         d.state = kDeviceOffline;
       },
       "----x------#---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) Change(c.node, c.device, c.change);
    Select(c.row);
    EXPECT_EQ(Opened(), c.states);
    // Every case starts from a new model and window, so a changed record cannot reach the next
    // one. The last SetUp() leaves a complete fixture for the test framework's own TearDown().
    TearDown();
    SetUp();
  }
}

TEST_F(ManageMenuTest, NotificationAndShareSettingsRowsAreNoDevice) {
  // These two settings make the list show the extra rows, a notification and a share settings row,
  // both for the same device.
  model_->SetRowError("O", "od", "Header", "Text");
  model_->SetShareSettingsKey(RowKey("O", "od"));
  for (const int kind : {CBaseItemWidget::kNotificationBar, CBaseItemWidget::kShareSettings}) {
    SCOPED_TRACE(kind);
    Select(Kind(kind));
    // Proves that a row is current, because the letters expected below are the same as for no row
    // at all.
    ASSERT_NE(List()->currentItem(), nullptr);
    EXPECT_EQ(Opened(), "-----------#---");
    // Their actions do nothing either.
    fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
    // Goes through all the actions, including those that a device row would accept, and expects
    // not a single library call.
    for (const char* name : kManageActions) Find<QAction>(name)->trigger();
    EXPECT_EQ(LibraryCallNames(), std::vector<std::string>{});
  }
}

TEST_F(ManageMenuTest, ConnectTextsMarkTheDefault) {
  const std::pair<int, std::string> cases[] = {
      {2, "Best speed compression (default)|Best size compression|No compression"},
      {1, "Best speed compression|Best size compression (default)|No compression"},
      {0, "Best speed compression|Best size compression|No compression (default)"},
  };
  // One selection is enough for all three defaults: the texts are renewed when the menu opens, not
  // when the list is rebuilt.
  Select(Device("O", "od"));
  for (const auto& [compression, texts] : cases) {
    model_->SetDefaultCompression(compression);
    Opened();
    EXPECT_EQ(ConnectTexts(), texts);
  }
}

TEST_F(ManageMenuTest, ActionsReachTheRow) {
  Select(Device("O", "od"));
  Find<QAction>("actionManageConnectCompressionBestsize")->trigger();
  std::vector<Json::Value> connect;
  // Collects the whole calls rather than a count, as the arguments have to name the right
  // computer, device and compression.
  for (const Json::Value& call : fake_cv_api::Calls())
    if (call["call"] == "CV_ConnectDeviceAsync") connect.push_back(call);
  // Fatal, because the lines below read the first entry.
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0]["args"][0], "O");
  EXPECT_EQ(connect[0]["args"][1], "od");
  EXPECT_NE(connect[0]["args"][2].asString().find("zlib"), std::string::npos)
      << connect[0]["args"][2].asString();

  // A new scenario before each part, so that the counts start again.
  fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
  Select(Device("L", "ld"));
  Find<QAction>("actionManageLock")->trigger();
  EXPECT_EQ(CountLibraryCalls("CV_LockDeviceAsync"), 1);

  // A change of compression only for the action turned on.
  fake_cv_api::SetScenario(Parse(kRowCommandsAccepted));
  Change("O", "od", [](BaseDeviceInfo& d) {
    d.state = kDeviceConnected;
    d.connection_id = "c9";
    d.compression = 2;
  });
  Select(Device("O", "od"));
  // Brings the check marks up to date: best speed is checked for compression 2, so triggering
  // "none" turns that action on.
  Opened();
  Find<QAction>("actionManageSetCompressionNone")->trigger();
  EXPECT_EQ(CountLibraryCalls("CV_ChangeConnectionParametersAsync"), 1);
  // The same signal as for an action being turned off. The count stays at 1, because only the
  // action turned on may send the change; otherwise one choice could send two.
  emit Find<QAction>("actionManageSetCompressionNone")->triggered(false);
  EXPECT_EQ(CountLibraryCalls("CV_ChangeConnectionParametersAsync"), 1);
}

// View > Show traffic: no rebuild; the row's next status line follows it.
TEST_F(ManageMenuTest, TheTrafficToggleReachesTheNextStatusLine) {
  // The client is "L", this computer, so the connection is its own.
  Change("O", "od", [](BaseDeviceInfo& d) {
    d.state = kDeviceConnected;
    d.connection_id = "c9";
    d.client_node_id = "L";
  });
  // Switched on before the status update, as the setting is read when a status line is made.
  model_->SetShowTraffic(true);
  model_->UpdateConnectionStatus("O", "od", "c9", "done", "false", 2048, 10);
  Select(Device("O", "od"));
  auto* row = dynamic_cast<CUsbItemWidget*>(List()->itemWidget(List()->currentItem()));
  ASSERT_NE(row, nullptr);
  QLabel* status = row->findChild<QLabel*>(QStringLiteral("status"));
  ASSERT_NE(status, nullptr);
  // The row takes up the status with a delay, so the test waits for the text instead of reading it
  // once.
  ASSERT_TRUE(Until([&] { return status->text().contains("MB"); })) << status->text().toStdString();
  const QString with_traffic = status->text();

  // The check mark also follows the model only when the menu opens; without this, trigger() might
  // toggle from an old state.
  emit Find<QMenu>("menuView")->aboutToShow();
  QAction* traffic = Find<QAction>("actionViewShowTrafficForConnectedDevice");
  ASSERT_TRUE(traffic->isChecked());
  traffic->trigger();
  EXPECT_FALSE(model_->ShowTraffic());
  QApplication::processEvents();
  // Events are processed first, so a rebuild or a new text caused by the toggle would have shown
  // by now.
  EXPECT_EQ(status->text(), with_traffic) << "nothing is rebuilt";

  model_->UpdateConnectionStatus("O", "od", "c9", "done", "false", 4096, 20);
  ASSERT_TRUE(Until([&] { return !status->text().contains("MB"); })) << status->text().toStdString();
  // Losing "MB" must not come from an empty line: the rest of the status has to remain.
  EXPECT_FALSE(status->text().isEmpty());
  // The same row object as before, so the line was updated in place and `status` still points to a
  // live label.
  EXPECT_EQ(dynamic_cast<CUsbItemWidget*>(List()->itemWidget(List()->currentItem())), row);
}

TEST_F(ManageMenuTest, ShotsOfEachMenuOnThePopulatedDevicePage) {
  Change("O", "od", [](BaseDeviceInfo& d) {
    d.state = kDeviceConnected;
    d.connection_id = "c9";
    d.compression = 1;
  });
  Select(Device("O", "od"));
  // A fixed size, so that the pictures do not depend on a saved one.
  window_->resize(480, 540);
  const char* const menus[] = {"menuFile", "menuManage", "menuOptions",
                               "menuAccount", "menuView", "menuHelp"};
  for (const char* name : menus) {
    SCOPED_TRACE(name);
    QMenu* menu = Find<QMenu>(name);
    QMenuBar* bar = window_->menuBar();
    // The lower left corner of the menu's title in the menu bar, where a click would open it.
    const QPoint below = bar->actionGeometry(menu->menuAction()).bottomLeft();
    // exec() blocks while the menu is open, so the picture is taken in the second function, which
    // gets the open popup.
    WithPopup([&] { menu->exec(bar->mapToGlobal(below)); },
              [&](QWidget* shown) {
                ASSERT_EQ(shown, menu);
                QApplication::processEvents();
                // The window with the open menu drawn where it shows.
                QPixmap canvas = window_->grab();
                QPainter painter(&canvas);
                // A popup is a window of its own and is missing from grab() of the main window. It
                // is drawn in by hand, at its screen position less the window's.
                painter.drawPixmap(menu->pos() - window_->mapToGlobal(QPoint(0, 0)),
                                   menu->grab());
                // The painter has to finish before the pixmap is handed on.
                painter.end();
                // GrabShot() is given a widget, so a label of the same size carries the finished
                // picture.
                QLabel picture;
                picture.setPixmap(canvas);
                picture.resize(canvas.size());
                EXPECT_TRUE(GrabShot(picture, "menus", name));
              });
  }
}

}  // namespace
}  // namespace corvane::testing
