// The account data from the server: accounts and nodes, banners, team,
// invites, and the node records the control clients see.
#include <climits>
#include <set>
#include <vector>

#include "core/base_device.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "net/json_request.h"
#include "service/server_list_limits.h"
#include "service/session_impl.h"

namespace corvane {

namespace {

// Reads a member without changing the object or failing on a wrong type. A missing key or a
// non-object gives a shared null, so calls can be nested, as in Member(Member(device, "info"),
// "kind"). The result refers into `object` and must not outlive it.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value null;
  if (!object.isObject()) return null;
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : null;
}

// The type test comes first because jsoncpp's isMember fails on values such as strings and
// numbers.
bool Has(const Json::Value& object, const char* key) {
  return object.isObject() && object.isMember(key);
}

// "diff" as the server means it: missing or not true is a complete list.
bool IsDiff(const Json::Value& message) {
  const Json::Value& diff = Member(message, "diff");
  // asBool throws on a string, an array or an object, so these are sorted out first and count as a
  // complete list. A number 1 counts as true, null as false.
  return diff.isConvertibleTo(Json::booleanValue) && diff.asBool();
}

std::string Text(const Json::Value& value) { return Core::JsonString(value); }

// Clients never see a connection's cipher key.
void DropKey(Json::Value& device) {
  if (!device.isObject()) return;
  if (device.isMember("conn") && device["conn"].isObject())
    device["conn"].removeMember("symmetric_key");
}

}  // namespace

// Takes in one account message in a fixed order: the user's id, all e-mails, the own account's
// record, then nodes, invites and connections account by account. A complete list resets the node
// model first, a diff is applied on top of it.
void SessionImpl::UpdateAccounts(const Json::Value& received) {
  auto log = CV_LOGGER(0);
  const bool diff = IsDiff(received);
  if (diff && !_activated.load()) {
    log.Warning("diff before login");
    return;
  }
  Json::Value trimmed;
  const Json::Value& x_accs = ServerListLimits::BoundAccountData(received, trimmed);
  // BoundAccountData returns its argument itself when nothing was over, so a different address
  // means that a trimmed copy is in use.
  if (&x_accs != &received)
    log.Warning("Account data longer than its lists' ceilings: the excess is ignored");
  const Json::Value& accs = Member(x_accs, "accs");

  if (!diff) _nodes.ResetAllInfo();

  std::string uid;
  if (Has(x_accs, "uid")) {
    uid = Core::JsonText(x_accs["uid"]);
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    _user->id_user = uid;
  } else {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    // A message without "uid" is read with the id kept from an earlier one.
    uid = _user->id_user;
  }
  if (!accs.isObject()) {
    // The reset above has already run, so live connections must be entered again even when the
    // message brings no accounts.
    if (!diff) ReenterLiveConnections();
    return;
  }

  // A separate pass, since the loop below looks up e-mails by account id, and an invite may name
  // an account that comes later in the list.
  for (auto account = accs.begin(); account != accs.end(); ++account)
    if (Has(*account, "email")) _nodes.SetAccountEmail(account.name(), Text((*account)["email"]));

  const Json::Value& own = Member(accs, uid.c_str());
  if (own.isObject()) {
    // The record is found by its e-mail: a missing or empty one is not taken.
    const std::string email = Text(Member(own, "email"));
    if (!email.empty()) {
      std::lock_guard<std::mutex> lock(_user->fields_mutex);
      _user->email = email;
    }
    if (own.isMember("lvl")) {
      const int level = static_cast<int>(Core::JsonInt(own["lvl"], 0, INT_MIN, INT_MAX));
      std::lock_guard<std::mutex> lock(_info_guard);
      _level = level;
    }
    LaunchAutoReconnect();
    if (own.isMember("team")) SetTeamInfo(own["team"]);
  }

  for (auto account = accs.begin(); account != accs.end(); ++account) {
    const std::string id = account.name();
    const std::string email = _nodes.GetAccountEmail(id);
    // Nodes of the user's own account are passed on with an empty owner; only those of other
    // accounts carry an e-mail.
    const std::string owner = id == uid ? std::string() : email;
    const Json::Value& nodes = Member(*account, "nodes");
    if (nodes.isObject()) {
      for (auto node = nodes.begin(); node != nodes.end(); ++node) {
        UpdateNode(node.name(), owner, *node);
        _control.BroadcastNotifyListDevs(node.name());
      }
    }
    const Json::Value& invites = Member(*account, "invites");
    if (invites.isObject()) {
      // A set, so a node with several invites in this account's list gets one broadcast for them,
      // sent after both steps below have taken them in.
      std::set<std::string> nids;
      ApplyInvites(invites, nids);
      _nodes.ProcessInvites(*account);
      for (const auto& nid : nids) _control.BroadcastNotifyListDevs(nid);
    }
    if (Has(*account, "conns")) _nodes.ProcessConnections(*account);
  }
  // A server that lost its table names no connection this node still carries.
  if (!diff) ReenterLiveConnections();

  // Unsaved names stay marked and are saved with the next update.
  if (_user->node_names_changed.load()) _user->SaveChange("the cached node names");
}

