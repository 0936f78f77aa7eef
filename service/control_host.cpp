#include "service/control_host.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/administrators.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/semaphore.h"
#include "core/tools.h"
#include "core/transport_errors.h"
#include "net/json_request.h"
#include "net/proxy_config.h"
#include "net/ssl_context.h"
#include "net/ssl_identity.h"
#include "net/ssl_transport.h"
#include "net/thread_count.h"
#include "protocol/vocabulary_daemon.h"
#include "service/prelogin_keys.h"
#include "service/service_status.h"

namespace corvane::Control {

namespace {

namespace daemon = protocolv3::daemon;

// One accepted connection between acceptance and hand-over.
struct Pending {
  std::string console_user;
  std::mutex mutex;
  Settings::User::Ptr user;              // guarded by mutex
  JSON::Connection::Ptr connection;      // guarded by the host's pending mutex
  Core::Semaphore done;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> certified{false};
};

struct HostState {
  std::mutex mutex;  // acceptor, callback, limits
  Net::TLSAcceptor::Ptr acceptor;
  Host::IncommingConnectionCallback callback;
  Host::Limits limits;
  std::mutex pending_mutex;
  std::set<std::shared_ptr<Pending>> pending;
  // Between Setup and Shutdown (guarded by pending_mutex): a hand-off that
  // finishes its TLS after Shutdown is not served.
  bool accepting = false;
};

HostState& State() {
  static HostState* state = new HostState();  // outlives detached connection threads
  return *state;
}

// None when the user is at the limit, or the host stopped (`stopped` true).
std::shared_ptr<Pending> Register(const std::string& console_user, size_t limit, bool& stopped) {
  HostState& state = State();
  std::lock_guard<std::mutex> lock(state.pending_mutex);
  stopped = !state.accepting;
  if (stopped) return nullptr;
  size_t mine = 0;
  for (const auto& entry : state.pending) mine += entry->console_user == console_user;
  if (mine >= limit) return nullptr;
  auto pending = std::make_shared<Pending>();
  pending->console_user = console_user;
  state.pending.insert(pending);
  return pending;
}

void Unregister(const std::shared_ptr<Pending>& pending) {
  HostState& state = State();
  std::lock_guard<std::mutex> lock(state.pending_mutex);
  state.pending.erase(pending);
}

// False when Shutdown came first: the connection is then ended here.
bool Attach(const std::shared_ptr<Pending>& pending, const JSON::Connection::Ptr& connection) {
  HostState& state = State();
  std::lock_guard<std::mutex> lock(state.pending_mutex);
  pending->connection = connection;
  if (!pending->cancelled) return true;
  connection->Terminate();
  return false;
}

// Any local user may send before login: the small budget.
JSON::Connection::LaunchOptions ControlOptions() {
  JSON::Connection::LaunchOptions options;
  options.budget = JSON::Budget::Control();
  return options;
}

bool Identified(const Settings::User::Ptr& user, std::string& email) {
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    email = user->email;
    identity = user->ident;
  }
  return !email.empty() && SSL::ValidateIdentity(identity, true);
}

std::string Text(const Json::Value& message, const char* name) {
  const Json::Value& value = message[name];
  return value.isString() ? value.asString() : std::string();
}

// "set_certificate": the signed certificate for the kept request. Stored only
// when it is a usable identity with the kept key.
std::string SetCertificate(const std::shared_ptr<Pending>& pending, const Json::Value& message) {
  auto log = CV_LOGGER(0);
  const std::string email = Text(message, "email");
  const std::string certificate = Text(message, "certificate");
  const std::string key = PreloginKeys::Key(pending->console_user);
  if (email.empty() || certificate.empty() || key.empty() ||
      !SSL::ValidateIdentity(certificate + key, true)) {
    log.Warning("Certificate from the Control client of '%s' refused",
                pending->console_user.c_str());
    return daemon::error::bad_parameter;
  }
  Settings::User::Ptr record = Settings::User::Get(pending->console_user, email);
  std::string old_email, old_ident, old_nick;
  {
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    old_email = std::exchange(record->email, email);
    old_ident = std::exchange(record->ident, certificate + key);
    old_nick = std::exchange(record->team_nick, std::string());
  }
  // The registered record must not carry an identity that no start reads.
  if (!record->SaveChange("the new identity", [&] {
        std::lock_guard<std::mutex> lock(record->fields_mutex);
        record->email = old_email;
        record->ident = old_ident;
        record->team_nick = old_nick;
      })) {
    log.Error("Failed to save the identity of '%s'", pending->console_user.c_str());
    return daemon::error::error;
  }
  PreloginKeys::Consume(pending->console_user, key);
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->user = record;
  }
  pending->certified = true;
  return daemon::error::ok;
}

