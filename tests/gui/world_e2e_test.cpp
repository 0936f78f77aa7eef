// The devices page end to end, run by testing/world inside node B's
// namespace (testing/world/in-node): the real window and the real control
// library in this process against node B's service; node A shares the
// simulated device "Demo". Root and a world are needed: 77 skips.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "gui/controller.h"
#include "gui/gui_settings.h"
#include "gui/header_item_widget.h"
#include "gui/main_window.h"
#include "gui/model.h"
#include "gui/notification_widget.h"
#include "gui/usb_item_widget.h"
#include "net/ssl_context.h"
#include "tests/service/central_world.h"
#include "tests/support/gui_shot.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;

class GuiWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* world = std::getenv("CVWORLD");
    if (::geteuid() != 0 || world == nullptr) {
      fprintf(stderr, "gui_world_tests: needs root and a world (testing/world run): skipped\n");
      std::_Exit(77);
    }
    ASSERT_TRUE(Core::ParseJson(world, world_));
  }

  void SetUp() override {
    SSL::Initialize();
    ASSERT_EQ(world_["nodes"].size(), 2u);
    GuiSettings::Set("tos_accepted", 1);
    // As the program starts: a model that has heard nothing yet, so the
    // devices page comes only once the service reports the server link.
    CModel::Instance()->Reset();
    window_ = std::make_unique<MainWindow>();
    window_->resize(480, 500);
    window_->show();
  }
  void TearDown() override { window_.reset(); }

  QListWidget* List() const { return window_->findChild<QListWidget*>("listDevices"); }
  // A's device row in B's list; null while there is none.
  CUsbItemWidget* DemoRow() const {
    for (int row = 0; row < List()->count(); ++row) {
      auto* device = qobject_cast<CUsbItemWidget*>(List()->itemWidget(List()->item(row)));
      if (device != nullptr && device->Device() && device->Device()->node_id == NodeA() &&
          device->Device()->name == "Demo")
        return device;
    }
    return nullptr;
  }
  CHeaderItemWidget* RowOfA() const {
    for (int row = 0; row < List()->count(); ++row) {
      auto* node = qobject_cast<CHeaderItemWidget*>(List()->itemWidget(List()->item(row)));
      if (node != nullptr && node->Node() && node->Node()->node_id == NodeA()) return node;
    }
    return nullptr;
  }
  static std::string NodeA() { return world_["nodes"][0]["nid"].asString(); }
  std::string Status() const {
    CUsbItemWidget* row = DemoRow();
    return row ? row->findChild<QLabel*>("status")->text().toStdString() : "<no row>";
  }
  std::string Button() const {
    CUsbItemWidget* row = DemoRow();
    return row ? row->findChild<QPushButton*>("mainButton")->text().toStdString() : "<no row>";
  }
  // Clicks the row's main button once the row is no longer busy with the
  // command before (its connection's status may arrive before its result).
  void ClickMain() {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return DemoRow() != nullptr &&
                 DemoRow()->findChild<QPushButton*>("mainButton")->isEnabled();
        },
        kWaitMs));
    DemoRow()->findChild<QPushButton*>("mainButton")->click();
  }
  void Shot(const char* name) {
    QApplication::processEvents();
    EXPECT_TRUE(GrabShot(*window_, "devices", name));
  }

  static Json::Value world_;
  std::unique_ptr<MainWindow> window_;
};

Json::Value GuiWorld::world_;

TEST_F(GuiWorld, ConnectDisconnectAndASharingNodeGoingAway) {
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window_->CurrentPage() == kPageDevices && DemoRow() != nullptr; }, 30000))
      << "page " << window_->CurrentPage();
  // Remote rows have no text of their own for an available device.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Button() == "Connect"; }, kWaitMs)) << Button();
  EXPECT_EQ(Status(), "");
  Shot("e2e-available");

  ClickMain();
  const std::string root_b = world_["nodes"][1]["root"].asString();
  // Asked on a thread of its own while this one keeps the window's events
  // going; its answer is read only once the thread said it is there.
  std::future<std::string> answer = std::async(
      std::launch::async, [&root_b] { return AskTestPort(root_b, "enumerated 1 60000", 90s); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return answer.wait_for(0s) == std::future_status::ready; }, 120000));
  const std::string enumerated = answer.get();
  EXPECT_EQ(enumerated.rfind("enumerated ", 0), 0u) << enumerated;
  EXPECT_NE(enumerated, "enumerated timeout");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Status().rfind("Connected to my computer", 0) == 0; }, kWaitMs))
      << Status();
  EXPECT_EQ(DemoRow()->findChild<QLabel*>("status")->styleSheet().toStdString(),
            "QLabel { color : #118AFB; }");
  EXPECT_EQ(Button(), "Disconnect");
  Shot("e2e-connected");

  ClickMain();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Button() == "Connect"; }, kWaitMs)) << Button();

  // A stops as the world's "node 1 stop" would stop it.
  ASSERT_EQ(::kill(world_["nodes"][0]["pid"].asInt(), SIGTERM), 0);
  // B's service forgets the devices of a computer that went offline; a
  // row of one that is still listed is grey.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return RowOfA() != nullptr && !RowOfA()->Node()->online &&
               (DemoRow() == nullptr || DemoRow()->findChild<QLabel*>("name")->styleSheet() ==
                                            "QLabel { color : #acacac; }");
      },
      kWaitMs));
  EXPECT_EQ(RowOfA()->findChild<QLabel*>("indicator")->pixmap().toImage(),
            QPixmap(":/res/offline_indicator.png").toImage());
  Shot("e2e-node-a-offline");
  window_->findChild<QAction*>("actionViewShowOfflineNodes")->trigger();
  EXPECT_EQ(CModel::Instance()->ShowOfflineNodes(), false);
  EXPECT_EQ(RowOfA(), nullptr);
  EXPECT_EQ(DemoRow(), nullptr);
  window_->findChild<QAction*>("actionViewShowOfflineNodes")->trigger();
}

