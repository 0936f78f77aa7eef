/*
 * Builds a session, carries its queued work, keeps its status flags and takes it down again. The
 * constructor launches the loop first and the local control last; Create then marks the session as
 * owned, sets up the identity and starts connecting to the server. Other threads hand in work
 * through Post, whose tasks hold the session until they have run. Terminate closes that entrance
 * before it stops the components, while the control and the loop last until the destructor. Flag
 * changes are judged under the status lock and broadcast to the control clients after it is
 * released.
 */
#include "service/session_impl.h"

#include <utility>

#include "core/logging.h"
#include "core/platform.h"
#include "peers/net_info.h"
#include "peers/port_mapper.h"
#include "service/daemon.h"
#include "service/service_status.h"
#include "usb/engine/vhci/driver.h"

namespace corvane {

// Indexed by StatusFlag, so the order must follow the enum. A new flag needs a title here and a
// larger kStatusFlags.
const char* const SessionImpl::s_status_titles[kStatusFlags] = {
    "SSL_CRT_EXISTS", "SSL_CRT_VALID", "SERVER_CONNECTED", "SERVER_LOGGED",
    "LISTEN_PORT",    "EXTERNAL_IP",   "USB_DRIVER_OK",    "COM_DRIVER_OK"};

namespace {

// Guards the stored seams. Readers receive a copy, so no seam function runs under this lock.
std::mutex seams_mutex;

SessionImpl::Seams& SeamsStore() {
  static SessionImpl::Seams seams;
  return seams;
}

bool UpgradeRequired() { return Daemon::Instance()->RequiredUpgrade(); }

}  // namespace

void SessionImpl::SetSeams(Seams seams) {
  std::lock_guard<std::mutex> lock(seams_mutex);
  SeamsStore() = std::move(seams);
}

SessionImpl::Seams SessionImpl::GetSeams() {
  std::lock_guard<std::mutex> lock(seams_mutex);
  return SeamsStore();
}

Session::Ptr Session::Create(Settings::User::Ptr user, OnLogout onLogout) {
  if (!user) return nullptr;
  auto session = std::make_shared<SessionImpl>(user, std::move(onLogout));
  // Has to follow make_shared: until a shared owner exists, weak_from_this in Post yields nothing.
  // It also precedes the identity and link setup.
  session->OwnerSet();
  std::string identity;
  {
    // The lock must end with the copy, since SetupIdentity calls Email, which takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    identity = user->ident;
  }
  // The identity comes first, so without a usable one no connection attempt is started. On failure
  // the local reference is dropped, and the destructor terminates the session once no queued task
  // holds it.
  if (!session->SetupIdentity(identity) || !session->ConnectToMasterAsync(0)) {
    CV_LOGGER(0).Error("Failed to setup Identity or connect to Master Server.");
    return nullptr;
  }
  return session;
}

// The timings are copied, so a later SetSeams does not change the delays of a session that already
// exists.
SessionImpl::SessionImpl(Settings::User::Ptr user, OnLogout onLogout)
    : _timings(GetSeams().timings),
      _user(std::move(user)),
      _on_logout(std::move(onLogout)),
      _connector(GetSeams().connector),
      _connections(GetSeams().connections),
      _nodes(GetSeams().probes),
      _chats(std::make_shared<Session::ChatManager>(GetSeams().chat_clock)) {
  auto log = CV_LOGGER(0);
  const Seams seams = GetSeams();
  _steps = seams.make_steps ? seams.make_steps() : std::make_shared<SessionSteps>();
  unsigned short port = 0;
  {
    // Kept to this small block because Email, called next, locks the same mutex.
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    port = _user->p2p_port;
  }
  log.Info("Constructing Session '%s'...", Email().c_str());

  log.Debug("Launching WorkLoop...");
  // Created before the connector and the watchers, whose reports are posted to it.
  _loop = Core::WorkLoop::Create(("session:" + _user->title).c_str());
  _loop->Launch(1);
  log.Debug("WorkLoop launched.");

  log.Debug("Launching Device Connector...");
  // From here on a port of 0 means that there is no listener: the mapper registration is skipped,
  // LISTEN_PORT is cleared and 0 is stored in the record.
  if (!_connector.Launch(this, port)) {
    log.Error("Device Connector failed to launch");
    port = 0;
  }
  log.Debug("Device Connector launched.");

  // The watcher's and the mapper's callbacks hold a plain pointer: Terminate
  // removes both registrations before the session can go.
  log.Debug("Registering Net::Info client...");
  _net_info_client = Net::Info::AddClient(
      [this](const Net::Info::Interfaces& interfaces) { OnNetInfoUpdated(interfaces); });
  log.Debug("Net::Info client registered.");

  _steps->LaunchChats(*this);
  log.Debug("Chat manager is initialized.");

  if (port != 0) {
    log.Debug("Registering Net::NATT client...");
    std::string saved;
    {
      // Copied out first, so the account's fields are not locked while the mapper registers a
      // client.
      std::lock_guard<std::mutex> lock(_user->fields_mutex);
      saved = _user->mappings_db;
    }
    _port_mapper_client = Net::NATT::AddPortMapperClient(
        port, saved,
        [this](const std::set<Net::NATT::MappedEndpoint>& mappings, const std::string& text) {
          OnMappingsUpdated(mappings, text);
        });
    log.Debug("Net::NATT client registered.");
    SetStatusFlag(LISTEN_PORT, true);
  } else {
    log.Error("Device Connector is not listening TCP port.");
    SetStatusFlag(LISTEN_PORT, false);
  }
  _port = port;
  {
    // The port goes back into the record, where the next construction of a session for this
    // account reads it.
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    _user->p2p_port = port;
  }
  _user->SaveChange("the peer port");

  // A seam, when given, replaces the question to the real driver. The answer is taken once here.
  SetStatusFlag(USB_DRIVER_OK,
                seams.usb_driver_started ? seams.usb_driver_started() : USB::Driver::Started());
  SetStatusFlag(COM_DRIVER_OK,
                seams.com_driver_started ? seams.com_driver_started() : COM::Driver::Started());

  log.Debug("Launching Control...");
  // Launched after the port and driver flags are set, so that a client's first status query
  // already finds them.
  _control.Launch(this, &UpgradeRequired);
  log.Debug("Control launched.");
  log.Info("Session '%s' constructed.", Email().c_str());
}

SessionImpl::~SessionImpl() {
  auto log = CV_LOGGER(0);
  log.Info("Destructing Session '%s'...", Email().c_str());
  // When this runs Terminate, the last shared owner is already gone, so Post can no longer take a
  // reference and refuses new work.
  if (!_terminating.load()) {
    log.Warning("Session '%s' is not yet terminated, forcing...", Email().c_str());
    Terminate();
    log.Info("Continuing Session '%s' destruction after termination...", Email().c_str());
  }
  log.Debug("Terminating Control...");
  _control.Terminate();
  log.Debug("Control terminated.");
  if (_loop) {
    log.Debug("Terminating WorkLoop...");
    // The loop goes after the control and the components, which may still use it while they stop.
    _loop->Terminate(true);
    _loop.reset();
    log.Debug("WorkLoop terminated.");
  }
  log.Info("Session '%s' destructed.", Email().c_str());
}

void SessionImpl::Terminate() {
  auto log = CV_LOGGER(0);
  log.Info("Terminating Session '%s'...", Email().c_str());
  {
    // Setting the flag under Post's lock leaves no gap: a Post has either queued its task before
    // this point or sees the flag and returns false.
    std::lock_guard<std::mutex> lock(_post_guard);
    _terminating.store(true);
  }
  log.Debug("Terminating Device Connector...");
  // Stopped before the connection registry and the chats, to which it hands new links.
  _connector.Terminate();
  log.Debug("Device Connector terminated.");
  _steps->TerminateComponents(*this);
  // Zero means not registered; resetting the id keeps a repeated call from removing the client
  // twice.
  if (_net_info_client != 0) {
    log.Debug("Canceling Net::Info registration...");
    Net::Info::RemoveClient(_net_info_client);
    _net_info_client = 0;
  }
  if (_port_mapper_client != 0) {
    log.Debug("Canceling Net::NATT registration...");
    Net::NATT::RemovePortMapperClient(_port_mapper_client);
    _port_mapper_client = 0;
  }
  {
    log.Debug("Terminating Nodes Manager...");
    // The terminating flag is already set, so a LaunchNodesManager that gets this lock later
    // returns without launching.
    std::lock_guard<std::mutex> lock(_nodes_guard);
    _nodes.Terminate();
  }
  _steps->ClearDeviceInvites(*this);
  Deactivate();
}

void SessionImpl::TerminateComponents() {
  auto log = CV_LOGGER(0);
  log.Debug("Terminating Device Connections...");
  _connections.Terminate();
  log.Debug("Terminating Chats...");
  _chats->Terminate();
}

bool SessionImpl::IsDataValid() { return _data_valid.load(); }

void SessionImpl::LaunchDeviceConnections() { _connections.Launch(this); }

void SessionImpl::LaunchNodesManager() {
  // Terminate ends the model from another thread: a launch racing it must
  // either come first or not happen.
  std::lock_guard<std::mutex> lock(_nodes_guard);
  if (_terminating.load()) return;
  _nodes.Launch(this);
}

void SessionImpl::LaunchChats() { _chats->Launch(this); }

bool SessionImpl::HasKnownConnections() { return !_connections.GetKnownConnectionIDs().empty(); }

std::string SessionImpl::Email() const {
  std::lock_guard<std::mutex> lock(_user->fields_mutex);
  return _user->email;
}

// True only when the work was queued. A delay of zero or less queues it at once; a positive one
// arms a timer that CancelTimers can drop.
bool SessionImpl::Post(std::function<void(SessionImpl&)> function, int64_t delay_ms) {
  // A watcher's report may arrive while the last owner is letting go: a
  // session being destroyed takes no more work.
  auto self = weak_from_this().lock();
  if (!self) return false;
  // Once terminating, nothing more is queued: an operation still running when
  // Terminate dropped the queue must not keep the session alive with a timer.
  if (delay_ms <= 0) {
    std::lock_guard<std::mutex> lock(_post_guard);
    if (_terminating.load()) return false;
    // Queued with the lock held, so termination cannot begin between the check and the queuing.
    return _loop->Perform([self, function = std::move(function)] { function(*self); });
  }
  // The loop is shared with other components: the session keeps its timers'
  // ids so that a deactivation cancels its own, never theirs.
  auto timer = std::make_shared<uint64_t>(0);
  // The task needs its own timer id, which is known only once PerformAfter returns; the shared
  // cell passes it on.
  auto run = [self, timer, function = std::move(function)] {
    {
      std::lock_guard<std::mutex> lock(self->_post_guard);
      self->_timers.erase(*timer);
    }
    // Runs with the lock released, since the function may call Post again and the mutex is not
    // recursive.
    function(*self);
  };
  // Held until the id is inserted. A timer of 1 ms may fire before that, but its erase then waits
  // here; otherwise it would erase nothing and leave a dead id in the set.
  std::lock_guard<std::mutex> lock(_post_guard);
  if (_terminating.load()) return false;
  *timer = _loop->PerformAfter(delay_ms, std::move(run));
  // An id of 0 means that no timer was armed, so there is nothing to remember.
  if (*timer == 0) return false;
  _timers.insert(*timer);
  return true;
}

void SessionImpl::CancelTimers() {
  std::set<uint64_t> timers;
  {
    std::lock_guard<std::mutex> lock(_post_guard);
    // The ids are taken out under the lock and cancelled outside it, because a timer that is just
    // firing needs the lock for its own erase, which then finds nothing.
    timers.swap(_timers);
  }
  for (uint64_t timer : timers) _loop->Cancel(timer);
}

// Compares the objects, not their state. An expired link gives false even when there is no server
// link, and holding the pointer keeps its address from being reused during the comparison.
bool SessionImpl::IsCurrentMaster(const std::weak_ptr<JSON::Connection>& link) const {
  const JSON::Connection::Ptr held = link.lock();
  return held && held == GetMaster();
}

// Only raises marks: SetPending(true, false, false) leaves the interface and mapping marks as they
// were.
void SessionImpl::SetPending(bool devices, bool interfaces, bool mappings) {
  if (devices) _devices_pending.store(true);
  if (interfaces) _interfaces_pending.store(true);
  if (mappings) _mappings_pending.store(true);
}

// The two locks are taken in turn, never nested, and the nodes are read under neither, so the
// parts may stem from slightly different moments.
Session::Info::Data SessionImpl::GetInfo() {
  Data data;
  {
    std::lock_guard<std::mutex> lock(_info_guard);
    data.nid = _node_id;
    data.server = _server;
    data.level = _level;
  }
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    data.name = _user->nodename.empty() ? Platform::GetHostname() : _user->nodename;
    data.email = _user->email;
    data.nick = _user->team_nick;
  }
  data.nodes = _nodes.GetAllNodes();
  return data;
}