// Collects in `nids` the nodes whose invites are named, and records invites of this node's own
// devices in two places: _dev_invites holds what the server has confirmed, _user->invites the
// e-mails remembered per device. ResendInvites later compares the two.
void SessionImpl::ApplyInvites(const Json::Value& invites, std::set<std::string>& nids) {
  const std::string own = GetNodeID();
  bool over = false;
  for (auto it = invites.begin(); it != invites.end(); ++it) {
    if (!it->isObject()) continue;
    const std::string invid = it.name();
    const std::string nid = Text(_nodes.GetInviteValueByKey(invid, *it, "nid"));
    if (nid.empty()) continue;
    // Noted before the test for the own node, so that clients are told about other nodes' invites
    // as well.
    nids.insert(nid);
    // Invites of other nodes' devices are the node model's alone.
    if (nid != own) continue;
    const std::string devid = Text(_nodes.GetInviteValueByKey(invid, *it, "devid"));
    const std::string touid = Text(_nodes.GetInviteValueByKey(invid, *it, "touid"));
    const std::string status = Text(_nodes.GetInviteValueByKey(invid, *it, "st"));
    const std::string email = _nodes.GetAccountEmail(touid);
    if (status != "deleted") {
      // An invite refused here is not remembered either, and the flag makes one warning do for the
      // whole message.
      if (!_dev_invites.Set(devid, email, invid, status)) {
        over = true;
        continue;
      }
      std::lock_guard<std::mutex> lock(_user->invites_mutex);
      _user->invites[devid].insert(email);
    } else {
      _dev_invites.Remove(devid, email);
      // The device's set stays, possibly empty.
      std::lock_guard<std::mutex> lock(_user->invites_mutex);
      // Uses find, since indexing would create an empty set for a device that was never
      // remembered.
      auto device = _user->invites.find(devid);
      if (device != _user->invites.end()) device->second.erase(email);
    }
  }
  if (over)
    CV_LOGGER(0).Warning("More than %zu invites of own devices: the excess is ignored",
                         ServerListLimits::kInvites);
}

// Passes one node record to the node model, which fills `changed` with device information. That
// goes on to the remembered connections and the live ones. For this node itself, a new name from
// the server is then taken over.
void SessionImpl::UpdateNode(const std::string& nid, const std::string& owner_email,
                             const Json::Value& node) {
  const bool own = nid == GetNodeID();
  std::map<std::string, Json::Value> changed;
  _nodes.ProcessListDevs(nid, owner_email, node, changed);
  _nodes.ProcessNetworkInterfaces(nid, node);
  if (!changed.empty()) {
    // `|=` does not short-circuit, so every changed device is updated, and the file is saved once
    // at most.
    bool save = false;
    for (const auto& [devid, info] : changed)
      save |= _user->UpdatePendingConnectionDevInfo(devid, nid, info);
    if (save) _user->SaveChange("the device information of remembered connections");
    _connections.UpdateDevicesInfoByNode(nid, changed);
  }
  if (!own) return;
  const std::string name = Text(Member(node, "name"));
  if (name.empty()) return;
  std::string current;
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    current = _user->nodename;
  }
  // With no name stored, the host name stands in for it. On a host called "pc1", a server name
  // "pc1" then changes nothing, while "lab" is stored, saved and broadcast.
  if (current.empty()) current = Platform::GetHostname();
  if (current == name) return;
  {
    // fields_mutex covers just the assignment; saving and broadcasting run after it is released.
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    _user->nodename = name;
  }
  _user->SaveChange("the node name");
  _control.BroadcastNodeInfo();
}

void SessionImpl::UpdateBanners(const Json::Value& x_banners) {
  auto log = CV_LOGGER(0);
  if (!x_banners.isObject()) return;
  if (IsDiff(x_banners) && !_activated.load()) {
    log.Warning("diff before login");
    return;
  }
  if (!_banners.Update(x_banners))
    log.Warning("More than %zu banners: the excess is ignored", BannerCache::kMaxBanners);
  Json::Value message(Json::objectValue);
  // Clients get the cache's content after the update, the same value ControlWantsBanners answers
  // with, and not the message as received.
  message["banners"] = _banners.Get();
  _control.BroadcastBanners(message);
}

