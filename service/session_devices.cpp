// The local device list the session offers and which session owns a device.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

void SessionImpl::UpdateDevices(const Devices&) {
  // The device list is a later step; a change while offline is re-sent at the
  // next activation.
  auto run = [this] {
    if (!_activated.load())
      _devices_pending.store(true);
    else
      _steps->SendDevicesDiff(*this);
  };
  if (_loop->OnThread())
    run();
  else
    _loop->PerformSync(run);
}

bool SessionImpl::ControlWantsLocalDevices(std::string&, std::string&, Json::Value&) {
  CV_LOGGER(0).Debug("ControlWantsLocalDevices: not handled yet");
  return false;
}

}  // namespace corvane
