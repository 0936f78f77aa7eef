#pragma once

#include <QMainWindow>
#include <QString>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "gui/controller_delegate.h"
#include "gui/model.h"

class CBannersPanel;
class CNotificationWidget;
class QKeyEvent;
class QResizeEvent;
class QTimer;

namespace Ui {
class MainWindow;
}

// The one window of the GUI: the form's pages in a stack, the notification
// bar, the banner panel of the device page, menus and dialogs. The controller
// and the model reach it through their delegates from any thread; every
// delegate call only emits a signal of the window, connected to its own slot
// with Qt::AutoConnection, so widgets are touched on the GUI thread alone.
//
// Its members are spread over files by concern: main_window.cpp (construction,
// page change, destruction), main_window_pages.cpp (page selection, modes,
// notification bar, layout), main_window_bridge.cpp (the delegates),
// main_window_login.cpp (terms, login and token pages, keys),
// main_window_devices.cpp (device list), main_window_menus.cpp (menus,
// title, page links), main_window_proxy.cpp (proxy page) and
// main_window_logs.cpp (log archive).
class MainWindow : public QMainWindow, public CControllerDelegate, public CModel::Delegate {
  Q_OBJECT

 public:
  // Shows the terms page, or starts the controller once they were accepted.
  explicit MainWindow(QWidget* parent = nullptr);
  // Stops the controller and saves the window's geometry.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // CControllerDelegate.
  void SelectPage(int page) override;
  void SetPageMode(int page, int mode) override;
  void SelectPreviousPage() override;
  int CurrentPage() override;
  void EditItem(const std::string& node, const std::string& device) override;
  void ShowDialogNotification(int type, const std::string& caption, const std::string& header,
                              const std::string& text) override;
  void ShowPageNotification(int type, const std::string& text) override;
  void ShowServiceProblem(const std::string& cause) override;
  // Both delegates': the list is rebuilt.
  void RefreshDevices() override;

  // CModel::Delegate (RefreshDevices above).
  void RefreshConnection(const std::string& node, const std::string& device) override;
  void AccountChanged() override;
  void TitleChanged() override;
  void UpdateBanners() override;

  // The title from the model's e-mail, display name and team; any thread.
  QString window_title() const;
  // Emits set_window_title with window_title().
  void update_window_title();
  // Return's action on the page shown.
  void accept_current_page();
  // Rebuilds listDevices from the model while page 11 shows.
  void rebuild_device_list();
  // Fills the proxy page from the model's proxy settings.
  void fill_proxy_page();
  // Appends `path`, then its readable rotated copies (gui.1.log, gui.2.log,
  // ...) up to the first gap.
  static void collect_log_files(std::vector<std::string>& list, const std::string& path);

  int previous_page() const { return previous_page_.load(); }
  // What exists only while its page shows; null otherwise.
  QTimer* splash_timer() const { return splash_timer_; }
  QTimer* offline_timer() const { return offline_timer_; }
  CBannersPanel* banners_panel() const { return banners_panel_; }
  CNotificationWidget* page_notification() const { return page_notification_; }

  // Asks where to save the log archive: (parent, caption, start directory,
  // filter) to the chosen name, empty when cancelled. ask_archive_name by
  // default; tests may put their own answer.
  std::function<QString(QWidget*, const QString&, const QString&, const QString&)>
      choose_save_file_name;
  // A modal save dialog (not the static helper) with the default suffix
  // "zip", so that the question about replacing a file is asked for the
  // name really written.
  static QString ask_archive_name(QWidget* parent, const QString& caption,
                                  const QString& directory, const QString& filter);

 signals:
  void select_page(int pageId);
  void set_page_mode(int pageId, int pageMode);
  void edit_item(std::string id_node, std::string id_device);
  void refresh_devices();
  void refresh_connection(std::string id_node, std::string id_device);
  void update_banners();
  void show_dialog_notification(int type, std::string caption, std::string header,
                                std::string error);
  void show_page_notification(int type, std::string text);
  void show_service_problem(std::string cause);
  // Connected, never emitted.
  void show_banner(std::string id_banner, int type, std::string text, std::string url);
  void close_page_notification();
  void set_window_title(QString title);

 protected:
  // A null event re-runs the layout alone.
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 protected slots:
  // Pages, modes, notification bar (main_window_pages.cpp).
  void do_select_page(int pageId);
  void do_set_page_mode(int pageId, int pageMode);
  void do_show_page_notification(int type, std::string text);
  void do_close_page_notification();
  void do_show_service_problem(std::string cause);
  void do_show_banner(std::string id_banner, int type, std::string text, std::string url);
  void do_show_dialog_notification(int type, std::string caption, std::string header,
                                   std::string error);
  void do_update_banners();
  void do_set_window_title(QString title);
  void notification_activated(QString link);
  // A link of the login or token page: opened when it is a web page.
  void open_link(QString link);
  void splash_timer_tick();
  void current_page_changed(int pageId);

