// Kept devices and automatic reconnection to remote devices.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

void SessionImpl::OnKeepdevReconnectAgain() {
  CV_LOGGER(0).Debug("OnKeepdevReconnectAgain: not handled yet");
}

void SessionImpl::TerminateAutoReconnect() {
  CV_LOGGER(0).Debug("TerminateAutoReconnect: not handled yet");
}

bool SessionImpl::DeviceConnectionWantsReconnect(const std::string&) {
  CV_LOGGER(0).Debug("DeviceConnectionWantsReconnect: not handled yet");
  return false;
}

void SessionImpl::DeviceConnectorReconnectingOK(const std::string&, IO::Transport::Ptr, const std::string&) {
  CV_LOGGER(0).Debug("DeviceConnectorReconnectingOK: not handled yet");
}

bool SessionImpl::ControlEnablesDeviceReconnect(const std::string&, const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ControlEnablesDeviceReconnect: not handled yet");
  return false;
}

bool SessionImpl::ControlDisablesDeviceReconnect(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ControlDisablesDeviceReconnect: not handled yet");
  return false;
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("NodesManagerDisablesDeviceReconnect: not handled yet");
}

bool SessionImpl::NodesManagerGetConnectionReconnectFlag(const std::string&) {
  CV_LOGGER(0).Debug("NodesManagerGetConnectionReconnectFlag: not handled yet");
  return false;
}

bool SessionImpl::NodesManagerGetConnectionEnabledKeepdev(const std::string&) {
  CV_LOGGER(0).Debug("NodesManagerGetConnectionEnabledKeepdev: not handled yet");
  return false;
}

}  // namespace corvane
