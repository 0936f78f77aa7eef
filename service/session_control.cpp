/*
 * Serves the control clients of a session: a new connection is registered, launched and greeted,
 * its messages go to a handler from the command table or settle an earlier notification, and some
 * commands are forwarded to the master link and their results relayed back. Notifications and
 * replies pass through an outbox per client, which holds them until the greeting is out, numbers
 * notifications and remembers which still wait for an answer. mutex_ guards the client list and
 * the delegate, and each outbox has its own mutex. Launch must come before Add, since without a
 * delegate clients are refused and commands dropped.
 */
#include "service/session_control.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/transport_errors.h"
#include "net/json_request.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane {

namespace daemon = protocolv3::daemon;

namespace {

// Followed by the outbox's counter, so a next_tag of 7 gives "ntf-7". OnCommand knows answers to
// notifications by this prefix.
const std::string kNotificationTag = "ntf-";

// A connection's key never reaches a client, at whatever depth a record
// holds it.
void StripKeys(Json::Value& value) {
  if (value.isObject()) {
    value.removeMember("symmetric_key");
    // getMemberNames returns a list of its own, made after the removal, so the object can change
    // during the walk and the removed key is not created again.
    for (const auto& name : value.getMemberNames()) StripKeys(value[name]);
  } else if (value.isArray()) {
    for (auto& element : value) StripKeys(element);
  }
}

// Case is ignored here, while OnAnswer compares the ack word exactly.
bool IsOk(const std::string& word) { return strcasecmp(word.c_str(), daemon::error::ok) == 0; }

// The four notifications whose failures the session cares to tell apart.
void LogFailed(const std::string& cmd, const std::string& err) {
  auto log = CV_LOGGER(0);
  if (cmd == daemon::cmd::service_status)
    log.Debug("Failed to send 'service_status': %s", err.c_str());
  else if (cmd == daemon::cmd::node_info)
    log.Debug("Failed to deliver 'node_info': %s", err.c_str());
  else if (cmd == daemon::cmd::notify_list_devs)
    log.Error("Failed to 'notify_list_devs': %s", err.c_str());
  else if (cmd == daemon::cmd::connection_status)
    log.Error("Failed to 'connection_status': %s", err.c_str());
  else
    JSON::LogErrorResponse("client", cmd, err);
}

}  // namespace

// The connections' callbacks hold a plain pointer to this object, so the clients are ended before
// its members go.
Session::Control::~Control() { Terminate(); }

bool Session::Control::Launch(Delegate* delegate, UpgradeFlag upgrade_required) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_) {
    CV_LOGGER(0).Error("Already launched");
    return false;
  }
  // Null is refused because GetDelegate returns null to say that the control is not launched.
  if (!delegate) {
    CV_LOGGER(0).Error("Bad arguments");
    return false;
  }
  // Not owned: the delegate has to stay valid at least until Terminate clears the pointer. After
  // that, Launch may be called again.
  delegate_ = delegate;
  upgrade_required_ = upgrade_required;
  launched_ = true;
  return true;
}

bool Session::Control::Add(JSON::Connection::Ptr connection, const std::string& os_user) {
  auto log = CV_LOGGER(0);
  Delegate* delegate = GetDelegate();
  if (!delegate) {
    log.Warning("Control is dead.");
    return false;
  }
  if (!connection) return false;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  // The callbacks are stored in the connection itself; a strong pointer in them would make it keep
  // itself alive.
  std::weak_ptr<JSON::Connection> weak = connection;
  auto on_command = [this, weak](const std::string& cmd, const std::string& tag,
                                 const Json::Value& message) {
    if (auto alive = weak.lock()) OnCommand(alive, cmd, tag, message);
  };
  auto on_failure = [this, weak](const std::error_code& code) {
    if (auto alive = weak.lock()) OnFailure(alive, code);
  };
  // Copies of a Client share this one Outbox, so the copies that Clients and FindClient hand out
  // see the same tags, queue and greeted flag.
  Client client{connection, std::make_shared<Outbox>(), os_user};
  {
    // Terminate ends the clients it finds: one kept after it would be left.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    // Registered before the launch, so that a command arriving at once finds its client. Whatever
    // is broadcast or answered from here on is held until Greet lets it through.
    clients_.push_back(client);
  }
  // The clients' answers to notifications come back as replies this side
  // matches itself (OnAnswer), so none of them is held by the connection.
  JSON::Connection::LaunchOptions options;
  options.deliverUnclaimedReplies = true;
  options.budget = JSON::Budget::Control();
  options.maxUnsentBytes = kMaxUnsentBytes;
  if (!connection->Launch(on_command, on_failure, loop, options)) {
    log.Debug("Failed to launch Contol client connection.");
    // Also terminates the connection, even if Terminate or a failure report has already taken it
    // off the list.
    Remove(connection);
    return false;
  }
  log.Debug("Sending current status to new Control client...");
  Greet(client, MakeInitialStatus(delegate));
  log.Debug("Control client got current status.");
  return true;
}

