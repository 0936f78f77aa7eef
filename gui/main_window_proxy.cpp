// The proxy settings page (page 12). The widgets are the page's only state
// between filling and saving. A stored password comes from the service as a
// placeholder, shown as dots; sent back unchanged it keeps the stored one.
#include "gui/main_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "control/proxy_settings.h"
#include "gui/controller.h"
#include "gui/custom_line_edit.h"
#include "gui/main_window_form.h"
#include "gui/ui_text.h"

namespace {

std::string Utf8(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

void MainWindow::fill_proxy_page() {
  // What the service refused comes back once, as typed; else its record.
  const std::shared_ptr<CModel> model = CModel::Instance();
  corvane::control::ProxySettings::Ptr settings = model->TakeRefusedProxySettings();
  if (!settings) settings = model->GetProxySettings();
  const corvane::control::ProxySettings proxy =
      settings ? *settings : *corvane::control::ProxySettings::Create();
  // Exclusive buttons refuse to uncheck the last one checked.
  for (QRadioButton* radio : {ui->radioProxyHttp, ui->radioProxySocks4, ui->radioProxySocks5}) {
    radio->setAutoExclusive(false);
    radio->setChecked(false);
    radio->setAutoExclusive(true);
  }
  ui->checkBoxProxyEnabled->setChecked(proxy.enabled);
  proxyEnableClicked(proxy.enabled);
  ui->lineEditProxyHost->setText(QString::fromStdString(proxy.proxy_host));
  ui->lineEditProxyPort->setText(QString::fromStdString(proxy.proxy_port));
  if (proxy.proxy_type == "http") ui->radioProxyHttp->setChecked(true);
  if (proxy.proxy_type == "socks4") ui->radioProxySocks4->setChecked(true);
  if (proxy.proxy_type == "socks5") ui->radioProxySocks5->setChecked(true);
  ui->checkBoxProxyAuthEnabled->setChecked(proxy.auth_enabled);
  proxyAuthClicked(proxy.auth_enabled);
  ui->lineEditProxyUser->setText(QString::fromStdString(proxy.proxy_user));
  ui->lineEditProxyPassword->setText(QString::fromStdString(proxy.proxy_passwd));
}

void MainWindow::proxyEnableClicked(bool checked) {
  for (QWidget* widget : std::initializer_list<QWidget*>{
           ui->lineEditProxyHost, ui->lineEditProxyPort, ui->radioProxyHttp, ui->radioProxySocks4,
           ui->radioProxySocks5, ui->checkBoxProxyAuthEnabled})
    widget->setEnabled(checked);
  const bool auth = ui->checkBoxProxyAuthEnabled->isChecked();
  ui->lineEditProxyUser->setEnabled(checked && auth);
  ui->lineEditProxyPassword->setEnabled(checked && auth && !ui->radioProxySocks4->isChecked());
  grey_proxy_labels();
}

void MainWindow::proxyAuthClicked(bool checked) {
  ui->lineEditProxyUser->setEnabled(checked);
  ui->lineEditProxyPassword->setEnabled(checked && !ui->radioProxySocks4->isChecked());
  grey_proxy_labels();
}

void MainWindow::httpProxyClicked() {
  ui->lineEditProxyPassword->setEnabled(ui->checkBoxProxyAuthEnabled->isChecked());
  grey_proxy_labels();
}

// SOCKS4 has no password.
void MainWindow::socks4ProxyClicked() {
  ui->lineEditProxyPassword->setEnabled(false);
  grey_proxy_labels();
}

void MainWindow::socks5ProxyClicked() {
  ui->lineEditProxyPassword->setEnabled(ui->checkBoxProxyAuthEnabled->isChecked());
  grey_proxy_labels();
}

// A field's label is greyed with it, so that what cannot be typed into
// reads so.
void MainWindow::grey_proxy_labels() {
  ui->labelProxyAddress->setEnabled(ui->lineEditProxyHost->isEnabled());
  ui->labelProxyType->setEnabled(ui->radioProxyHttp->isEnabled());
  ui->labelProxyUser->setEnabled(ui->lineEditProxyUser->isEnabled());
  ui->labelProxyPassword->setEnabled(ui->lineEditProxyPassword->isEnabled());
}

void MainWindow::saveProxySettingsClicked() {
  std::string type = "none";
  if (ui->radioProxyHttp->isChecked())
    type = "http";
  else if (ui->radioProxySocks4->isChecked())
    type = "socks4";
  else if (ui->radioProxySocks5->isChecked())
    type = "socks5";
  // Disabled fields are sent as they read; the service's answer decides.
  const auto settings = corvane::control::ProxySettings::Create(
      ui->checkBoxProxyEnabled->isChecked(), type, Utf8(ui->lineEditProxyHost),
      Utf8(ui->lineEditProxyPort), "true", ui->checkBoxProxyAuthEnabled->isChecked(),
      Utf8(ui->lineEditProxyUser), Utf8(ui->lineEditProxyPassword));
  // The page is left first: a refusal the controller shows at once must
  // not be taken away by the page change that follows.
  leave_proxy_page();
  const std::shared_ptr<CController> controller = CController::Instance();
  if (!controller->HasWindow()) {
    // Before the terms are accepted the control library does not run, so
    // nothing can reach the service: the terms page says so.
    emit show_page_notification(1, UiTextUtf8(IDS_ERROR_OPERATION_ERROR));
    return;
  }
  controller->SetProxySettings(settings);
}

void MainWindow::leave_proxy_page() {
  const std::shared_ptr<CController> controller = CController::Instance();
  if (controller->HasWindow())
    controller->UpdatePage();
  else
    emit select_page(kPageTerms);
}
