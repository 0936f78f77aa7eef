/*
 * Brings the service up, keeps one session per account e-mail and takes it all down again. Init
 * sets up logging. Start launches the components, queues the saved accounts' sessions and opens
 * the control server, whose clients ControlClientConnected gives to their account's session. The
 * loop, the connections' threads and the sessions' callbacks share sessions_, devices_ and
 * control_port_, which mutex_ guards. Reset raises stopping_ first, so no session starts behind
 * its back, then undoes the rest.
 */
#include "service/daemon.h"

#include <malloc.h>

#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/platform.h"
#include "core/rotating_file_writer.h"
#include "core/service_log_levels.h"
#include "core/settings_global.h"
#include "core/settings_paths.h"
#include "core/syslog_writer.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "service/control_host.h"
#include "usb/devices/usb_device.h"
#include "usb/devices/vendor_names.h"

namespace corvane {

namespace {

constexpr int kServiceChannel = 0;
constexpr int kEngineChannel = 5;
constexpr int kPeersChannel = 6;

// Takes the record's fields_mutex, also for callers that hold the daemon's mutex_. The lock order
// is therefore mutex_ first, fields_mutex second; taking them the other way round could deadlock.
std::string EmailOf(const Settings::User::Ptr& user) {
  if (!user) return {};
  std::lock_guard<std::mutex> lock(user->fields_mutex);
  return user->email;
}

// The product text, else the manufacturer, else the vendor's name.
std::string DisplayName(BaseDevice& device) {
  auto* usb = dynamic_cast<USB::Device*>(&device);
  if (!usb) return {};
  if (!usb->product.empty()) return usb->product;
  if (!usb->manufacturer.empty()) return usb->manufacturer;
  // An unknown vendor gives a null pointer, which must not reach the std::string constructor,
  // hence the empty text below.
  const char* vendor = USB::FindVendorName(usb->vendorId);
  return vendor ? vendor : "";
}

}  // namespace

// Built on the first call, which the language makes thread-safe, and kept until the process exits.
// Callbacks that capture `this` rely on that lifetime.
Daemon* Daemon::Instance() {
  static Daemon instance;
  return &instance;
}

Daemon::Daemon() : Daemon(Options()) {}

Daemon::Daemon(Options options) : options_(std::move(options)) {}

Daemon::~Daemon() = default;

Core::WorkLoop::Ptr Daemon::Loop() const {
  return options_.loop ? options_.loop : Core::WorkLoop::GetMain();
}

bool Daemon::Init() {
  namespace Logging = Core::Logging;
  Logging::SetLevel(Settings::Global::Get("daemon_log_level", 3), kServiceChannel);
  Logging::SetLevel(Settings::Global::Get("tilousb_log_level", 0), kEngineChannel);
  Logging::FollowServiceLogLevels();
  Logging::SetLevel(Logging::kVerbose, kPeersChannel);
  // Writing to stderr is opt-in; the file writer below is added in either case.
  if (Settings::Global::Get("daemon_log_stderr", 0) != 0) {
    for (int channel : {kServiceChannel, kEngineChannel, kPeersChannel})
      Logging::AddWriter(Logging::GetStderrWriter(), channel);
  }
  const std::filesystem::path logs = Settings::Paths::GetLogs(Platform::IsLaunchedAsRoot());
  // One writer object serves all three channels, so their lines end up in order in the same
  // daemon.log.
  auto* file = Logging::CreateRotatingFileWriter(logs / "daemon.log", 10 * 1024 * 1024, 5);
  for (int channel : {kServiceChannel, kEngineChannel, kPeersChannel})
    Logging::AddWriter(file, channel);
  Logging::SyslogWriter::OpenSystemLog();
  // Only the service channel goes to the system log; engine and peer lines stay in the file, and
  // on stderr when that is on.
  Logging::AddWriter(new Logging::SyslogWriter(), kServiceChannel);
  Settings::Global::FinishInterruptedWrites();
  return true;
}

// The order matters: SSL is ready before any session or control client can need it, and sessions
// are queued before the control server opens. A driver that fails to launch is logged and does not
// stop the start.
bool Daemon::Start() {
  auto log = CV_LOGGER(0);
  const Components& parts = options_.components;
  // Non-zero skips both drivers; everything after them starts as usual.
  const bool moduless = Settings::Global::Get("moduless", 0) != 0;
  if (!moduless) {
    log.Debug("Launching USB::Driver...");
    const int result = parts.usb_driver_startup();
    if (result != 0) {
      // A machine without the host controller still shares nothing but can
      // serve its clients and sessions.
      log.Error("Failed to launch USB::Driver: %d", result);
    } else {
      log.Debug("USB::Driver launched.");
    }
    log.Debug("Launching COM::Driver...");
    const int com = parts.com_driver_startup();
    if (com != 0) log.Warning("Failed to launch COM::Driver: %d", com);
  }
  log.Debug("Initializing OpenSSL...");
  SSL::Initialize();
  log.Debug("OpenSSL Initialized.");
  log.Debug("Launching Net::Info...");
  parts.net_info_launch();
  log.Debug("Net::Info launched.");
  log.Debug("Schduling Sessions launch...");
  // This only queues delayed tasks. The count is of accounts queued, and a session may still fail
  // to be created when its turn comes.
  const int scheduled = StartSessions();
  if (scheduled > 0) {
    log.Info("Launch of %lu Sessions was scheduled.", static_cast<unsigned long>(scheduled));
  } else {
    log.Info("No Sessions to launch.");
  }
  log.Debug("Launching USB::Notifications...");
  // A list that arrives before any session exists is not lost: DevicesChanged keeps it in
  // devices_, and StartSessionLocked passes it to each session it creates.
  parts.usb_notifications_setup([this](const Devices& devices) { DevicesChanged(devices); });
  log.Debug("USB::Notifications launched.");
  log.Debug("Launching Control::Host...");
  // Does not wait for success: if the port is taken, retries go on from the loop after Start has
  // returned true.
  LaunchControlHost(Settings::Global::Get("gui_host", Settings::Global::Default::gui_host),
                    Settings::Global::Get("gui_port", Settings::Global::Default::gui_port));
  if (options_.release_memory_ms > 0)
    release_memory_ =
        Loop()->PerformAfter(options_.release_memory_ms, [this] { ReleaseFreedMemory(); });
  return true;
}

// Every connection and control client runs threads of its own, whose memory
// the allocator spreads over many arenas and keeps once freed: months of
// devices and clients coming and going would grow the service by what it
// no longer holds. Given back now and then, its size stays what it holds.
void Daemon::ReleaseFreedMemory() {
  // This task has fired, so its id is spent; zero stands for no pending task until the next one is
  // queued.
  release_memory_ = 0;
  if (stopping_) return;
  ::malloc_trim(0);
  // Each run queues the next, so the interval counts from the end of one release to the next and
  // two never overlap.
  release_memory_ =
      Loop()->PerformAfter(options_.release_memory_ms, [this] { ReleaseFreedMemory(); });
}

// Makes one attempt to listen and, on failure, queues itself with another port on the same host
// until one opens or the service stops. A random value of 123456, for example, leaves 3456 after
// the modulo and gives port 13456.
void Daemon::LaunchControlHost(const std::string& host, const std::string& port) {
  auto log = CV_LOGGER(0);
  port_retry_ = 0;
  // Stops a retry that was already under way when Reset raised the flag, so the server is not
  // opened again.
  if (stopping_) return;
  auto callback = [this](Settings::User::Ptr user, JSON::Connection::Ptr connection) {
    ControlClientConnected(std::move(user), std::move(connection));
  };
  // The callback runs on the connection's own thread, not on the loop, so what it reaches in the
  // daemon has to lock.
  if (Control::Host::Setup(host, port, callback)) {
    log.Info("Control::Host successfully launched at %s:%s.", host.c_str(), port.c_str());
    // The port that worked may be a random one. Saving it makes it the first choice at the next
    // start.
    Settings::Global::Set("gui_port", port);
    std::lock_guard<std::mutex> lock(mutex_);
    control_port_ = port;
    return;
  }
  // Ports 10000 to 49999: clear of the well-known ones. The wait is a
  // delayed task, so a stop signal is served meanwhile.
  const std::string next = std::to_string(10000 + Core::Tools::Random() % 40000);
  log.Warning("Gonna retry launching Control::Host at %s:%s...", host.c_str(), next.c_str());
  port_retry_ = Loop()->PerformAfter(options_.port_retry_ms,
                                     [this, host, next] { LaunchControlHost(host, next); });
}

std::string Daemon::ControlPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return control_port_;
}

