// The session's link to the central server: connection attempts, the login,
// activation, deactivation, logout, and the control clients' use of the link.

#include <unistd.h>

#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "core/logging.h"
#include "core/platform.h"
#include "core/settings_global.h"
#include "core/tools.h"
#include "core/transport_errors.h"
#include "net/ssl_identity.h"
#include "net/ssl_transport.h"
#include "net/tcp_connector.h"
#include "protocol/vocabulary_node.h"
#include "service/daemon.h"
#include "service/session_impl.h"

namespace corvane {

namespace node = protocolv3::node;

namespace {
// What the server may leave unread on its link before the link is cut: room
// for the largest lists a node sends (its devices, its interfaces) many times over.
constexpr size_t kMasterUnsentBytes = 64u << 20;
}  // namespace

// Queues an attempt on the session's loop, delay_ms from now. The two flags are only a first
// filter, since either may change during the delay; ConnectToMaster tests them again when it runs.
// A true result means the attempt was queued, not that a link stands.
bool SessionImpl::ConnectToMasterAsync(int64_t delay_ms) {
  if (_terminating.load() || _activated.load()) return false;
  return Post([](SessionImpl& self) { self.ConnectToMaster(); }, delay_ms);
}

// Tells "not valid yet" from the other reasons an identity can fail. With a begin time of 1000, a
// check made at 940 gives true and one made at 1000 gives false. Unreadable dates give false as
// well, so they count as a real failure.
bool SessionImpl::IdentityClockIsBehind(const std::string& identity, long checked_at) {
  long begin = 0, end = 0;
  return SSL::GetIdentityBeginEndTime(identity, begin, end) && begin > checked_at;
}

bool SessionImpl::ConnectToMaster() {
  auto log = CV_LOGGER(0);
  const std::string email = Email();
  log.Info("Connecting Session '%s' to Master Server...", email.c_str());
  if (_terminating.load()) {
    log.Warning("Won't perform connect to Master Server because we're terminating.");
    return false;
  }
  if (_activated.load()) {
    log.Warning("We're already Connected to Master Server.");
    return false;
  }
  const std::string identity = ReadIdentity();
  // Taken before the validation, in seconds. Read afterwards, a clock that passed the begin time
  // in between would make a merely early identity look bad and log the session out.
  const long checked_at = static_cast<long>(Core::Tools::Time() / 1000);
  if (!SSL::ValidateIdentity(identity, true)) {
    if (IdentityClockIsBehind(identity, checked_at)) {
      // A clock that is behind must not cost the registration: wait for it.
      if (!_clock_behind_logged.exchange(true))
        log.Error("Identity of '%s' is not valid yet: the system clock seems to be behind.",
                  email.c_str());
      // The retry goes through the whole of ConnectToMaster, so the identity is read and checked
      // afresh once the clock may have been set.
      ConnectToMasterAsync(_timings.reconnect_ms);
      return false;
    }
    log.Error("Identity of '%s' verification failed.", email.c_str());
    // No new attempt is queued on this branch: an identity that fails for another reason than the
    // clock ends in a logout, not in a retry.
    Post([](SessionImpl& self) { self.NotifyLogout(node::error::bad_certificate); });
    return false;
  }
  // The flag spares the setup on ordinary reconnects. NotifyLogout clears it, so the first attempt
  // after a logout sets the identity up again.
  if (!GetStatusFlag(SSL_CRT_VALID) && !SetupIdentity(identity)) {
    ConnectToMasterAsync(_timings.reconnect_ms);
    return false;
  }
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::kProxyOnly);
  if (!connector) {
    log.Error("Failed to create TCPConnector. So we're unable to connect to Master Server.");
    ConnectToMasterAsync(_timings.reconnect_ms);
    return false;
  }
  const std::string host =
      Settings::Global::Get("server_host", Settings::Global::Default::server_host);
  // Two ports on the same host; without settings these are 12063 and 12064.
  Net::TCPConnector::Endpoints endpoints;
  endpoints.emplace_back(host, Settings::Global::Get("server_port", "12063"));
  endpoints.emplace_back(host, Settings::Global::Get("server_port_alt", "12064"));
  // The callback holds the session by shared pointer, so the session outlives an attempt that is
  // still under way.
  auto self = shared_from_this();
  const bool started = connector->Connect(std::move(endpoints), [self](int socket,
                                                                       std::string peer) {
    auto log = CV_LOGGER(0);
    // Zero counts as a failure too, not just negative values.
    if (socket < 1) {
      log.Info("We'll retry connecting Session to Master Server in couple seconds.");
      self->ConnectToMasterAsync(self->_timings.reconnect_ms);
      return;
    }
    // Termination may have begun while the connector was working. No transport owns the descriptor
    // yet, so it has to be closed here or it would leak.
    if (self->_terminating.load()) {
      ::close(socket);
      return;
    }
    log.Info("Connected to Master Server. Creating SSL Transport...");
    // A peer whose certificate names a node is not the central server.
    IO::Transport::Ptr transport = IO::CreateSSLTransport(
        peer, socket, self->GetSSLContext(), false, nullptr, IO::PeerCheck::kNotANode);
    if (!transport) {
      log.Error("Failed to create SSL Transport to Master Server.");
      ::close(socket);
      log.Info("We'll retry connecting Session to Master Server in couple seconds.");
      self->ConnectToMasterAsync(self->_timings.reconnect_ms);
      return;
    }
    log.Info("SSL Transport to Master Server created.");
    // The link is set up on the session's loop, not in the connector's callback; the captured
    // pointer keeps the transport alive until then.
    self->Post([transport](SessionImpl& session) { session.LaunchLink(transport); });
  });
  // Covers an attempt that never began. One that began and then failed is retried from the
  // callback above, so the result says only that connecting started.
  if (!started) {
    log.Error("Failed to start connecting to Master Server.");
    ConnectToMasterAsync(_timings.reconnect_ms);
  }
  return started;
}

