#include "service/session_control.h"

#include <algorithm>
#include <memory>

#include "core/logging.h"

namespace corvane {

namespace {

Json::Value Notification(const char* cmd) {
  Json::Value message(Json::objectValue);
  message["cmd"] = cmd;
  return message;
}

// The client's answer to a notification changes nothing; a failure is logged.
void SendNotification(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  const std::string cmd = message["cmd"].asString();
  connection->Request(
      message, [](const Json::Value&) {},
      [cmd](const std::string& err, const Json::Value&) {
        CV_LOGGER(0).Debug("Failed to deliver '%s': %s", cmd.c_str(), err.c_str());
      });
}

}  // namespace

Session::Control::~Control() { Terminate(); }

void Session::Control::Launch(Delegate* delegate, UpgradeFlag upgrade_required) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
  upgrade_required_ = upgrade_required;
}

bool Session::Control::Add(JSON::Connection::Ptr connection) {
  auto log = CV_LOGGER(0);
  Delegate* delegate = GetDelegate();
  if (!connection || !delegate) return false;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  std::weak_ptr<JSON::Connection> weak = connection;
  auto on_command = [](const std::string& cmd, const std::string&, const Json::Value&) {
    // Commands after login are served by the session's command table; one
    // this build does not know gets no reply.
    CV_LOGGER(0).Warning("Control command '%s' is not served", cmd.c_str());
  };
  auto on_failure = [this, weak](const std::error_code& code) {
    CV_LOGGER(0).Info("Control client left: %d", code.value());
    if (auto gone = weak.lock()) Remove(gone);
  };
  Client client{connection, Core::WorkLoop::Create("control:send")};
  client.sender->Launch(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(client);
  }
  if (!connection->Launch(on_command, on_failure, loop)) {
    log.Error("Failed to launch Control client connection");
    Remove(connection);
    return false;
  }
  // The initial status.
  std::vector<Outgoing> outgoing;
  const Json::Value status = MakeServiceStatus(delegate);
  if (!status.isNull()) outgoing.emplace_back(client, status);
  const bool logged = delegate->ControlWantsServerLoginStatus();
  if (upgrade_required_ && upgrade_required_() && !logged) {
    outgoing.emplace_back(client, Notification("required_software_upgrade"));
  } else {
    outgoing.emplace_back(client, MakeNodeInfo(delegate));
  }
  Send(outgoing);
  return true;
}

void Session::Control::Terminate() {
  std::vector<Client> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = nullptr;
    clients.swap(clients_);
  }
  for (auto& client : clients) End(client);
}

bool Session::Control::HasClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !clients_.empty();
}

void Session::Control::BroadcastServiceStatus() {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  BroadcastServiceStatus(MakeServiceStatus(delegate));
}

void Session::Control::BroadcastServiceStatus(const Json::Value& status) {
  if (status.isNull()) return;
  std::vector<Outgoing> outgoing;
  for (auto& client : Clients()) outgoing.emplace_back(client, status);
  Send(outgoing);
}

void Session::Control::BroadcastNodeInfo() {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const Json::Value info = MakeNodeInfo(delegate);
  std::vector<Outgoing> outgoing;
  for (auto& client : Clients()) outgoing.emplace_back(client, info);
  Send(outgoing);
}

void Session::Control::BroadcastRequiredSoftwareUpgrade() {
  if (!GetDelegate()) return;
  std::vector<Outgoing> outgoing;
  for (auto& client : Clients())
    outgoing.emplace_back(client, Notification("required_software_upgrade"));
  Send(outgoing);
}

std::vector<Session::Control::Client> Session::Control::Clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

Session::Control::Delegate* Session::Control::GetDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

Json::Value Session::Control::MakeServiceStatus(Delegate* delegate) const {
  Json::Value status;
  if (!delegate->ControlWantsServiceStatus(status)) return Json::Value();
  Json::Value message = Notification("service_status");
  message["status"] = status;
  return message;
}

Json::Value Session::Control::MakeNodeInfo(Delegate* delegate) const {
  const Session::Info::Data info = delegate->GetInfo();
  Json::Value message = Notification("node_info");
  message["nid"] = info.nid;
  message["name"] = info.name;
  message["server"] = info.server;
  message["email"] = info.email;
  message["level"] = info.level;
  if (!info.nick.empty()) message["nick"] = info.nick;
  for (const auto& nid : info.nodes) message["nodes"].append(nid);
  return message;
}

void Session::Control::Remove(const JSON::Connection::Ptr& connection) {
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
  for (auto& client : removed) End(client);
}

void Session::Control::End(const Client& client) {
  // Ending the connection first releases a write that waits on the client.
  // Runs on the session's loop or the daemon's thread, never on the sender.
  client.connection->Terminate();
  client.sender->Terminate(true);
}

void Session::Control::Send(const std::vector<Outgoing>& outgoing) {
  for (const auto& item : outgoing) {
    item.first.sender->Perform([connection = item.first.connection, message = item.second] {
      SendNotification(connection, message);
    });
  }
}

}  // namespace corvane
