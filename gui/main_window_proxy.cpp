// The proxy settings page (page 12).
#include "gui/main_window.h"

void MainWindow::fill_proxy_page() {}

void MainWindow::proxyEnableClicked(bool /*checked*/) {}

void MainWindow::proxyAuthClicked(bool /*checked*/) {}

void MainWindow::httpProxyClicked() {}

void MainWindow::socks4ProxyClicked() {}

void MainWindow::socks5ProxyClicked() {}

void MainWindow::saveProxySettingsClicked() {}
