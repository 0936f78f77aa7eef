// The terms, login and token pages, and the window's Escape and Return keys.
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gui_settings.h"
#include "gui/input_checks.h"
#include "gui/main_window.h"
#include "gui/main_window_form.h"
#include "gui/model.h"

namespace {

// The length tokenChanged sends at once; token_pause_elapsed skips it so the same token is not
// sent twice.
constexpr size_t kLongToken = 40;

}  // namespace

// The flag is stored before Start, so a start that reads the settings already finds the terms
// accepted.
void MainWindow::tosAcceptClicked() {
  GuiSettings::Set("tos_accepted", 1);
  CController::Instance()->Start(this);
}

void MainWindow::tosDeclineClicked() { QCoreApplication::exit(0); }

// The login layout depends on the typed text, since lay_out_pages shows the password field only
// for a valid address. The null event asks for a new layout without the base class's resize
// handling.
void MainWindow::emailChanged(QString /*email*/) { resizeEvent(nullptr); }

// One field takes either an address or a token, and the address test comes first. A password that
// fails CheckPassword stops the login here, before the model or the controller is called.
void MainWindow::loginClicked() {
  const std::string text = ui->lineEditLoginEmail->text().toUtf8().toStdString();
  if (IsValidEmail(text)) {
    const std::string password = ui->lineEditLoginPassword->text().toUtf8().toStdString();
    const int check = CheckPassword(password);
    if (check != kPasswordOk) {
      emit set_page_mode(kPageLogin, kModePasswordError);
      emit show_page_notification(1, PasswordErrorText(check));
      return;
    }
    CModel::Instance()->SetEmail(text);
    CController::Instance()->LoginComputer(text, password);
  } else if (IsValidToken(text, true)) {
    AccountChanged();
    CController::Instance()->LoginComputerByToken(text);
  } else {
    emit set_page_mode(kPageLogin, 2);
  }
}

void MainWindow::tokenChanged(QString token) {
  // The field's own text moves while its login runs; that is no new token.
  if (token_login_running_) return;
  const std::string text = token.toUtf8().toStdString();
  if (IsValidToken(text, true)) {
    // A 40-character token is complete; 32 characters may be the start of
    // one, so they are sent only once the typing has paused.
    if (text.size() == kLongToken) {
      // Drops a pause started at 32 characters, which would otherwise run on after the full token
      // was sent.
      token_pause_timer_->stop();
      emit set_page_mode(kPageToken, kModeBusy);
      CController::Instance()->LoginComputerByToken(text);
    } else {
      // Starting a running QTimer restarts its interval, so the wait counts from the latest edit.
      token_pause_timer_->start();
    }
    return;
  }
  token_pause_timer_->stop();
  // Text that is not yet a token but passes the second check gets no error; other text gets mode
  // 4, which marks the field.
  emit set_page_mode(kPageToken, IsValidToken(text, false) ? kModeNone : 4);
}

void MainWindow::token_pause_elapsed() {
  // The page or the login state may have changed during the pause, so both are tested again and
  // the text is read afresh from the field.
  if (token_login_running_ || current_page_.load() != kPageToken) return;
  const std::string text = ui->lineEditLoginToken->text().toUtf8().toStdString();
  if (text.size() == kLongToken || !IsValidToken(text, true)) return;
  emit set_page_mode(kPageToken, kModeBusy);
  CController::Instance()->LoginComputerByToken(text);
}

// Also serves the Escape key, through keyPressEvent. Pages without a case ignore it.
void MainWindow::cancelClicked() {
  switch (current_page_.load()) {
    case kPageToken:
      emit select_page(kPageLogin);
      break;
    case kPageSplash:
      if (CController::Instance()->GetPipeState() == kPipeConnected)
        CController::Instance()->UpdatePage();
      else
        emit set_page_mode(kPageSplash, kModeWait);
      break;
    case kPageProxy:
      leave_proxy_page();
      break;
    default:
      break;
  }
}

// Qt reports the keypad's Enter as Key_Enter, which is not handled here. The base class gets the
// event in either case.
void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape)
    cancelClicked();
  else if (event->key() == Qt::Key_Return)
    accept_current_page();
  QMainWindow::keyPressEvent(event);
}

void MainWindow::accept_current_page() {
  switch (current_page_.load()) {
    case kPageLogin:
      // One click is one request: nothing while a login runs.
      if (ui->buttonLogIn->isEnabled()) loginClicked();
      break;
    case kPageNoService:
    case kPageOffline:
      contactSupportClicked();
      break;
    case kPageDevices:
      activate_current_device_row();
      break;
    case kPageProxy:
      saveProxySettingsClicked();
      break;
    default:
      break;
  }
}
