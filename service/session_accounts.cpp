// The account data from the server: accounts and nodes, banners, team,
// invites, and the node records the control clients see.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

void SessionImpl::UpdateAccounts(const Json::Value&) {
  CV_LOGGER(0).Debug("UpdateAccounts: not handled yet");
}

void SessionImpl::UpdateBanners(const Json::Value&) {
  CV_LOGGER(0).Debug("UpdateBanners: not handled yet");
}

void SessionImpl::UpdateTeamInfo(const Json::Value&) {
  CV_LOGGER(0).Debug("UpdateTeamInfo: not handled yet");
}

void SessionImpl::ClearDeviceInvites() {
  CV_LOGGER(0).Debug("ClearDeviceInvites: not handled yet");
}

void SessionImpl::ResendInvites() {
  CV_LOGGER(0).Debug("ResendInvites: not handled yet");
}

bool SessionImpl::ControlWantsBanners(Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsBanners: not handled yet");
  return false;
}

bool SessionImpl::ControlWantsTeamInfo(Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsTeamInfo: not handled yet");
  return false;
}

bool SessionImpl::ControlWantsNodeInfo(const std::string&, Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsNodeInfo: not handled yet");
  return false;
}

void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedNodeStatus: not handled yet");
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedDeviceVisibility: not handled yet");
}

void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string&, bool, bool) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedNodeVisibility: not handled yet");
}

}  // namespace corvane