// Puts a fresh transport in place as the session's link and starts the login watchdog. The flags
// are tested again because this was posted, and the session may have ended or been activated since
// the socket was opened.
void SessionImpl::LaunchLink(IO::Transport::Ptr transport) {
  auto log = CV_LOGGER(0);
  if (_terminating.load() || _activated.load()) return;
  // Host "alpha" at second 1700000000 gives "master-alpha-1700000000-", so links made in different
  // seconds get different prefixes.
  const std::string prefix = "master-" + Platform::GetHostname() + "-" +
                             std::to_string(static_cast<long long>(::time(nullptr))) + "-";
  log.Info("Launching JSON Connection...");
  JSON::Connection::Ptr master = JSON::Connection::Create(transport, "Master", prefix);
  JSON::Connection::Ptr previous;
  {
    std::lock_guard<std::mutex> lock(_link_guard);
    // The new link is stored before it is launched, so its very first message already finds it to
    // be the current one. The old link is only swapped out under the lock and is terminated after
    // the lock is released.
    previous = std::exchange(_master, master);
  }
  if (previous) previous->Terminate();
  auto self = shared_from_this();
  // What this link queued on the shared loop is dropped here once the link
  // is not the session's any more.
  const std::weak_ptr<JSON::Connection> link = master;
  // Frames go out on the transport's send loop, never from the session's
  // loop: a server that stops reading holds up neither the session's other
  // work nor its pong time-out, and the transport's write time-out fails
  // the link.
  JSON::Connection::LaunchOptions options;
  // 64u << 20 is 67,108,864 bytes.
  options.maxUnsentBytes = kMasterUnsentBytes;
  // The callbacks hold the link weakly: a shared pointer would have the connection keep itself
  // alive through its own callbacks. Without the IsCurrentMaster test, a late failure of a
  // replaced link would run ReconnectAfterLoss and tear down its successor.
  master->Launch(
      [self, link](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        if (self->IsCurrentMaster(link)) self->OnMasterCommand(cmd, tag, message);
      },
      [self, link](const std::error_code& error) {
        if (self->IsCurrentMaster(link)) self->OnMasterConnectionFailure(error);
      },
      _loop, options);
  log.Info("JSON Connection to Master Server created and launched.");
  SetStatusFlag(SERVER_CONNECTED, true);
  // Started with the link, not with the login, so it also covers a server that accepts the
  // connection and then stays silent.
  Post([](SessionImpl& session) { session.MasterConnectionChecker(); },
       _timings.login_watchdog_ms);
  log.Info("Session successfully conected to Master Server.");
}