void Session::Control::OnFailure(const JSON::Connection::Ptr& connection,
                                 const std::error_code& error) {
  CV_LOGGER(0).Warning("Control connection failed with error %d: %s", error.value(),
                       IO::ErrorText(error.value()).c_str());
  Remove(connection);
}

void Session::Control::Terminate() {
  std::vector<Client> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call, such as the destructor's, do nothing.
    if (!launched_) return;
    launched_ = false;
    CV_LOGGER(0).Debug("Terminating...");
    if (clients_.empty())
      CV_LOGGER(0).Debug("No control connections.");
    else
      CV_LOGGER(0).Debug("Will close %d control connections.", static_cast<int>(clients_.size()));
    clients.swap(clients_);
    delegate_ = nullptr;
  }
  // Done without mutex_: a failure callback run from here would take it again in Remove and
  // deadlock.
  for (auto& client : clients) End(client);
  CV_LOGGER(0).Debug("Terminated.");
}

bool Session::Control::HasClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !clients_.empty();
}

void Session::Control::OnCommand(const JSON::Connection::Ptr& connection, const std::string& cmd,
                                 const std::string& tag, const Json::Value& message) {
  // Messages that still arrive after Terminate are dropped.
  if (!GetDelegate()) return;
  // Answers to this side's notifications carry their tags; a command that
  // happens to hold "err" is still a command.
  if (message.isObject() && message.isMember(daemon::meta::error) &&
      tag.rfind(kNotificationTag, 0) == 0) {
    // A message tagged "ntf-7" with an error member ends here, whether or not it matches a
    // notification; without that member it would go on to the command table.
    Client client;
    if (FindClient(connection, client)) OnAnswer(client, tag, message);
    return;
  }
  for (const auto& row : Commands()) {
    if (cmd == row.word) {
      (this->*row.handler)(connection, message);
      return;
    }
  }
  // A word this build does not serve gets no reply.
}

void Session::Control::Respond(const JSON::Connection::Ptr& connection, const Json::Value& message,
                               const std::string& word, const Json::Value& result) {
  const std::string cmd = Core::JsonText(message[daemon::meta::command]);
  Client client;
  // The client may have left while its command was being worked on, above all one that waited for
  // the server; the answer is then dropped with a log line.
  if (!connection || !FindClient(connection, client)) {
    CV_LOGGER(0).Error("No connection to send the answer to command '%s' to.", cmd.c_str());
    return;
  }
  Json::Value reply = result.isObject() ? result : Json::Value(Json::objectValue);
  // These three members overwrite whatever the result holds under the same names, so the client
  // can match the reply to its command. An empty word repeats the error text of the message.
  reply[daemon::meta::command] = cmd;
  reply[daemon::meta::tag] = Core::JsonText(message[daemon::meta::tag]);
  reply[daemon::meta::error] = word.empty() ? Core::JsonText(message[daemon::meta::error]) : word;
  Reply(client, std::move(reply));
}

