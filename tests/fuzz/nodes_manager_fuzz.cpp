// Account data of any shape, fed to the node model as the session feeds it,
// then the model's queries and offline mode: nothing may throw or crash. The
// model holds no node the data did not name (in an account's "nodes", as a
// connection's sharing node or an invite's node), a node's record is its
// own, each connection belongs to a node the data named, and offline only
// the devices of kept connections (alive, keep-device) stay.
// Probes are refused (queue limit 0), so no announced endpoint is contacted.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/json_text.h"
#include "tests/peers/nodes_feed.h"

using corvane::Session;
using corvane::testing::AccountFeed;
using corvane::testing::NodesRecorder;

namespace {

// Every node id the data names under an account's "nodes", as the sharing
// node of a connection or as the node of an invite.
void NamedNodes(const Json::Value& data, std::set<std::string>& named) {
  if (!data.isObject()) return;
  const Json::Value& accs = data["accs"];
  if (accs.isObject())
    for (const auto& account : accs)
      if (account.isObject() && account["nodes"].isObject())
        for (const auto& nid : account["nodes"].getMemberNames()) named.insert(nid);
  const Json::Value& conns = data["conns"];
  if (conns.isObject())
    for (const auto& connection : conns)
      if (connection.isObject()) named.insert(corvane::Core::JsonText(connection["nid_server"]));
  const Json::Value& invites = data["invites"];
  if (invites.isObject())
    for (const auto& invite : invites)
      if (invite.isObject() && invite["nid"].isString()) named.insert(invite["nid"].asString());
}

}  // namespace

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
  std::set<std::string> named;
  NamedNodes(full, named);
  NamedNodes(diff, named);
  const auto nodes = model.GetAllNodes();
  for (const auto& nid : nodes) {
    Json::Value out;
    if (!named.count(nid)) __builtin_trap();
    if (model.GetNodeInfo(nid, out) && out["nid"] != nid) __builtin_trap();
  }
  for (const auto& cid : model.GetKnownConnectionIDs()) {
    std::string nid, devid;
    if (!model.GetConnectionOwner(cid, nid, devid) || !named.count(nid)) __builtin_trap();
    // Alive, and kept when its id has an odd length.
    recorder->Script(cid, {true, true, (cid.size() & 1) != 0});
    model.OnConnectionStateChanged(cid);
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
  for (const auto& cid : model.GetKnownConnectionIDs()) {
    std::string nid, devid;
    Json::Value out;
    if ((cid.size() & 1) == 0 && model.GetConnectionOwner(cid, nid, devid) &&
        model.GetDeviceInfo(nid, devid, out))
      __builtin_trap();
  }
  model.Terminate();
  recorder->Take();
  return 0;
}