// The order matters. Deactivate cancels the session's timers, so a reconnect queued before it
// would be lost, and ConnectToMasterAsync refuses while _activated is still set.
void SessionImpl::ReconnectAfterLoss() {
  SetStatusFlag(SERVER_LOGGED, false);
  SetStatusFlag(SERVER_CONNECTED, false);
  Deactivate();
  ConnectToMasterAsync(_timings.reconnect_ms);
}

void SessionImpl::OnMasterConnectionFailure(const std::error_code& error) {
  auto log = CV_LOGGER(0);
  log.Warning("Master Server connection of Session '%s' closed with %d: %s", Email().c_str(),
              error.value(), IO::ErrorText(error.value()).c_str());
  if (_terminating.load()) {
    log.Warning("Session '%s' is terminating and won't reconnect", Email().c_str());
    return;
  }
  // Posted because Deactivate terminates the very link whose failure callback is running here.
  Post([](SessionImpl& session) { session.ReconnectAfterLoss(); });
}

// The login watchdog. It does nothing once Activate has set _activated; otherwise the silent link
// is dropped and a new attempt queued.
void SessionImpl::MasterConnectionChecker() {
  if (_activated.load()) return;
  CV_LOGGER(0).Warning(
      "Sessions '%s' connection to Master Server was established some time ago but we still "
      "haven't logged in. Deactivating and reconnecting...",
      Email().c_str());
  ReconnectAfterLoss();
}

// Sends the login over the current link and leaves the rest to the answer: success leads to
// Activate, a refusal to NotifyLogout. The hid comes from the certificate's "description" entry,
// and from the system when that is missing or empty.
void SessionImpl::LoginNode() {
  const std::string identity = ReadIdentity();
  std::string hid;
  if (!SSL::GetCertificateNameEntry(identity, "description", hid) || hid.empty())
    hid = Platform::GetSystemHID();
  JSON::Connection::Ptr master = GetMaster();
  if (!master) return;
  // Cleared before MakeNodeInfo collects the node's state below. A change marked from here on
  // stays marked until Activate sends it as a diff; clearing after the snapshot could lose one
  // that fell in between.
  _devices_pending.store(false);
  _interfaces_pending.store(false);
  _mappings_pending.store(false);

  Json::Value login(Json::objectValue);
  login["cmd"] = node::cmd::login;
  login["email"] = Email();
  login["hid"] = hid;
  login["app_ver"] = Platform::GetProductVersion();
  login["os"]["name"] = Platform::GetSystemType();
  login["os"]["ver"] = Platform::GetOSVersion();
  // The running build's word size.
  login["os"]["bits"] = static_cast<int>(sizeof(void*) * 8) == 64 ? 64 : 32;
  login["proto"] = 3;
  login["supported"].append("chandev");
  login["supported"].append("keepdev");
  login["supported"].append("subacc");
  login["x_node"] = _steps->MakeNodeInfo(*this);

  auto self = shared_from_this();
  const std::weak_ptr<JSON::Connection> link = master;
  // The server may acknowledge first and answer later.
  master->Request(
      login, [](const Json::Value&) {},
      [self, link](const Json::Value& answer) {
        if (self->IsCurrentMaster(link)) self->Activate(answer);
      },
      [self](const std::string& err, const Json::Value&) {
        CV_LOGGER(0).Error("Failed to login: %s", err.c_str());
        if (err == JSON::kTransportIsDead) return;  // the link's own failure reconnects
        if (err == node::error::unsupported_protocol) {
          // One posted task does both, so control clients are told of the required upgrade before
          // the logout is reported.
          self->Post([err](SessionImpl& session) {
            session.NotifyRequiredSoftwareUpgrade();
            session.NotifyLogout(err);
          });
          return;
        }
        self->Post([err](SessionImpl& session) { session.NotifyLogout(err); });
      });
}

