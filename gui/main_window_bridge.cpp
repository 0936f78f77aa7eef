// The controller's and the model's delegates: each call only emits a signal
// of the window (queued when it comes from another thread) or reads a page
// index.
#include "gui/main_window.h"

void MainWindow::SelectPage(int page) { emit select_page(page); }

void MainWindow::SetPageMode(int page, int mode) { emit set_page_mode(page, mode); }

void MainWindow::SelectPreviousPage() { emit select_page(previous_page_.load()); }

int MainWindow::CurrentPage() { return current_page_.load(); }

void MainWindow::EditItem(const std::string& node, const std::string& device) {
  emit edit_item(node, device);
}

void MainWindow::ShowDialogNotification(int type, const std::string& caption,
                                        const std::string& header, const std::string& text) {
  emit show_dialog_notification(type, caption, header, text);
}

void MainWindow::ShowPageNotification(int type, const std::string& text) {
  emit show_page_notification(type, text);
}

void MainWindow::ShowServiceProblem(const std::string& cause) {
  emit show_service_problem(cause);
}

void MainWindow::RefreshDevices() { emit refresh_devices(); }

void MainWindow::RefreshConnection(const std::string& node, const std::string& device) {
  emit refresh_connection(node, device);
}

void MainWindow::AccountChanged() {
  emit refresh_devices();
  update_window_title();
}

void MainWindow::TitleChanged() { update_window_title(); }

void MainWindow::UpdateBanners() { emit update_banners(); }