SSL::Context SessionImpl::GetSSLContext() {
  std::lock_guard<std::mutex> lock(_link_guard);
  return _ssl_context;
}

// Gives "0", the member's initial value, until another id is stored.
std::string SessionImpl::GetNodeID() const {
  std::lock_guard<std::mutex> lock(_info_guard);
  return _node_id;
}

// The returned pointer keeps the link object alive even if the session replaces it meanwhile;
// IsCurrentMaster tells whether it is still the one in use.
JSON::Connection::Ptr SessionImpl::GetMaster() const {
  std::lock_guard<std::mutex> lock(_link_guard);
  return _master;
}

// ---- Status flags.

void SessionImpl::SetStatusFlag(StatusFlag flag, bool value) {
  CV_LOGGER(0).Debug("StatusFlag '%s' (#%d) %s", s_status_titles[flag], static_cast<int>(flag),
                     value ? "is set" : "was cleared");
  Json::Value status;
  {
    std::lock_guard<std::recursive_mutex> lock(_status_guard);
    // Setting a flag to the value it has is not a change and sends nothing.
    if (_status.test(flag) == value) return;
    // Must come before the flag is stored, as the check compares the present flags with what they
    // are about to become.
    const bool broadcast = CheckStatusFlagChanges_Locked(flag, value);
    _status.set(flag, value);
    if (!broadcast) return;
    // Locks the status mutex a second time on this thread, which works because it is recursive.
    FillServiceStatus(status);
  }
  // Built under the flag lock, written after it.
  Json::Value message(Json::objectValue);
  message["cmd"] = "service_status";
  message["status"] = status;
  _control.BroadcastServiceStatus(message);
}