// Turns a login answer into a running session. The flag and ids change under _state_guard; the
// slower launches follow with the lock released, and the pending diffs go out near the end.
void SessionImpl::Activate(const Json::Value& answer) {
  auto log = CV_LOGGER(0);
  const std::string email = Email();
  {
    // The test and the store of _activated share one hold of this lock, which Deactivate takes
    // too, so two answers cannot both get through. The early returns unlock before they log.
    std::unique_lock<std::mutex> lock(_state_guard);
    log.Info("Activating Session '%s'...", email.c_str());
    if (_activated.load()) {
      lock.unlock();
      log.Error("Session '%s' is already activated.", email.c_str());
      return;
    }
    if (_terminating.load()) {
      // An answer that was already on its way when the session ended.
      lock.unlock();
      log.Warning("Session '%s' is terminating and won't activate.", email.c_str());
      return;
    }
    // An answer that is not an object, or lacks these keys, gives empty strings, and activation
    // continues with them.
    const std::string nid = answer.isObject() ? answer["nid"].asString() : "";
    const std::string server = answer.isObject() ? answer["server"].asString() : "";
    {
      // fields_mutex is released before _info_guard is taken; both are nested inside _state_guard.
      // Keep that order when adding code here.
      std::lock_guard<std::mutex> fields(_user->fields_mutex);
      _user->node_id = nid;
    }
    _activated.store(true);
    std::lock_guard<std::mutex> info(_info_guard);
    _node_id = nid;
    _server = server;
  }
  // Saved after the locks are released, as a save may wait on the disk.
  _user->SaveChange("the node id");
  SetStatusFlag(SERVER_LOGGED, true);
  // The connector still listens on the port it took at construction.
  if (_port != 0) SetStatusFlag(LISTEN_PORT, true);
  VerifyIdentityExpiration();
  log.Debug("Launching Device Connections...");
  _steps->LaunchDeviceConnections(*this);
  log.Debug("Device Connections launched.");
  _steps->ClearDeviceInvites(*this);
  log.Debug("Launching Nodes Manager...");
  _steps->LaunchNodesManager(*this);
  log.Debug("Nodes Manager launched.");
  // The accounts are updated before the broadcast, so the node info goes to control clients after
  // the answer's accounts were handled.
  _steps->UpdateAccounts(*this, answer.isObject() ? answer["x_accs"] : Json::Value());
  _control.BroadcastNodeInfo();
  _steps->UpdateBanners(*this, answer.isObject() ? answer["x_banners"] : Json::Value());
  // Raised only after the answer's accounts and banners have been handled; Deactivate lowers it
  // together with _activated.
  _data_valid.store(true);
  log.Debug("Launching Chats Manager...");
  _steps->LaunchChats(*this);
  log.Debug("Chats Manager launched.");
  _steps->ResendInvites(*this);
  // For this flag and the two below, exchange reads and clears in one step, so a change marked
  // while the diff is being sent is not wiped out.
  if (_devices_pending.exchange(false)) {
    log.Debug("Fixing devices list");
    _steps->SendDevicesDiff(*this);
  }
  if (_interfaces_pending.exchange(false)) {
    log.Debug("Fixing network interfaces list");
    _steps->SendInterfacesDiff(*this);
  }
  if (_mappings_pending.exchange(false)) {
    log.Debug("Fixing mappings list");
    _steps->SendMappingsDiff(*this);
  }
  Post([](SessionImpl& session) { session._steps->OnDeviceConnectionsStatsTimer(session); },
       _timings.stats_timer_ms);
  Post([](SessionImpl& session) { session._steps->OnKeepdevReconnectAgain(session); },
       _timings.keepdev_ms);
  log.Info("Session '%s' activated.", email.c_str());
}

