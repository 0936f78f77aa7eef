// The multi-connection allow and deny lists.
#include "service/session_impl.h"

#include "core/logging.h"

namespace corvane {

bool SessionImpl::ControlWantsMulticonnBwlist(Json::Value& out) {
  _bwlist.AsJson(out);
  return true;
}

void SessionImpl::ResetBwlist() { _bwlist.Reset(); }

// When SetNewBwlist returns false, clients hear nothing. Otherwise they get the lists first, then
// the device-list notice for this node.
void SessionImpl::SetMulticonnBwlist(const Json::Value& lists) {
  if (!_bwlist.SetNewBwlist(lists)) return;
  _control.BroadcastMulticonnBwlist();
  _control.BroadcastNotifyListDevs(GetNodeID());
}

}  // namespace corvane
