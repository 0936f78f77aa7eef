#pragma once

// The service's process-wide object: logging set-up, the start of the
// components in a fixed order, one session per account, the routing of local
// control clients to their account's session, the local device map, and the
// orderly reset on a stop signal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/settings_user.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "service/session.h"

namespace corvane {

class Daemon {
 public:
  using DevicesCallback = std::function<void(const Devices&)>;

  // The platform components the start brings up and the reset takes down.
  // The defaults are the real ones; the simulated node and tests swap some.
  struct Components {
    std::function<int()> usb_driver_startup;
    std::function<void()> usb_driver_shutdown;
    std::function<int()> com_driver_startup;
    std::function<bool()> net_info_launch;
    std::function<void()> net_info_terminate;
    std::function<void(DevicesCallback)> usb_notifications_setup;
    static Components Real();
  };

  struct Options {
    Components components = Components::Real();
    // Where start tasks, delayed session starts and port retries run.
    Core::WorkLoop::Ptr loop;  // empty: the main loop
    std::function<Session::Ptr(Settings::User::Ptr, Session::OnLogout)> create_session =
        &Session::Create;
    int64_t session_spacing_ms = 1000;
    int64_t port_retry_ms = 1000;
    // How often memory freed by ended connections is given back to the
    // system; 0: never.
    int64_t release_memory_ms = 30000;
  };

  static Daemon* Instance();

  Daemon();
  explicit Daemon(Options options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Before Start only.
  void SetComponents(Components components) { options_.components = std::move(components); }

  // Log levels, writers and the system log, from the configuration.
  bool Init();
  // Runs on the loop. False is no longer returned: a missing host controller
  // is logged and the service runs on without it. The port the control
  // server listens on is written to "gui_port": the program starts only once
  // it holds the root's pid-file lock, so only the root's one service writes
  // it.
  bool Start();
  void Reset();

  int StartSessions();
  // The account's existing session when it has one, else a new one.
  Session::Ptr StartSession(Settings::User::Ptr user);
  Session::Ptr FindUserSession(const Settings::User::Ptr& user);
  void ControlClientConnected(Settings::User::Ptr user, JSON::Connection::Ptr connection);
  void SessionLoggedOut(Settings::User::Ptr user, const std::string& reason);
  void DevicesChanged(const Devices& devices);
  void ClearSessions();

  bool RequiredUpgrade() const { return required_upgrade_.load(); }
  void SetRequiredUpgrade() { required_upgrade_.store(true); }
  // The mark lasts the process; tests that run many sessions in one process
  // start each from a clear mark.
  void ClearRequiredUpgrade() { required_upgrade_.store(false); }

  // The control port once the control server listens; empty before.
  std::string ControlPort() const;

 private:
  Core::WorkLoop::Ptr Loop() const;
  Session::Ptr StartSessionLocked(const Settings::User::Ptr& user);
  Session::Ptr FindUserSessionLocked(const std::string& email);
  void LaunchControlHost(const std::string& host, const std::string& port);
  void ReleaseFreedMemory();

  Options options_;
  std::atomic<bool> required_upgrade_{false};
  std::set<Session::Ptr> sessions_;
  mutable std::mutex mutex_;
  Devices devices_;
  // Control server start and the release of freed memory, on the loop only.
  uint64_t port_retry_ = 0;
  uint64_t release_memory_ = 0;
  // Set by Reset before the sessions go; a session is never started after.
  std::atomic<bool> stopping_{false};
  std::string control_port_;
};

}  // namespace corvane