// Takes the session offline without ending it; ReconnectAfterLoss queues the next attempt right
// after. It also runs for a session that never got as far as Activate, when the watchdog fires.
void SessionImpl::Deactivate() {
  auto log = CV_LOGGER(0);
  const std::string email = Email();
  {
    // The flags fall first, so ControlRequestsMaster turns requests away while the rest is taken
    // down.
    std::lock_guard<std::mutex> lock(_state_guard);
    log.Info("Deactivating Session '%s'...", email.c_str());
    _activated.store(false);
    _data_valid.store(false);
    _devices_pending.store(false);
    _interfaces_pending.store(false);
    _mappings_pending.store(false);
  }
  // The loop also carries the control clients', the transports' and the
  // connector's work: only the session's own timers go.
  if (_loop) CancelTimers();
  JSON::Connection::Ptr master;
  {
    std::lock_guard<std::mutex> lock(_link_guard);
    // From here GetMaster has no link to give, and senders such as LoginNode return without
    // sending. Terminate runs after the lock is released.
    master = std::exchange(_master, nullptr);
  }
  if (master) {
    log.Debug("Shutting down JSON connection with Master...");
    master->Terminate();
    master.reset();
    log.Debug("JSON connection with Master is down.");
  }
  _steps->TerminateAutoReconnect(*this);
  log.Debug("Cancelling incomplete connections...");
  _connector.CancelAll();
  _steps->CancelIncompleteConnections(*this);
  log.Debug("Connections cancelled.");
  log.Debug("Switch nodes manager to offline mode");
  _steps->SetOfflineMode(*this);
  _steps->ResetBwlist(*this);
  // Only the status changes; the connector keeps its port, and Activate sets the flag again.
  SetStatusFlag(LISTEN_PORT, false);
  log.Info("Session '%s' deactivated.", email.c_str());
}

// Reports the end of the session to its owner at most once. An empty reason stands for a plain
// logout, with no error behind it.
void SessionImpl::NotifyLogout(const std::string& reason) {
  auto log = CV_LOGGER(0);
  const std::string email = Email();
  if (reason.empty())
    log.Info("Session '%s' is logging out...", email.c_str());
  else
    log.Info("Session '%s' is logging out due to '%s'...", email.c_str(), reason.c_str());
  SetStatusFlag(SSL_CRT_VALID, false);
  SetStatusFlag(SSL_CRT_EXISTS, false);
  OnLogout callback;
  {
    std::lock_guard<std::mutex> lock(_logout_guard);
    // Taking the callback out under the lock lets just one of several callers have it; later ones
    // find null, log and return.
    callback = std::exchange(_on_logout, nullptr);
  }
  if (!callback) {
    log.Info("Session '%s' logged out.", email.c_str());
    return;
  }
  log.Info("Logging out Session '%s'...", email.c_str());
  // Runs on the main loop, not the session's. The lambda owns copies of all it needs and does not
  // refer to the session, which may be gone by then.
  Core::WorkLoop::GetMain()->Perform([callback, user = _user, reason, email] {
    callback(user, reason);
    CV_LOGGER(0).Info("Session '%s' logged out.", email.c_str());
  });
}

void SessionImpl::NotifyRequiredSoftwareUpgrade() {
  Daemon::Instance()->SetRequiredUpgrade();
  _control.BroadcastRequiredSoftwareUpgrade();
}

// On true the request went to the link along with the three handlers. On false none of them has
// been touched or will be called, so the caller has to answer the client itself.
bool SessionImpl::ControlRequestsMaster(const Json::Value& message,
                                        JSON::Connection::OnAcknowledged onAcknowledged,
                                        JSON::Connection::OnResponse onResponse,
                                        JSON::Connection::OnError onError) {
  auto log = CV_LOGGER(0);
  log.Info("Control want's to forward '%s {%s}' command to Master Server.",
           message["cmd"].asString().c_str(), message["tag"].asString().c_str());
  JSON::Connection::Ptr master = GetMaster();
  // A link alone is not enough: it exists before the login is answered, and clients' commands must
  // not go out until Activate has run. The local pointer keeps the link alive if Deactivate swaps
  // it out meanwhile.
  if (master && _activated.load()) {
    master->Request(message, std::move(onAcknowledged), std::move(onResponse),
                    std::move(onError));
    return true;
  }
  log.Warning("There is no connection to Master or we're inactive.");
  return false;
}

// Runs directly in the caller. The account is marked active whether or not the client was added;
// the result tells only about the adding.
bool SessionImpl::AddControlClient(JSON::Connection::Ptr connection,
                                   const std::string& os_user) {
  CV_LOGGER(0).Info("Got new Control client to Session '%s'.", Email().c_str());
  // Not on the session's loop: what it does meanwhile (saves syncing a
  // loaded disk for seconds) would hold the client's first status longer
  // than a command waits for the service to speak.
  const bool added = _control.Add(connection, os_user);
  // Only after the client's first status, for the same reason.
  MarkAccountActivity();
  return added;
}

}  // namespace corvane
