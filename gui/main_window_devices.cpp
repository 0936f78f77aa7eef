// The device list of page 11: rebuild, row refresh, row editing, view filters.
#include "gui/main_window.h"

void MainWindow::rebuild_device_list() {}

void MainWindow::activate_current_device_row() {}

void MainWindow::do_edit_item(std::string /*id_node*/, std::string /*id_device*/) {}

void MainWindow::do_refresh_devices() {}

void MainWindow::do_refresh_connection(std::string /*id_node*/, std::string /*id_device*/) {}

void MainWindow::do_update_banners_geometry() {}

void MainWindow::do_close_device_error() {}

void MainWindow::actionViewShowOfflineNodesTriggered(bool /*checked*/) {}

void MainWindow::actionViewShowAllDevicesTriggered(bool /*checked*/) {}

void MainWindow::actionViewShowUSBDevicesTriggered(bool /*checked*/) {}

void MainWindow::actionViewShowSerialPortsTriggered(bool /*checked*/) {}
