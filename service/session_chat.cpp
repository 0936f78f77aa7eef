// Node channels and chat.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

void SessionImpl::ChatInformsControlAboutStatus(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ChatInformsControlAboutStatus: not handled yet");
}

void SessionImpl::ChatInformsControlAboutMessage(const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("ChatInformsControlAboutMessage: not handled yet");
}

void SessionImpl::ChatInformsControlAboutHistory(const std::string&, const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("ChatInformsControlAboutHistory: not handled yet");
}

bool SessionImpl::ChatRequestsMaster(const Json::Value&, Session::ChatManager::OnAcknowledged, Session::ChatManager::OnResponse, Session::ChatManager::OnError) {
  CV_LOGGER(0).Debug("ChatRequestsMaster: not handled yet");
  return false;
}

std::string SessionImpl::ChatWantsNodeStatus(const std::string&) {
  CV_LOGGER(0).Debug("ChatWantsNodeStatus: not handled yet");
  return std::string();
}

bool SessionImpl::ControlWantsToChat(const Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsToChat: not handled yet");
  return false;
}

bool SessionImpl::ControlSendsChatMessage(const Json::Value&) {
  CV_LOGGER(0).Debug("ControlSendsChatMessage: not handled yet");
  return false;
}

bool SessionImpl::ControlSendsChatAck(const Json::Value&) {
  CV_LOGGER(0).Debug("ControlSendsChatAck: not handled yet");
  return false;
}

bool SessionImpl::ControlWantsChatStatusAndHistory(const std::string&, std::string&, Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsChatStatusAndHistory: not handled yet");
  return false;
}

void SessionImpl::DeviceConnectorEstablishedChannel(const std::string&, const Json::Value&, IO::Transport::Ptr) {
  CV_LOGGER(0).Debug("DeviceConnectorEstablishedChannel: not handled yet");
}

void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string&, const std::string&, int) {
  CV_LOGGER(0).Debug("DeviceConnectorFailedToEstablishChannel: not handled yet");
}

void SessionImpl::DeviceConnectorUseChannelAsChat(const std::string&, IO::Transport::Ptr) {
  CV_LOGGER(0).Debug("DeviceConnectorUseChannelAsChat: not handled yet");
}

}  // namespace corvane