Json::Value GetProxySettings(const std::string& console_user) {
  auto log = CV_LOGGER(0);
  Json::Value answer = Net::GetProxySettings(Core::IsAdministrator(console_user));
  if (answer[daemon::obj::proxy::settings].isNull()) {
    log.Warning("No 'proxy_settings' in Settings.");
  } else if (answer[daemon::obj::proxy::auth].isNull()) {
    log.Warning("No 'proxy_auth' in Settings.");
  } else {
    log.Debug("Returned Control Proxy Settings and Auth");
  }
  return answer;
}

void OnPreloginCommand(const std::weak_ptr<Pending>& weak, const std::string& cmd,
                       const Json::Value& message) {
  std::shared_ptr<Pending> pending = weak.lock();
  if (!pending) return;
  JSON::Connection::Ptr connection;
  {
    std::lock_guard<std::mutex> lock(State().pending_mutex);
    connection = pending->connection;
  }
  Json::Value result(Json::objectValue);
  std::string word = daemon::error::error;
  bool finished = false;
  if (cmd == daemon::cmd::set_certificate) {
    word = SetCertificate(pending, message);
    finished = word == daemon::error::ok;
  } else if (cmd == daemon::cmd::set_proxy_settings) {
    word = Core::CheckAdministrator(pending->console_user, cmd) ? Net::SetProxySettings(message)
                                                                : daemon::error::access_denied;
  } else if (cmd == daemon::cmd::get_proxy_settings) {
    result = GetProxySettings(pending->console_user);
    word = daemon::error::ok;
  }
  JSON::Object reply("cmd", Json::Value(cmd));
  for (const auto& name : result.getMemberNames()) reply[name] = result[name];
  reply.removeMember("cmd");
  JSON::SendResponse("client", connection, message, word, reply);
  if (finished) pending->done.Signal();
}

void OnPreloginFailure(const std::weak_ptr<Pending>& weak, const std::error_code& code) {
  std::shared_ptr<Pending> pending = weak.lock();
  if (!pending) return;
  CV_LOGGER(0).Debug("Client connection failed %d: %s", code.value(),
                     IO::ErrorText(code.value()).c_str());
  JSON::Connection::Ptr connection;
  {
    std::lock_guard<std::mutex> lock(State().pending_mutex);
    connection = pending->connection;
  }
  if (connection) connection->Terminate();
  pending->done.Signal();
}

void HandOver(const std::shared_ptr<Pending>& pending, const JSON::Connection::Ptr& connection) {
  HostState& state = State();
  bool serve = false;
  {
    // One look under the lock Shutdown takes: a hand-over either comes
    // before it or is not made.
    std::lock_guard<std::mutex> lock(state.pending_mutex);
    state.pending.erase(pending);
    serve = state.accepting && !pending->cancelled;
  }
  if (!serve) {
    // The service is stopping: Shutdown ends a connection it saw, this one
    // it may not have.
    connection->Terminate();
    return;
  }
  Host::IncommingConnectionCallback callback;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    callback = State().callback;
  }
  Settings::User::Ptr user;
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    user = pending->user;
  }
  if (callback) {
    callback(user, connection);
  } else {
    connection->Terminate();
  }
}

}  // namespace

bool Host::Setup(const std::string& host, const std::string& port,
                 IncommingConnectionCallback callback) {
  HostState& state = State();
  // Every local client shares the loopback address: no per-source or
  // per-network cap here, but one per local user, known before the handshake
  // from the client's port; a handshake stuck after its ClientHello is cut
  // early, so one user's half-open connections cannot lock the others out.
  Net::TLSAcceptor::Limits limits;
  limits.per_source = 0;
  limits.per_prefix = 0;
  limits.owner_of = [](int socket) { return Platform::GetConsoleUserOfConnection(socket); };
  limits.per_owner = 8;
  limits.hello_ms = 5000;
  Net::TLSAcceptor::Ptr acceptor = Net::TLSAcceptor::Create("", SSL::CreateContextDH(), limits);
  Net::TLSAcceptor::Ptr earlier;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.callback = std::move(callback);
    earlier = std::exchange(state.acceptor, acceptor);
  }
  if (earlier) earlier->Terminate();
  {
    std::lock_guard<std::mutex> lock(state.pending_mutex);
    state.accepting = true;
  }
  // Address reuse lets a restarted service bind past the connections it
  // closed, which linger on the port in TIME-WAIT; a second live listener on
  // the port is still refused.
  if (acceptor->Launch(&Host::ClientConnected, port, host, true)) return true;
  CV_LOGGER(0).Info("Failed to open port %s for control connection", port.c_str());
  {
    std::lock_guard<std::mutex> lock(state.pending_mutex);
    state.accepting = false;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.callback = nullptr;
  if (state.acceptor == acceptor) state.acceptor.reset();
  return false;
}