  // Device list (main_window_devices.cpp).
  void do_edit_item(std::string id_node, std::string id_device);
  void do_refresh_devices();
  void do_refresh_connection(std::string id_node, std::string id_device);
  void do_update_banners_geometry();
  void do_close_device_error();
  void actionViewShowOfflineNodesTriggered(bool checked);
  void actionViewShowAllDevicesTriggered(bool checked);
  void actionViewShowUSBDevicesTriggered(bool checked);
  void actionViewShowSerialPortsTriggered(bool checked);

  // Terms, login and token pages (main_window_login.cpp).
  void tosAcceptClicked();
  void tosDeclineClicked();
  void emailChanged(QString email);
  void loginClicked();
  void tokenChanged(QString token);
  void token_pause_elapsed();
  void cancelClicked();

  // Menus, page links, offline page (main_window_menus.cpp).
  void actionFileExitTriggered();
  void menuManageShow();
  void actionManageLockTriggered();
  void actionManageUnlockTriggered();
  void actionManageSendInviteTriggered();
  void actionManageAcceptInviteTriggered();
  void actionManageDeleteInviteTriggered();
  void actionManageChangeDeviceDescriptionTriggered();
  void actionManageConnectCompressionBestspeedTriggered();
  void actionManageConnectCompressionBestsizeTriggered();
  void actionManageConnectCompressionNoneTriggered();
  void actionManageDisconnectTriggered();
  void actionManageForgetConnectionTriggered();
  void actionManageSetCompressionBestspeedTriggered(bool checked);
  void actionManageSetCompressionBestsizeTriggered(bool checked);
  void actionManageSetCompressionNoneTriggered(bool checked);
  void actionManageChangeSerialPortNameTriggered();
  void menuOptionsShow();
  void actionOptionsDefaultCompressionBestspeedTriggered(bool checked);
  void actionOptionsDefaultCompressionBestsizeTriggered(bool checked);
  void actionOptionsDefaultCompressionNoneTriggered(bool checked);
  void actionOptionsAutoReconnectDevicesTriggered(bool checked);
  void actionOptionsKeepConnectionsActiveTriggered(bool checked);
  void actionOptionsProxySettingsTriggered();
  void menuAccountShow();
  void actionAccountSettingsTriggered();
  void actionAccountTokensListTriggered();
  void actionAccountLogoutTriggered();
  void menuViewShow();
  void actionViewShowTrafficForConnectedDeviceTriggered(bool checked);
  void actionHelpUserGuideTriggered();
  void actionHelpCheckForUpdatesTriggered();
  void actionHelpAboutTriggered();
  void contactSupportClicked();
  void downloadClicked();
  void offline_timer_tick();
  void offlineDisconnectAllClicked();

  // Proxy page (main_window_proxy.cpp).
  void proxyEnableClicked(bool checked);
  void proxyAuthClicked(bool checked);
  void httpProxyClicked();
  void socks4ProxyClicked();
  void socks5ProxyClicked();
  void saveProxySettingsClicked();

  // Log archive (main_window_logs.cpp).
  void actionFileSaveInternalLogsTriggered();

 private:
  // Return on page 11: the current device row's main action
  // (main_window_devices.cpp).
  void activate_current_device_row();
  // Construction steps (main_window.cpp).
  void style_pages();
  void set_up_links();
  void connect_signals();
  // Leaves page 12 for the page the state machine chooses, or, before the
  // terms are accepted, for the terms page (main_window_proxy.cpp).
  void leave_proxy_page();
  // Greys each proxy label whose field is disabled.
  void grey_proxy_labels();
  // Layout of each page (main_window_pages.cpp).
  void lay_out_pages();
  // The page notification bar under the menu bar, for any page but 11.
  void show_notification_bar(const std::shared_ptr<NotificationInfo>& info);

  Ui::MainWindow* ui = nullptr;
  // Written by do_select_page on the GUI thread, read from any thread.
  std::atomic<int> current_page_{0};
  std::atomic<int> previous_page_{0};
  QTimer* splash_timer_ = nullptr;
  QTimer* offline_timer_ = nullptr;
  CNotificationWidget* page_notification_ = nullptr;
  CBannersPanel* banners_panel_ = nullptr;
  // The no-service page's own text, shown while no cause is known.
  QString no_service_alert_;
  // A 32-character token is sent only once the token field rests this long.
  QTimer* token_pause_timer_ = nullptr;
  // The token page's login runs: its field's changes are ignored.
  bool token_login_running_ = false;
};