bool SessionImpl::ControlWantsBanners(Json::Value& out) {
  CV_LOGGER(0).Debug("Control wants banners");
  out = _banners.Get();
  return true;
}

// Entry for a team message that comes by itself. Team data inside account data goes straight to
// SetTeamInfo, as UpdateAccounts has already checked the enclosing message.
void SessionImpl::UpdateTeamInfo(const Json::Value& team) {
  if (!team.isObject()) return;
  if (IsDiff(team) && !_activated.load()) {
    CV_LOGGER(0).Warning("diff before login");
    return;
  }
  SetTeamInfo(team);
}

void SessionImpl::SetTeamInfo(const Json::Value& received) {
  auto log = CV_LOGGER(0);
  Json::Value trimmed;
  const Json::Value& team = ServerListLimits::BoundTeam(received, trimmed);
  if (&team != &received)
    log.Warning("More than %zu team members: the excess is ignored",
                ServerListLimits::kTeamMembers);
  // When the team model returns false, the nick stays as it was and clients are told nothing.
  if (!_team.SetTeamInfo(team)) return;
  if (IsDiff(team)) {
    // Changes add up: the ceiling holds for the merged list too.
    Json::Value merged;
    _team.AsJson(merged);
    // A diff within the ceiling can still push the total over it: 4000 kept members and 200 new
    // ones make 4200, so 104 are dropped.
    if (merged["m"].size() > ServerListLimits::kTeamMembers) {
      log.Warning("More than %zu team members: the excess is ignored",
                  ServerListLimits::kTeamMembers);
      // `team` may refer to `trimmed`, which this call overwrites, so `team` must not be read from
      // here on.
      _team.SetTeamInfo(ServerListLimits::BoundTeam(merged, trimmed));
    }
  }
  std::string email;
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    email = _user->email;
  }
  // If no member has the user's e-mail, the old nick stays, but clients still get the new team
  // data.
  if (auto member = _team.FindMemberByEmail(email)) {
    {
      std::lock_guard<std::mutex> lock(_user->fields_mutex);
      _user->team_nick = member->nick;
    }
    _user->SaveChange("the team nick");
  }
  _control.BroadcastTeamInfo();
}

bool SessionImpl::ControlWantsTeamInfo(Json::Value& out) { return _team.AsJson(out); }

// The remembered _user->invites are left alone, so a following ResendInvites asks for them again.
void SessionImpl::ClearDeviceInvites() { _dev_invites.Clear(); }

Json::Value SessionImpl::GetDeviceInvites(const std::string& devid) const {
  return _dev_invites.List(devid);
}

// Asks the server again for remembered invites that it has not confirmed. With a and b remembered
// for a device and only a in _dev_invites, one request goes out, for b.
void SessionImpl::ResendInvites() {
  std::map<std::string, std::set<std::string>> remembered;
  {
    std::lock_guard<std::mutex> lock(_user->invites_mutex);
    // Copied so that invites_mutex is not held while requests are sent.
    remembered = _user->invites;
  }
  for (const auto& [devid, emails] : remembered)
    for (const auto& email : emails)
      if (!_dev_invites.Has(devid, email)) SendInvite(devid, email);
}

// Records nothing locally: the invite enters _dev_invites when ApplyInvites finds it in account
// data. Until then another ResendInvites would send it again.
void SessionImpl::SendInvite(const std::string& devid, const std::string& email) {
  JSON::Parameters request("cmd", "invite_add");
  request["invite3"]["nid"] = GetNodeID();
  request["invite3"]["devid"] = devid;
  request["invite3"]["to"] = email;
  JSON::SendRequest("master", GetMaster(), request, {}, {});
}

void SessionImpl::SendDelComp() {
  JSON::Parameters request("cmd", "node_logout");
  request["nid"] = GetNodeID();
  JSON::SendRequest("master", GetMaster(), request, {}, {});
}

