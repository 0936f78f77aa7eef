/*
 * Forwards each step of the session's link and login code to the SessionImpl method of the same
 * name. The session is passed in with every call and nothing is stored here, so one object can
 * serve several sessions. A step runs on the caller's thread and ends when the session's method
 * returns; the order is the caller's to keep. Because the methods are virtual, a subclass can
 * replace one step and leave the others as they are.
 */
#include "service/session_steps.h"

#include "service/session_impl.h"

namespace corvane {

Json::Value SessionSteps::MakeNodeInfo(SessionImpl& session) { return session.MakeNodeInfo(); }
void SessionSteps::LaunchDeviceConnections(SessionImpl& session) {
  session.LaunchDeviceConnections();
}
void SessionSteps::ClearDeviceInvites(SessionImpl& session) { session.ClearDeviceInvites(); }
void SessionSteps::LaunchNodesManager(SessionImpl& session) { session.LaunchNodesManager(); }
void SessionSteps::UpdateAccounts(SessionImpl& session, const Json::Value& x_accs) {
  session.UpdateAccounts(x_accs);
}
void SessionSteps::UpdateBanners(SessionImpl& session, const Json::Value& x_banners) {
  session.UpdateBanners(x_banners);
}
void SessionSteps::LaunchChats(SessionImpl& session) { session.LaunchChats(); }
void SessionSteps::ResendInvites(SessionImpl& session) { session.ResendInvites(); }
// This and the next two steps use the overloads without lists, which send the complete current
// list as added.
void SessionSteps::SendDevicesDiff(SessionImpl& session) { session.SendDevicesDiff(); }
void SessionSteps::SendInterfacesDiff(SessionImpl& session) { session.SendInterfacesDiff(); }
void SessionSteps::SendMappingsDiff(SessionImpl& session) { session.SendMappingsDiff(); }
void SessionSteps::OnDeviceConnectionsStatsTimer(SessionImpl& session) {
  session.OnDeviceConnectionsStatsTimer();
}
void SessionSteps::OnKeepdevReconnectAgain(SessionImpl& session) {
  session.OnKeepdevReconnectAgain();
}
void SessionSteps::TerminateAutoReconnect(SessionImpl& session) {
  session.TerminateAutoReconnect();
}
void SessionSteps::CancelIncompleteConnections(SessionImpl& session) {
  session.CancelIncompleteConnections();
}
void SessionSteps::SetOfflineMode(SessionImpl& session) { session.SetOfflineMode(); }
void SessionSteps::ResetBwlist(SessionImpl& session) { session.ResetBwlist(); }
void SessionSteps::TerminateComponents(SessionImpl& session) { session.TerminateComponents(); }
void SessionSteps::UpdateTeamInfo(SessionImpl& session, const Json::Value& team) {
  session.UpdateTeamInfo(team);
}
bool SessionSteps::HasKnownConnections(SessionImpl& session) {
  return session.HasKnownConnections();
}

}  // namespace corvane