// Goes from the outside in: first the queued tasks, then the control server so that no new client
// is handed over, then the sessions, and last the drivers, network information and SSL that
// sessions may use until they end.
void Daemon::Reset() {
  {
    // Under the lock: a session start either came first, and ClearSessions
    // ends it, or sees the flag.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Loop()->Cancel(port_retry_);
  Loop()->Cancel(release_memory_);
  Control::Host::Shutdown();
  ClearSessions();
  options_.components.usb_driver_shutdown();
  options_.components.net_info_terminate();
  SSL::Cleanup();
}

// Spaces the starts so that the accounts do not all log in at once. Accounts without an identity
// or e-mail take no slot: with A and C complete, B incomplete and 1000 ms spacing, A starts after
// 0 ms and C after 1000 ms.
int Daemon::StartSessions() {
  int scheduled = 0;
  for (const std::string& title : Settings::User::GetTitles()) {
    Settings::User::Ptr record = Settings::User::Get(title, "");
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(record->fields_mutex);
      complete = !record->ident.empty() && !record->email.empty();
    }
    if (!complete) continue;
    // The task holds its own reference to the record, which therefore outlives this loop.
    Loop()->PerformAfter(scheduled * options_.session_spacing_ms,
                         [this, record] { StartSession(record); });
    ++scheduled;
  }
  return scheduled;
}