// Builds a client's view of a node in layers: the node model's record, then remembered and kept
// connections whose devices are absent, then local port names, invites and connection state for
// each device. Returns false when the node model has no information on the node.
bool SessionImpl::ControlWantsNodeInfo(const std::string& nid, Json::Value& out) {
  CV_LOGGER(0).Debug("Control wants info about node #%s", nid.c_str());
  if (!_nodes.GetNodeInfo(nid, out)) return false;
  const std::string email = Text(Member(out, "email"));
  // The code below indexes `devs` by name, which jsoncpp allows only on an object or null.
  if (!out["devs"].isObject()) out["devs"] = Json::Value(Json::objectValue);
  Json::Value& devs = out["devs"];

  const std::set<Json::Value> pending = _user->GetPendingConnections(nid);
  // Until the session is activated, only the devices from the node model are shown.
  if (_activated.load()) {
    if (!pending.empty()) {
      // A remembered connection whose device is online under another serial
      // is the same device.
      std::set<std::string> online;
      for (auto it = devs.begin(); it != devs.end(); ++it)
        if (Text(Member(*it, "st")) == "onl")
          online.insert(BaseDevice::GetDeviceIdNoSerial(it.name()));
      for (const auto& connection : pending) {
        const std::string devid = Text(Member(connection, "devid"));
        if (devid.empty() || online.count(BaseDevice::GetDeviceIdNoSerial(devid))) continue;
        Json::Value device(Json::objectValue);
        device["st"] = "off";
        device["info"] = Member(connection, "info");
        device["conn"]["st"] = "shared";
        // This also replaces an entry that is listed but not online, so the client sees the
        // remembered information with the state "off".
        devs[devid] = device;
      }
    }
    for (const auto& [devid, device] : _connections.GetKeepdevConnectionsByNode(nid))
      if (!devs.isMember(devid)) devs[devid] = device;
  }

  // Works on a copy of the names, so the loop holds no iterators into `devs` while it changes the
  // entries.
  for (const auto& devid : devs.getMemberNames()) {
    Json::Value& device = devs[devid];
    if (!device.isObject()) continue;
    if (Text(Member(Member(device, "info"), "kind")) == "ser") {
      const std::string local = _user->GetComportVirtualName(devid, nid);
      if (!local.empty()) {
        Json::Value& info = device["info"];
        // The reported name is saved before the next line overwrites it with the user's local one.
        info["com"]["original_name"] = Member(info, "name");
        info["name"] = local;
      }
    }
    Json::Value invites;
    if (_nodes.GetInviteInfo(nid, devid, invites)) {
      for (auto it = invites.begin(); it != invites.end(); ++it) {
        Json::Value invite(Json::objectValue);
        invite["invid"] = it.name();
        invite["to"] = _nodes.GetAccountEmail(Text(Member(*it, "touid")));
        invite["st"] = Member(*it, "st");
        device["invites"].append(invite);
      }
    }
    Json::Value conn;
    // Replaces the "shared" placeholder set above whenever the node model knows the connection.
    if (_nodes.GetConnectionInfo(nid, devid, conn)) device["conn"] = conn;
    // Must stay after the last write to "conn", or a key that came with it would reach the client.
    DropKey(device);
  }
  // Judged only now, when remembered and kept devices have been added: one of them is enough to
  // keep the node from showing as deleted. A node without an e-mail keeps its status even with no
  // devices.
  if (!email.empty() && devs.empty()) out["st"] = "del";
  return true;
}

// The chats hear of each status, but only "onl" schedules a reconnect, after the keepdev_node_ms
// delay. The task runs later, so it holds its own copy of `nid`.
void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) {
  _chats->Session_NodeChangedStatus(nid, status);
  if (status != "onl") return;
  Post([nid](SessionImpl& session) { session._connections.OnKeepdevReconnectToNode(nid); },
       _timings.keepdev_node_ms);
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string& nid,
                                                      const std::string& devid, bool visible) {
  CV_LOGGER(0).Debug("%s device %s: '%s' at Node#%s", nid == GetNodeID() ? "Local" : "Remote",
                     visible ? "Appeared" : "Disappeared", devid.c_str(), nid.c_str());
  // A disappearance is only logged here; an appearance may bring back a connection.
  if (visible) AutoReconnectAppearedDevice(nid, devid);
}

// With `report` set, the change is sent to the server along with those already gathered in
// _visibility_reports. If that map holds A as visible and B turns invisible, both are sent, and
// only A has its deferred reconnects released.
void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible,
                                                    bool report) {
  CV_LOGGER(0).Debug("Node#%s is %s", nid.c_str(), visible ? "visible" : "unvisible");
  if (report) {
    std::map<std::string, bool> reports;
    {
      std::lock_guard<std::mutex> lock(_visibility_guard);
      _visibility_reports[nid] = visible;
      // The swap empties the shared map under the lock, so an entry is sent once, and the sending
      // itself happens with the lock released.
      reports.swap(_visibility_reports);
    }
    SendInfoNodeVisible(reports);
    for (const auto& [id, seen] : reports)
      if (seen) PostUnDeferAutoReconnect(id);
  } else if (visible) {
    PostUnDeferAutoReconnect(nid);
  }
  _control.BroadcastNotifyListDevs(nid);
}

}  // namespace corvane