// Options > Proxy settings from the devices page and back, as a user would:
// Cancel; an entry the service refuses comes back as typed with the word on
// its bar; Cancel again leaves it unsaved.
TEST_F(GuiWorld, TheProxyPageLeadsBackToTheDevices) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->CurrentPage() == kPageDevices; }, 30000))
      << "page " << window_->CurrentPage();
  QAction* proxy = window_->findChild<QAction*>("actionOptionsProxySettings");
  proxy->trigger();
  ASSERT_EQ(window_->CurrentPage(), kPageProxy);
  QTest::mouseClick(window_->findChild<QWidget*>("buttonProxyCancel"), Qt::LeftButton);
  EXPECT_EQ(window_->CurrentPage(), kPageDevices);

  proxy->trigger();
  auto* enabled = window_->findChild<QCheckBox*>("checkBoxProxyEnabled");
  if (!enabled->isChecked()) QTest::mouseClick(enabled, Qt::LeftButton);
  auto* host = window_->findChild<QLineEdit*>("lineEditProxyHost");
  auto* port = window_->findChild<QLineEdit*>("lineEditProxyPort");
  host->setText("999.1.1");
  port->setText("99999");
  QTest::mouseClick(window_->findChild<QWidget*>("buttonProxyOk"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return window_->CurrentPage() == kPageProxy && window_->page_notification() != nullptr;
      },
      kWaitMs))
      << "page " << window_->CurrentPage();
  EXPECT_EQ(window_->page_notification()->Info()->text, "bad_parameter");
  EXPECT_EQ(host->text(), "999.1.1");
  EXPECT_EQ(port->text(), "99999");
  QTest::mouseClick(window_->findChild<QWidget*>("buttonProxyCancel"), Qt::LeftButton);
  EXPECT_EQ(window_->CurrentPage(), kPageDevices);
  EXPECT_FALSE(CModel::Instance()->GetProxySettings()->enabled) << "nothing was stored";
}

// Account > Logout as a user would: the central stand-in takes the computer
// out of the account, and the login page follows.
TEST_F(GuiWorld, LogoutEndsOnTheLoginPage) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->CurrentPage() == kPageDevices; }, 30000))
      << "page " << window_->CurrentPage();
  QAction* logout = window_->findChild<QAction*>("actionAccountLogout");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        emit window_->findChild<QMenu*>("menuAccount")->aboutToShow();
        return logout->isEnabled();
      },
      kWaitMs));
  // The pages shown, in order: the two may follow within one turn of the
  // event loop.
  std::vector<int> pages;
  QObject::connect(window_->findChild<QStackedWidget*>("stackedWidget_main"),
                   &QStackedWidget::currentChanged, [&](int page) { pages.push_back(page); });
  const auto seen = [&] {
    std::string text;
    for (const int page : pages) text += " " + std::to_string(page);
    return text;
  };
  logout->trigger();
  // The logout's answer shows the splash page, the service's request to log
  // in the login page; the request may come first (the answer then finds
  // the computer already forgotten), and the lost server link may show the
  // offline page between them. Whichever way, the login page stays.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->CurrentPage() == kPageLogin; }, kWaitMs))
      << "pages" << seen();
  EXPECT_TRUE(std::find(pages.begin(), pages.end(), kPageDevices) == pages.end()) << seen();
  QApplication::processEvents();
  EXPECT_TRUE(GrabShot(*window_, "devices", "e2e-logged-out"));
}

}  // namespace
}  // namespace corvane::testing