bool Session::Control::Forward(const JSON::Connection::Ptr& connection, const Json::Value& message,
                               JSON::Connection::OnAcknowledged onAcknowledged,
                               JSON::Connection::OnResponse onResponse,
                               OnRefused onRefused) {
  Delegate* delegate = GetDelegate();
  // Nothing was sent and no callback will run in this case. Otherwise the caller gets the
  // delegate's own result.
  if (!delegate) return false;
  const std::string cmd = Core::JsonText(message[daemon::meta::command]);
  const std::string tag = Core::JsonText(message[daemon::meta::tag]);
  CV_LOGGER(0).Debug("Forwarding packet to Master: '%s {%s}'", cmd.c_str(), tag.c_str());
  // The server link tags the request itself: a client's tag could equal
  // another client's or one of the session's own and so take or drop an
  // answer meant for another request.
  Json::Value request = message;
  request.removeMember(daemon::meta::tag);
  request.removeMember(daemon::meta::error);
  // The answer goes back under what the client sent.
  Json::Value asked(Json::objectValue);
  asked[daemon::meta::command] = cmd;
  asked[daemon::meta::tag] = tag;
  // A command that came with tag "5" goes out without it; the answer loses the link's own tag here
  // and Respond puts "5" back. The connection is held until the callbacks are released.
  auto relay = [this, connection, asked](const std::string& word, const Json::Value& answer) {
    Json::Value result = answer.isObject() ? answer : Json::Value(Json::objectValue);
    result.removeMember(daemon::meta::command);
    result.removeMember(daemon::meta::tag);
    result.removeMember(daemon::meta::error);
    Respond(connection, asked, word, result);
  };
  // An acknowledgement goes to the caller's hook alone; the client sees only the final answer.
  auto acknowledged = [onAcknowledged](const Json::Value& answer) {
    if (onAcknowledged) onAcknowledged(answer);
  };
  auto responded = [onResponse, relay](const Json::Value& answer) {
    // The hook runs before the relay, so its effects are in place when the client reads the reply.
    if (onResponse) onResponse(answer);
    relay(daemon::error::ok, answer);
  };
  auto failed = [onRefused, relay](const std::string& word, const Json::Value& answer) {
    // The hook may replace the error word, and the client gets the word it returns.
    relay(onRefused ? onRefused(word, answer) : word, answer);
  };
  return delegate->ControlRequestsMaster(request, acknowledged, responded, failed);
}

std::vector<Session::Control::Client> Session::Control::Clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so that callers can send to the clients without holding mutex_.
  return clients_;
}

std::string Session::Control::OwnerOf(const JSON::Connection::Ptr& connection) const {
  Client client;
  // An unknown connection gives the same empty string as a client added with an empty user.
  return FindClient(connection, client) ? client.os_user : std::string();
}

bool Session::Control::FindClient(const JSON::Connection::Ptr& connection, Client& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& known : clients_) {
    if (known.connection == connection) {
      client = known;
      return true;
    }
  }
  return false;
}

Session::Control::Delegate* Session::Control::GetDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return launched_ ? delegate_ : nullptr;
}

void Session::Control::Remove(const JSON::Connection::Ptr& connection) {
  // Collected under the lock and ended after it, for the same reason as in Terminate.
  std::vector<Client> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->connection == connection) {
        removed.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // No longer listed, but the connection is still closed; it must not be null.
  if (removed.empty()) connection->Terminate();
  for (auto& client : removed) End(client);
}

// Leaves the list and the outbox alone: messages still held vanish with the last copy of the
// client.
void Session::Control::End(const Client& client) {
  client.connection->Terminate();
}

// True means that the message was moved into the queue and the caller must not send it; on false
// it is untouched. The flag keeps notifications and replies apart for the later sending.
bool Session::Control::Hold(const Client& client, bool notification, Json::Value& message) {
  std::lock_guard<std::mutex> lock(client.outbox->mutex);
  if (client.outbox->greeted) return false;
  client.outbox->held.emplace_back(notification, std::move(message));
  return true;
}

