// The device list's rebuild when every row widget is reused (the model
// reported a change) beside the first build that creates them, for 50
// computers of 20 devices each, on the offscreen platform over the fake
// control library. Prints figures; never fails. Any argument makes it a
// short smoke run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QListWidget>

#include <json/value.h>

#include "gui/gui_settings.h"
#include "gui/main_window.h"
#include "gui/model.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

Json::Value Computer(int n, int devices) {
  Json::Value computer(Json::objectValue);
  computer["id_comp"] = "n" + std::to_string(n);
  computer["comp_name"] = "Computer " + std::to_string(n);
  computer["status"] = n % 7 == 6 ? "offline" : "online";
  computer["local"] = n == 0;
  computer["external_ip"] = "confirmed";
  computer["devices"] = Json::Value(Json::arrayValue);
  for (int d = 0; d < devices; ++d) {
    Json::Value device(Json::objectValue);
    device["kind"] = "usbdevice";
    device["id_device"] = "1-" + std::to_string(d);
    device["name"] = "Device " + std::to_string(d);
    device["status"] = "online";
    device["access"] = "allow";
    device["usb_info"]["class"] = d % 16;
    computer["devices"].append(device);
  }
  return computer;
}

double Milliseconds(Clock::duration took) {
  return std::chrono::duration<double, std::milli>(took).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_SCALE_FACTOR", "1", 0);
  corvane::testing::TempRoot root;
  corvane::testing::TempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  QApplication app(argc, argv);
  GuiSettings::Set("tos_accepted", 1);

  const int computers = smoke ? 5 : 50;
  const int devices = smoke ? 4 : 20;
  const int rounds = smoke ? 1 : 3;
  MainWindow window;
  const auto model = CModel::Instance();
  model->SetLocalNodeId("n0");
  // Filled off the devices page, where a model change rebuilds nothing.
  for (int n = 0; n < computers; ++n) model->UpdateNode(Computer(n, devices));
  emit window.select_page(11);
  QListWidget* list = window.findChild<QListWidget*>("listDevices");

  std::vector<double> first, reuse;
  for (int r = 0; r < rounds; ++r) {
    list->clear();
    auto began = Clock::now();
    window.rebuild_device_list();
    first.push_back(Milliseconds(Clock::now() - began));
    app.processEvents();
    began = Clock::now();
    window.rebuild_device_list();
    reuse.push_back(Milliseconds(Clock::now() - began));
    app.processEvents();
  }
  const double made = Median(first), reused = Median(reuse);
  std::printf("device list of %d computers x %d devices (%d rows): first build %.1f ms, "
              "rebuild reusing every widget %.1f ms, ratio %.2f (target <= 0.3)\n",
              computers, devices, list->count(), made, reused, made > 0 ? reused / made : 0.0);
  return 0;
}