// Lookup and creation happen under one hold of mutex_, so two threads asking for the same account
// get the same session.
Session::Ptr Daemon::StartSession(Settings::User::Ptr user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartSessionLocked(user);
}

// The caller must hold mutex_. Returns null for a missing user, an empty e-mail or identity, a
// stopping service or a failed creation.
Session::Ptr Daemon::StartSessionLocked(const Settings::User::Ptr& user) {
  auto log = CV_LOGGER(0);
  std::string email;
  bool identity = false;
  if (user) {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    email = user->email;
    identity = !user->ident.empty();
  }
  if (email.empty() || !identity) {
    log.Error("Bad arguments");
    return nullptr;
  }
  // Reset sets the flag under the same mutex_, so a session is either in sessions_ before
  // ClearSessions looks or is refused here.
  if (stopping_) {
    log.Info("The service is stopping: no session for '%s'", email.c_str());
    return nullptr;
  }
  // A client may have made the account's session before its delayed start.
  if (Session::Ptr existing = FindUserSessionLocked(email)) return existing;
  log.Info("Creating Session '%s'...", email.c_str());
  // Runs with mutex_ held. The logout callback takes that lock too and the mutex is not recursive,
  // so create_session must not call it before returning.
  Session::Ptr session = options_.create_session(
      user, [this](Settings::User::Ptr who, const std::string& reason) {
        SessionLoggedOut(std::move(who), reason);
      });
  if (!session) {
    log.Error("Failed to create session '%s'", email.c_str());
    return nullptr;
  }
  sessions_.insert(session);
  if (!devices_.empty()) session->UpdateDevices(devices_);
  log.Info("Session '%s' created.", email.c_str());
  return session;
}

// The result is a shared reference: the session object stays alive for the caller, though it may
// be logged out and removed at any moment after the lock is released.
Session::Ptr Daemon::FindUserSession(const Settings::User::Ptr& user) {
  const std::string email = EmailOf(user);
  std::lock_guard<std::mutex> lock(mutex_);
  return FindUserSessionLocked(email);
}

// The caller must hold mutex_. Sessions match by e-mail, not by record, so two records with the
// same address share one session.
Session::Ptr Daemon::FindUserSessionLocked(const std::string& email) {
  for (const Session::Ptr& session : sessions_) {
    if (EmailOf(session->GetUser()) == email) return session;
  }
  return nullptr;
}

