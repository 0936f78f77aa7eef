// Account data of any shape, fed to the node model as the session feeds it,
// then the model's queries and offline mode: nothing may throw or crash.
// Probes are refused (queue limit 0), so no announced endpoint is contacted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "tests/peers/nodes_feed.h"

using corvane::Session;
using corvane::testing::AccountFeed;
using corvane::testing::NodesRecorder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NodesRecorder* recorder = new NodesRecorder("100");
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value full, diff;
  const auto middle = text.find('\n');
  if (!corvane::Core::ParseJson(text.substr(0, middle), full)) return 0;
  if (middle != std::string::npos) corvane::Core::ParseJson(text.substr(middle + 1), diff);

  Session::NodesManager::ProbeOptions options;
  options.queue_limit = 0;
  options.threads = 1;
  Session::NodesManager model(options);
  model.Launch(recorder);
  AccountFeed feed(model);
  feed.Feed(full);
  if (diff.isObject()) {
    diff["diff"] = true;
    feed.Feed(diff);
  }
  for (const auto& cid : model.GetKnownConnectionIDs()) {
    recorder->Script(cid, {true, true, (cid.size() & 1) != 0});
    model.OnConnectionStateChanged(cid);
    std::string nid, devid;
    model.GetConnectionOwner(cid, nid, devid);
    Json::Value out;
    model.GetConnectionInfo(nid, devid, out);
    model.GetIdleTimeoutForDevice(nid, devid);
    model.GetDeviceInfo(nid, devid, out);
    model.GetInviteInfo(nid, devid, out);
  }
  for (const auto& nid : model.GetAllNodes()) {
    Json::Value out;
    model.GetNodeInfo(nid, out);
    model.GetVisibleEndpoints(nid);
    model.GetNodeStatus(nid);
  }
  Session::NodesManager::NodeIDs changed;
  model.SetOfflineMode(changed);
  model.Terminate();
  recorder->Take();
  return 0;
}