bool SessionImpl::CheckStatusFlagChanges_Locked(StatusFlag flag, bool value) const {
  // Tells whether "both are set" changes. With neither server flag set, SERVER_CONNECTED alone
  // gives false before and after, so nothing is sent; SERVER_LOGGED following it turns false into
  // true and is broadcast.
  auto pair_changes = [&](StatusFlag a, StatusFlag b) {
    std::bitset<kStatusFlags> after = _status;
    after.set(flag, value);
    return (_status.test(a) && _status.test(b)) != (after.test(a) && after.test(b));
  };
  switch (flag) {
    // Each driver counts by itself; the caller has already dropped calls that change nothing.
    case USB_DRIVER_OK:
    case COM_DRIVER_OK:
      return true;
    case SERVER_CONNECTED:
    case SERVER_LOGGED:
      return pair_changes(SERVER_CONNECTED, SERVER_LOGGED);
    case SSL_CRT_EXISTS:
    case SSL_CRT_VALID:
      return pair_changes(SSL_CRT_EXISTS, SSL_CRT_VALID);
    // LISTEN_PORT and EXTERNAL_IP are stored without a broadcast; clients see them in the next
    // status object they get.
    default:
      return false;
  }
}

bool SessionImpl::GetStatusFlag(StatusFlag flag) const {
  std::lock_guard<std::recursive_mutex> lock(_status_guard);
  return _status.test(flag);
}

