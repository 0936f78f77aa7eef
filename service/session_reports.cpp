// Node information reports to the central server: the login's node record
// and the "inf_nod" changes after it.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

Json::Value SessionImpl::MakeNodeInfo() {
  // A full report with no devices and no addresses yet.
  Json::Value report(Json::objectValue);
  report["diff"] = false;
  report["node"]["name"] = GetInfo().name;
  report["node"]["devices"] = Json::Value(Json::objectValue);
  report["node"]["net_addr"] = Json::Value(Json::objectValue);
  return report;
}

void SessionImpl::SendDevicesDiff() {
  CV_LOGGER(0).Debug("SendDevicesDiff: not handled yet");
}

void SessionImpl::SendInterfacesDiff() {
  CV_LOGGER(0).Debug("SendInterfacesDiff: not handled yet");
}

void SessionImpl::SendMappingsDiff() {
  CV_LOGGER(0).Debug("SendMappingsDiff: not handled yet");
}

void SessionImpl::SendUDPAddr2(const std::string&, IPv4, unsigned short, bool) {
  CV_LOGGER(0).Debug("SendUDPAddr2: not handled yet");
}

void SessionImpl::OnNetInfoUpdated(const Net::Info::Interfaces&) {
  // Reported again at the next activation.
  SetPending(false, !_activated.load(), false);
}

void SessionImpl::OnMappingsUpdated(const std::set<Net::NATT::MappedEndpoint>&,
                                    const std::string&) {
  // Reported again at the next activation.
  SetPending(false, false, !_activated.load());
}

void SessionImpl::UpdateLocalUDPAddress() {
  CV_LOGGER(0).Debug("UpdateLocalUDPAddress: not handled yet");
}

void SessionImpl::DeviceConnectorBoundUDPEndpoint2(const std::string&, IPv4, unsigned short, bool) {
  CV_LOGGER(0).Debug("DeviceConnectorBoundUDPEndpoint2: not handled yet");
}

}  // namespace corvane
