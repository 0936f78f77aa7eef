// The multi-connection black and white lists.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

bool SessionImpl::ControlWantsMulticonnBwlist(Json::Value& out) {
  out = Json::Value(Json::objectValue);
  out["allow"] = Json::Value(Json::arrayValue);
  out["deny"] = Json::Value(Json::arrayValue);
  return true;
}

void SessionImpl::ResetBwlist() {
  CV_LOGGER(0).Debug("ResetBwlist: not handled yet");
}

}  // namespace corvane