void Host::Shutdown() {
  HostState& state = State();
  Net::TLSAcceptor::Ptr acceptor;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    acceptor = std::move(state.acceptor);
  }
  if (acceptor) acceptor->Terminate();
  // Connections end outside the lock: their handlers take it.
  std::vector<std::shared_ptr<Pending>> unfinished;
  {
    std::lock_guard<std::mutex> lock(state.pending_mutex);
    state.accepting = false;
    for (const auto& pending : state.pending) {
      pending->cancelled = true;
      unfinished.push_back(pending);
    }
  }
  for (const auto& pending : unfinished) {
    JSON::Connection::Ptr connection;
    {
      std::lock_guard<std::mutex> lock(state.pending_mutex);
      connection = pending->connection;
    }
    if (connection) connection->Terminate();
    pending->done.Signal();
  }
  // The hand-offs end soon now that their waits are cut; none may still run
  // when the service that follows Shutdown exits.
  if (acceptor) {
    if (const int left = acceptor->AwaitThreads(Net::ThreadCount::kOwnerBoundMs))
      CV_LOGGER(0).Warning("%d Control hand-off threads still run", left);
  }
}

void Host::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().limits = limits;
}

size_t Host::PendingCount() {
  std::lock_guard<std::mutex> lock(State().pending_mutex);
  return State().pending.size();
}

void Host::ClientConnected(Net::TLSAcceptor::Accepted accepted) {
  auto log = CV_LOGGER(0);
  const std::string peer = accepted.peer;
  IO::Transport::Ptr transport = std::move(accepted.transport);
  if (!transport) return;
  // Only the exact pair of endpoints names the owner; a connection without
  // one is nobody's, and nobody's is never served as root's.
  const std::string console_user = !accepted.owner.empty()
                                       ? accepted.owner
                                       : Platform::GetConsoleUserOfConnection(accepted.descriptor);
  if (console_user.empty()) {
    log.Warning("Failed to get Console user of %s; connection closed", peer.c_str());
    // Told why before it is closed, so the client can name the cause.
    JSON::Connection::Ptr connection = JSON::Connection::Create(transport, "Control", "gui-");
    if (connection->Launch(nullptr, nullptr, nullptr, ControlOptions()))
      connection->Send(JSON::Object("cmd", daemon::cmd::user_unknown));
    connection->Terminate();
    return;
  }
  log.Info("Console user: %s", console_user.c_str());
  Limits limits;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    limits = State().limits;
  }
  bool stopped = false;
  std::shared_ptr<Pending> pending = Register(console_user, limits.unfinished_per_user, stopped);
  if (!pending) {
    if (stopped)
      log.Info("Control host stopped; %s closed", peer.c_str());
    else
      log.Warning("Too many unfinished Control connections of '%s'; %s closed",
                  console_user.c_str(), peer.c_str());
    transport->Shutdown();
    return;
  }
  Settings::User::Ptr user = Settings::User::Get(console_user, "");
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->user = user;
  }
  const std::string prefix = "gui-" + Platform::GetHostname() + "-" +
                             std::to_string(Core::Tools::Time() / 1000) + "-";
  JSON::Connection::Ptr connection = JSON::Connection::Create(transport, "Control", prefix);
  if (!Attach(pending, connection)) {
    Unregister(pending);
    return;
  }
  std::string email;
  if (Identified(user, email)) {
    log.Info("Incomming Control identified as: %s", email.c_str());
    HandOver(pending, connection);
    return;
  }
  log.Info("Failed to identify Incomming Control connection from: %s", peer.c_str());
  std::weak_ptr<Pending> weak = pending;
  const bool launched = connection->Launch(
      [weak](const std::string& cmd, const std::string&, const Json::Value& message) {
        OnPreloginCommand(weak, cmd, message);
      },
      [weak](const std::error_code& code) { OnPreloginFailure(weak, code); }, nullptr,
      ControlOptions());
  if (!launched) {
    log.Error("Failed to launch Client connection.");
    connection->Terminate();
    Unregister(pending);
    return;
  }
  // The drivers' state first: before an account nothing else tells the
  // client that the host controller is missing. It goes before the request
  // key is made, which takes a while the first time, so that the client
  // hears from the service at once.
  JSON::SendRequest("client", connection, PreloginServiceStatus(), nullptr, nullptr);
  const std::string hid = Platform::GetSystemHID();
  const std::string csr = PreloginKeys::Request(console_user, hid);
  std::string nodename;
  {
    std::lock_guard<std::mutex> lock(user->fields_mutex);
    nodename = user->nodename;
  }
  JSON::Object request("cmd", daemon::cmd::request_login);
  request["name"] = nodename.empty() ? Platform::GetHostname() : nodename;
  request["platform"] = Platform::GetSystemType();
  request["hid"] = hid;
  request["csr"] = csr;
  request["server_error"] = Settings::User::GetLogoutReason(console_user);
  JSON::SendRequest("client", connection, request, nullptr, nullptr);
  if (!pending->done.Wait(limits.prelogin_ms)) {
    log.Warning("Control client %s did not log in within %lld s; connection closed",
                peer.c_str(), static_cast<long long>(limits.prelogin_ms / 1000));
    connection->Terminate();
  }
  HandOver(pending, connection);
}

}  // namespace corvane::Control