void Session::Control::Greet(const Client& client, std::vector<Message> initial) {
  // Sent past Hold, which would queue the greeting itself since greeted is not set yet.
  for (auto& message : initial) SendNotification(client, std::move(message));
  for (;;) {
    std::vector<std::pair<bool, Json::Value>> held;
    {
      std::lock_guard<std::mutex> lock(client.outbox->mutex);
      if (client.outbox->held.empty()) {
        // Set under the same lock that found the queue empty, so no message can be queued after
        // the last look. If A and B are held and C arrives while they are sent, C goes out in the
        // next round, and only then does direct sending start.
        client.outbox->greeted = true;
        return;
      }
      // Taken out first because SendNotification locks the same mutex, and new messages can queue
      // up meanwhile.
      held.swap(client.outbox->held);
    }
    for (auto& [notification, message] : held) {
      if (notification)
        SendNotification(client, std::move(message));
      else
        SendReply(client, std::move(message));
    }
  }
}

void Session::Control::Notify(const Client& client, Json::Value message) {
  if (message.isNull() || Hold(client, true, message)) return;
  SendNotification(client, std::move(message));
}

void Session::Control::Reply(const Client& client, Json::Value message) {
  if (Hold(client, false, message)) return;
  SendReply(client, std::move(message));
}

void Session::Control::SendNotification(const Client& client, Json::Value message) {
  // Greet comes here without passing through Notify, so null is checked again.
  if (message.isNull()) return;
  StripKeys(message);
  const std::string cmd = Core::JsonText(message[daemon::meta::command]);
  {
    std::lock_guard<std::mutex> lock(client.outbox->mutex);
    const std::string tag = kNotificationTag + std::to_string(client.outbox->next_tag++);
    message[daemon::meta::tag] = tag;
    // Recorded before sending, since the answer may arrive before Send returns.
    client.outbox->waiting.emplace_back(tag, cmd);
    // A client that never answers must not grow the service.
    while (client.outbox->waiting.size() > kMaxWaiting) client.outbox->waiting.pop_front();
  }
  if (client.connection->Send(message)) return;
  // The lock was released for the send and is taken again to drop the entry, as no answer will
  // come. The entry may already be gone through the limit above, and then nothing is erased.
  std::lock_guard<std::mutex> lock(client.outbox->mutex);
  const std::string tag = message[daemon::meta::tag].asString();
  auto& waiting = client.outbox->waiting;
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [&](const auto& entry) { return entry.first == tag; }),
                waiting.end());
  LogFailed(cmd, JSON::kTransportIsDead);
}

// A reply keeps the tag of its command and leaves no entry in waiting, because no answer to it is
// expected.
void Session::Control::SendReply(const Client& client, Json::Value message) {
  StripKeys(message);
  if (!client.connection->Send(message))
    CV_LOGGER(0).Debug("Reply '%s' not delivered",
                       Core::JsonText(message[daemon::meta::command]).c_str());
}

void Session::Control::OnAnswer(const Client& client, const std::string& tag,
                                const Json::Value& answer) {
  const std::string err = Core::JsonText(answer[daemon::meta::error]);
  // The entry stays in waiting, or the final answer would match nothing.
  if (err == daemon::error::ack) return;  // the answer follows
  std::string cmd;
  {
    std::lock_guard<std::mutex> lock(client.outbox->mutex);
    auto& waiting = client.outbox->waiting;
    const auto found = std::find_if(waiting.begin(), waiting.end(),
                                    [&](const auto& entry) { return entry.first == tag; });
    // Happens for a repeated answer, or for a late one whose entry was pushed out by kMaxWaiting.
    if (found == waiting.end()) {
      CV_LOGGER(0).Debug("Answer '%s' of a Control client matches no notification", tag.c_str());
      return;
    }
    // Copied before the erase, which destroys the entry.
    cmd = found->second;
    waiting.erase(found);
  }
  if (!IsOk(err))
    LogFailed(cmd, err);
  else if (cmd != daemon::cmd::service_status && cmd != daemon::cmd::node_info &&
           cmd != daemon::cmd::notify_list_devs && cmd != daemon::cmd::connection_status)
    JSON::LogOkResponse("client", cmd, answer);
}

void Session::Control::SendToAll(const Message& message) {
  if (message.isNull()) return;
  // Every client gets its own copy of the message, because SendNotification writes a different tag
  // into each. The list is a snapshot, so a client that leaves meanwhile may still be tried.
  for (const auto& client : Clients()) Notify(client, message);
}

}  // namespace corvane