// A session created by another thread between the lookup and the start does no harm, because
// StartSession looks again under the lock. A connection that finds no session, or that the session
// refuses, is terminated here so that it is not left open.
void Daemon::ControlClientConnected(Settings::User::Ptr user, JSON::Connection::Ptr connection) {
  auto log = CV_LOGGER(0);
  const std::string email = EmailOf(user);
  Session::Ptr session = FindUserSession(user);
  if (!session) session = StartSession(user);
  if (!session) {
    log.Error("Unable to create Session '%s'", email.c_str());
    if (connection) connection->Terminate();
    return;
  }
  if (session->AddControlClient(connection, user ? user->title : std::string())) {
    log.Debug("Control connection was added to Session '%s'", email.c_str());
  } else {
    log.Error("Failed to add Control client to Session '%s'", email.c_str());
    if (connection) connection->Terminate();
  }
}

// Saves the reason, wipes the identity, then removes and ends the session. With the identity
// cleared first, StartSession refuses the account, so no new session can appear under the old
// identity while this one is being removed.
void Daemon::SessionLoggedOut(Settings::User::Ptr user, const std::string& reason) {
  auto log = CV_LOGGER(0);
  if (!user) return;
  if (!Settings::User::SetLogoutReason(user->title, reason))
    log.Warning("The logout reason of '%s' could not be saved: its clients will not be told it.",
                user->title.c_str());
  {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    user->ident.clear();
  }
  {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    user->team_nick.clear();
  }
  // Unsaved, the next start finds the old identity and tries it again.
  user->SaveChange("clearing the logged-out identity");
  // The e-mail is left in the record, so it still finds the session after the identity is gone.
  const std::string email = EmailOf(user);
  Session::Ptr session;
  {
    // Whoever erases the session from the set is the one to end it. If ClearSessions took it
    // first, nothing is found here and it is not terminated a second time.
    std::lock_guard<std::mutex> lock(mutex_);
    session = FindUserSessionLocked(email);
    if (session) sessions_.erase(session);
  }
  if (!session) {
    log.Info("Session '%s' logged out and already removed.", email.c_str());
    return;
  }
  log.Info("Session '%s' logged out; removing Session and Identity...", email.c_str());
  // Called without mutex_, so the session's work can still enter the daemon while it ends.
  session->Terminate();
  session.reset();
  log.Info("Session and Identity '%s' removed.", email.c_str());
}

void Daemon::DevicesChanged(const Devices& devices) {
  auto log = CV_LOGGER(0);
  // Skips building the names when debug lines would be dropped anyway.
  if (log.Enabled(Core::Logging::kDebug)) {
    if (devices.empty()) {
      log.Debug("Looks like there are no USB devices attached");
    } else {
      log.Debug("USB devices:");
      for (const auto& [id, device] : devices) {
        // Searching backwards from position 0 is a starts-with test: "COM/3" matches and
        // "USB/COM/3" does not. Such entries, and empty ones, are listed by id alone.
        if (id.rfind("COM/", 0) == 0 || !device) {
          log.Debug("  %s", id.c_str());
        } else {
          log.Debug("  %s (%s)", DisplayName(*device).c_str(), id.c_str());
        }
      }
    }
  }
  // Each session takes the list on its own loop: never under the daemon's
  // lock, which those loops' work may want.
  std::vector<Session::Ptr> sessions;
  {
    // Storing the list and copying the sessions under one lock leaves no gap: a session is either
    // in the copy or starts later and gets the stored list.
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = devices;
    sessions.assign(sessions_.begin(), sessions_.end());
  }
  for (const Session::Ptr& session : sessions) session->UpdateDevices(devices);
}

// Takes sessions out one at a time and ends each without the lock. The set may change meanwhile,
// so each round starts again from its first element instead of keeping an iterator.
void Daemon::ClearSessions() {
  auto log = CV_LOGGER(0);
  log.Debug("Shutting down sessions...");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!sessions_.empty()) {
    Session::Ptr session = *sessions_.begin();
    sessions_.erase(sessions_.begin());
    lock.unlock();
    session->Terminate();
    session.reset();
    lock.lock();
  }
  lock.unlock();
  log.Debug("All sessions are down.");
}

}  // namespace corvane
