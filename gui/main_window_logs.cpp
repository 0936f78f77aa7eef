// The File menu's archive of the log files.
#include "gui/main_window.h"

void MainWindow::actionFileSaveInternalLogsTriggered() {}

void MainWindow::collect_log_files(std::vector<std::string>& /*list*/,
                                   const std::string& /*path*/) {}
