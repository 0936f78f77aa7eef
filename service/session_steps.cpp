#include "service/session_steps.h"

#include "service/session_impl.h"

namespace corvane {

Json::Value SessionSteps::MakeNodeInfo(SessionImpl& session) {
  // A full report with no devices and no addresses yet.
  Json::Value report(Json::objectValue);
  report["diff"] = false;
  report["node"]["name"] = session.GetInfo().name;
  report["node"]["devices"] = Json::Value(Json::objectValue);
  report["node"]["net_addr"] = Json::Value(Json::objectValue);
  return report;
}

}  // namespace corvane
