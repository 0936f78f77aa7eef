// Device settings changed by the account's control clients.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

bool SessionImpl::ControlUpdatesDeviceDescription(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ControlUpdatesDeviceDescription: not handled yet");
  return false;
}

bool SessionImpl::ControlUpdatesDeviceStatus(const std::string&, bool) {
  CV_LOGGER(0).Debug("ControlUpdatesDeviceStatus: not handled yet");
  return false;
}

bool SessionImpl::ControlUpdatesDisconnectTimeout(const std::string&, int) {
  CV_LOGGER(0).Debug("ControlUpdatesDisconnectTimeout: not handled yet");
  return false;
}

int SessionImpl::ControlUpdatesComportVirtualName(const std::string&, const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ControlUpdatesComportVirtualName: not handled yet");
  return 22;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string&, const std::string&) {
  CV_LOGGER(0).Debug("ControlUpdatesConnectionParameters: not handled yet");
  return false;
}

bool SessionImpl::DeviceConnectionWantsComportVirtualName(const std::string&, const std::string&, std::string&) {
  CV_LOGGER(0).Debug("DeviceConnectionWantsComportVirtualName: not handled yet");
  return false;
}

}  // namespace corvane