bool SessionImpl::FillServiceStatus(Json::Value& out) {
  // One lock over all the reads keeps the flags in the object consistent with each other.
  std::lock_guard<std::recursive_mutex> lock(_status_guard);
  ServiceStatusFlags flags;
  flags.crt_exists = _status.test(SSL_CRT_EXISTS);
  flags.crt_valid = _status.test(SSL_CRT_VALID);
  flags.server_connected = _status.test(SERVER_CONNECTED);
  flags.server_logged = _status.test(SERVER_LOGGED);
  flags.listen_port = _status.test(LISTEN_PORT);
  flags.external_ip = _status.test(EXTERNAL_IP);
  flags.driver_usb_ok = _status.test(USB_DRIVER_OK);
  flags.driver_serial_ok = _status.test(COM_DRIVER_OK);
  out = ServiceStatusObject(flags);
  return true;
}

bool SessionImpl::ControlWantsServiceStatus(Json::Value& out) {
  CV_LOGGER(0).Debug("Returning Control service status...");
  return FillServiceStatus(out);
}

// Looks at SERVER_LOGGED alone, whereas broadcasts depend on it together with SERVER_CONNECTED.
bool SessionImpl::ControlWantsServerLoginStatus() {
  CV_LOGGER(0).Debug("Returning Control server login status...");
  return GetStatusFlag(SERVER_LOGGED);
}

}  // namespace corvane
