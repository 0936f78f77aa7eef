#pragma once

// The session's steps that belong to its later parts (node reports, account
// model, banners, invites, device connections, automatic reconnection). The
// link and login code calls them at fixed points; until those parts are
// wired, the default does the least each step must.

#include <memory>
#include <string>

#include <json/value.h>

namespace corvane {

class SessionImpl;

class SessionSteps {
 public:
  using Ptr = std::shared_ptr<SessionSteps>;
  virtual ~SessionSteps() = default;

  // The node report sent with "login".
  virtual Json::Value MakeNodeInfo(SessionImpl& session);
  // Activation, in this order.
  virtual void LaunchDeviceConnections(SessionImpl&) {}
  virtual void ClearDeviceInvites(SessionImpl&) {}
  virtual void LaunchNodesManager(SessionImpl&) {}
  virtual void UpdateAccounts(SessionImpl&, const Json::Value& /*x_accs*/) {}
  virtual void UpdateBanners(SessionImpl&, const Json::Value& /*x_banners*/) {}
  virtual void LaunchChats(SessionImpl&) {}
  // Invites of the record that the account data did not list are sent again.
  virtual void ResendInvites(SessionImpl&) {}
  virtual void SendDevicesDiff(SessionImpl&) {}
  virtual void SendInterfacesDiff(SessionImpl&) {}
  virtual void SendMappingsDiff(SessionImpl&) {}
  virtual void OnDeviceConnectionsStatsTimer(SessionImpl&) {}
  virtual void OnKeepdevReconnectAgain(SessionImpl&) {}
  // Deactivation, in this order.
  virtual void TerminateAutoReconnect(SessionImpl&) {}
  virtual void CancelIncompleteConnections(SessionImpl&) {}
  virtual void SetOfflineMode(SessionImpl&) {}
  virtual void ResetBwlist(SessionImpl&) {}
  // Termination, between the connector and the interface registrations.
  virtual void TerminateComponents(SessionImpl&) {}
  // Server commands of the later parts.
  virtual void UpdateTeamInfo(SessionImpl&, const Json::Value& /*team*/) {}
  // The registry's connection ids (renewal counts them as activity).
  virtual bool HasKnownConnections(SessionImpl&) { return false; }
};

}  // namespace corvane
