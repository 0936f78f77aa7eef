// The File menu's archive of the log files.
#include "gui/main_window.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include "gui/log_archive.h"
#include "gui/ui_text.h"

// Asks where to save a log archive, writes it there and shows what went wrong. The menu action
// gathers the files first, then takes the path from choose_save_file_name if that is set,
// otherwise from ask_archive_name. An empty path, which ask_archive_name returns for a cancelled
// dialog, ends the action without a message.
QString MainWindow::ask_archive_name(QWidget* parent, const QString& caption,
                                     const QString& directory, const QString& filter) {
  QFileDialog dialog(parent, caption, directory, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt adds the suffix only to a name typed without one: "logs" becomes "logs.zip".
  dialog.setDefaultSuffix(QStringLiteral("zip"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

void MainWindow::actionFileSaveInternalLogsTriggered() {
  const std::vector<std::string> files = InternalLogFiles();
  const auto ask = choose_save_file_name ? choose_save_file_name : ask_archive_name;
  const QString chosen = ask(this, UiText(IDS_SAVE_LOGS_TITLE), QDir::currentPath(),
                             UiText(IDS_SAVE_LOGS_FILTER));
  if (chosen.isEmpty()) return;
  const QByteArray name = QFile::encodeName(LogArchiveName(chosen));
  // Each returned error gets its own box, and the next one waits until it is closed.
  for (const std::string& error : WriteLogArchive(name.toStdString(), files)) {
    QMessageBox::question(
        this, UiText(IDS_ERROR_TITLE),
        QString::fromStdString(FillPlaceholder(UiTextUtf8(IDS_SAVE_LOGS_ERROR), "{err}", error, true)),
        QMessageBox::StandardButtons(QMessageBox::Ok));
  }
}

// The leading :: picks the free function; without it the member would call itself without end.
void MainWindow::collect_log_files(std::vector<std::string>& list, const std::string& path) {
  ::collect_log_files(list, path);
}
