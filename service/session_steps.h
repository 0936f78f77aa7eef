#pragma once

// The session's steps at the fixed points of its link and login code
// (activation, deactivation, termination, server commands). Each default
// runs the session's own operation; tests swap in recording doubles to watch
// the order or to keep a step out of the way.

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
  virtual void LaunchDeviceConnections(SessionImpl& session);
  virtual void ClearDeviceInvites(SessionImpl& session);
  virtual void LaunchNodesManager(SessionImpl& session);
  virtual void UpdateAccounts(SessionImpl& session, const Json::Value& x_accs);
  virtual void UpdateBanners(SessionImpl& session, const Json::Value& x_banners);
  virtual void LaunchChats(SessionImpl& session);
  // Invites of the record that the account data did not list are sent again.
  virtual void ResendInvites(SessionImpl& session);
  virtual void SendDevicesDiff(SessionImpl& session);
  virtual void SendInterfacesDiff(SessionImpl& session);
  virtual void SendMappingsDiff(SessionImpl& session);
  virtual void OnDeviceConnectionsStatsTimer(SessionImpl& session);
  virtual void OnKeepdevReconnectAgain(SessionImpl& session);
  // Deactivation, in this order.
  virtual void TerminateAutoReconnect(SessionImpl& session);
  virtual void CancelIncompleteConnections(SessionImpl& session);
  virtual void SetOfflineMode(SessionImpl& session);
  virtual void ResetBwlist(SessionImpl& session);
  // Termination, between the connector and the interface registrations.
  virtual void TerminateComponents(SessionImpl& session);
  // Server commands.
  virtual void UpdateTeamInfo(SessionImpl& session, const Json::Value& team);
  // The registry's connection ids (renewal counts them as activity).
  virtual bool HasKnownConnections(SessionImpl& session);
};

}  // namespace corvane
