#pragma once

// The local control clients of one session: the set of their connections and
// the notifications every client gets.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "net/json_connection.h"
#include "peers/session_info.h"

namespace corvane {

class Session::Control {
 public:
  // What the client set asks of its session.
  class Delegate : public Session::Info {
   public:
    // Forwards a client's command to the central server; false without a
    // server link or before activation.
    virtual bool ControlRequestsMaster(const Json::Value& message,
                                       JSON::Connection::OnAcknowledged onAcknowledged,
                                       JSON::Connection::OnResponse onResponse,
                                       JSON::Connection::OnError onError) = 0;
    virtual bool ControlUpdatesDeviceDescription(const std::string& devid,
                                                 const std::string& description) = 0;
    virtual bool ControlUpdatesDeviceStatus(const std::string& devid, bool locked) = 0;
    virtual bool ControlUpdatesDisconnectTimeout(const std::string& devid, int timeout) = 0;
    // 0 done, 16 busy, any other value refused.
    virtual int ControlUpdatesComportVirtualName(const std::string& nid, const std::string& devid,
                                                 const std::string& name) = 0;
    virtual bool ControlUpdatesConnectionParameters(const std::string& cid,
                                                    const std::string& compression) = 0;
    virtual bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nid,
                                               const std::string& zip) = 0;
    virtual bool ControlDisablesDeviceReconnect(const std::string& devid,
                                                const std::string& nid) = 0;
    virtual bool ControlDisconnectsDevice(const std::string& cid) = 0;
    virtual bool ControlForcesDisconnectDevice(const std::string& cid) = 0;
    virtual bool ControlWantsDisconnectAll() = 0;
    virtual bool ControlClosesLocalDeviceConnection(const std::string& devid) = 0;
    virtual bool ControlWantsServerLoginStatus() = 0;
    virtual bool ControlWantsServiceStatus(Json::Value& out) = 0;
    virtual bool ControlWantsLocalDevices(std::string& nid, std::string& name,
                                          Json::Value& devices) = 0;
    virtual bool ControlWantsNodeInfo(const std::string& nid, Json::Value& out) = 0;
    virtual bool ControlWantsDeviceConnectionsInfo(Json::Value& out) = 0;
    virtual bool ControlWantsDeviceConnectionStats(const std::string& cid, Json::Value& out) = 0;
    virtual bool ControlWantsBanners(Json::Value& out) = 0;
    virtual bool ControlWantsToChat(const Json::Value& command) = 0;
    virtual bool ControlSendsChatMessage(const Json::Value& command) = 0;
    virtual bool ControlSendsChatAck(const Json::Value& command) = 0;
    virtual bool ControlWantsChatStatusAndHistory(const std::string& nid, std::string& status,
                                                  Json::Value& history) = 0;
    virtual bool ControlWantsMulticonnBwlist(Json::Value& out) = 0;
    virtual bool ControlWantsTeamInfo(Json::Value& out) = 0;
  };

  // The service-wide mark that the server refused this build's protocol.
  using UpgradeFlag = bool (*)();

  Control() = default;
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void Launch(Delegate* delegate, UpgradeFlag upgrade_required);
  // Launches the client's connection, keeps it and sends the initial status.
  // Runs on the session's loop.
  bool Add(JSON::Connection::Ptr connection);
  // Forgets every client and the delegate; the connections are ended.
  void Terminate();
  bool HasClients() const;

  void BroadcastServiceStatus();
  // With a status already built (the session builds it under its flag lock).
  void BroadcastServiceStatus(const Json::Value& status);
  void BroadcastNodeInfo();
  void BroadcastRequiredSoftwareUpgrade();

 private:
  // Each client's notifications are written in order on a loop of its own,
  // so a client that stops reading holds up neither the session nor the
  // other clients.
  struct Client {
    JSON::Connection::Ptr connection;
    Core::WorkLoop::Ptr sender;
  };
  using Outgoing = std::pair<Client, Json::Value>;
  std::vector<Client> Clients() const;
  Delegate* GetDelegate() const;
  Json::Value MakeServiceStatus(Delegate* delegate) const;
  Json::Value MakeNodeInfo(Delegate* delegate) const;
  void Remove(const JSON::Connection::Ptr& connection);
  // Queued with no lock held.
  static void Send(const std::vector<Outgoing>& outgoing);
  static void End(const Client& client);

  mutable std::mutex mutex_;
  Delegate* delegate_ = nullptr;
  UpgradeFlag upgrade_required_ = nullptr;
  std::vector<Client> clients_;
};

}  // namespace corvane
