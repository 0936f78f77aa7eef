// Device connections: the registry's reports to the server and the clients.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

void SessionImpl::CancelIncompleteConnections() {
  CV_LOGGER(0).Debug("CancelIncompleteConnections: not handled yet");
}

void SessionImpl::SetOfflineMode() {
  CV_LOGGER(0).Debug("SetOfflineMode: not handled yet");
}

void SessionImpl::OnDeviceConnectionsStatsTimer() {
  CV_LOGGER(0).Debug("OnDeviceConnectionsStatsTimer: not handled yet");
}

void SessionImpl::DeviceConnectorEstablishedConnection(const std::string&, const Json::Value&, IO::Transport::Ptr) {
  CV_LOGGER(0).Debug("DeviceConnectorEstablishedConnection: not handled yet");
}

void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string&, const std::string&, const std::string&, int) {
  CV_LOGGER(0).Debug("DeviceConnectorFailedToEstablishConnection: not handled yet");
}

void SessionImpl::DeviceConnectionParametersUpdated(const std::string&, const std::string&, const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("DeviceConnectionParametersUpdated: not handled yet");
}

void SessionImpl::DeviceConnectionWasLaunched(const std::string&, const Json::Value&, int) {
  CV_LOGGER(0).Debug("DeviceConnectionWasLaunched: not handled yet");
}

void SessionImpl::DeviceConnectionWasTerminated(const std::string&, const std::string&, const std::string&, const std::string&, int, int64_t) {
  CV_LOGGER(0).Debug("DeviceConnectionWasTerminated: not handled yet");
}

void SessionImpl::DeviceConnectionStateChanged(const std::string&) {
  CV_LOGGER(0).Debug("DeviceConnectionStateChanged: not handled yet");
}

void SessionImpl::DeviceConnectionWantsDisconnect(const std::string&) {
  CV_LOGGER(0).Debug("DeviceConnectionWantsDisconnect: not handled yet");
}

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedConnectionStatus: not handled yet");
}

void SessionImpl::NodesManagerUpdatedConnInfo(const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedConnInfo: not handled yet");
}

bool SessionImpl::NodesManagerGetConnectionAliveStatus(const std::string&) {
  CV_LOGGER(0).Debug("NodesManagerGetConnectionAliveStatus: not handled yet");
  return false;
}

void SessionImpl::NodesManagerUpdatedConnectedDevice(const std::string&, const Json::Value&) {
  CV_LOGGER(0).Debug("NodesManagerUpdatedConnectedDevice: not handled yet");
}

bool SessionImpl::ControlWantsDeviceConnectionsInfo(Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsDeviceConnectionsInfo: not handled yet");
  return false;
}

bool SessionImpl::ControlWantsDeviceConnectionStats(const std::string&, Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsDeviceConnectionStats: not handled yet");
  return false;
}

bool SessionImpl::ControlDisconnectsDevice(const std::string&) {
  CV_LOGGER(0).Debug("ControlDisconnectsDevice: not handled yet");
  return false;
}

bool SessionImpl::ControlForcesDisconnectDevice(const std::string&) {
  CV_LOGGER(0).Debug("ControlForcesDisconnectDevice: not handled yet");
  return false;
}

bool SessionImpl::ControlWantsDisconnectAll() {
  CV_LOGGER(0).Debug("ControlWantsDisconnectAll: not handled yet");
  return false;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string&) {
  CV_LOGGER(0).Debug("ControlClosesLocalDeviceConnection: not handled yet");
  return false;
}

}  // namespace corvane
