/*
 * Merges the server's JSON into tables of nodes, devices, connections and invites, and tells the
 * delegate what changed. An update fetches the delegate, which is null unless launched, edits the
 * tables under mutex_ while collecting what to report, and sends the bulk of its reports after
 * unlocking. The map owners_ leads from a connection id to the node and device holding its record,
 * so it has to change together with Node::connections. Queries lock the same mutex and hand back
 * copies, while the prober's own state sits behind probe_mutex_.
 */
#include "peers/nodes_manager.h"

#include <algorithm>
#include <vector>

#include "core/logging.h"
#include "net/json_text.h"

namespace corvane {

namespace {

// A member of an object, or null when absent or `object` is no object.
const Json::Value* Member(const Json::Value& object, const char* key) {
  // jsoncpp's find accepts only an object or null, so other types are turned away first. The
  // pointer returned leads into `object` and is good only while that value stays unchanged.
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

std::string Text(const Json::Value& object, const char* key) {
  return JSON::MaybeGetStrFromJson(object, key, "");
}

bool Flag(const Json::Value& object, const char* key) {
  return JSON::MaybeGetBoolFromJson(object, key, false);
}

// Empties `out` for an answer; false (logged) when the caller passed neither
// an object nor null.
bool ResetAnswer(Json::Value& out) {
  if (!out.isObject() && !out.isNull()) {
    CV_LOGGER(0).Error("Bad argument");
    return false;
  }
  // A null becomes an empty object and old members are dropped, so an answer never mixes with an
  // earlier one. The getters do this before their lookups, so a failed lookup leaves the caller
  // with an empty object.
  out = Json::Value(Json::objectValue);
  return true;
}

// The fields of a connection that its "deleted" report needs, copied out because the record is
// gone by the time the mutex is released and the report is sent.
struct EndedConnection {
  std::string cid;
  std::string nid_server;
  std::string devid;
  bool restore = false;
};

}  // namespace

Session::NodesManager::NodesManager() : NodesManager(ProbeOptions{}) {}

Session::NodesManager::NodesManager(ProbeOptions options) : options_(options) {}

Session::NodesManager::~NodesManager() { Terminate(); }

bool Session::NodesManager::Launch(Delegate* delegate) {
  // A second launch is refused rather than replacing the running prober and its reporter;
  // Terminate has to come first.
  if (Launched()) {
    CV_LOGGER(0).Error("Already launched");
    return false;
  }
  if (!delegate) {
    CV_LOGGER(0).Error("Bad arguments");
    return false;
  }
  delegate_ = delegate;
  // Each launch gets a Reporter of its own, so a report left over from an earlier launch finds
  // that launch's cleared delegate and not the new one.
  reporter_ = std::make_shared<Reporter>();
  reporter_->delegate = delegate;
  const std::string name = "nodes:prober:" + delegate->GetUserTitle();
  prober_ = Core::WorkLoop::Create(name.c_str());
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    // Set before the prober's threads start, so that none of them can find probing switched off at
    // the beginning of a launch.
    probing_ = true;
  }
  launched_ = true;
  // A thread count of zero or less in the options still gives one thread.
  prober_->Launch(std::max(1, options_.threads));
  CV_LOGGER(0).Debug("Launched.");
  return true;
}

void Session::NodesManager::Terminate() {
  // The exchange lets one caller through: a second call, or the destructor after an explicit
  // Terminate, returns here. From this point GetDelegate gives null, so new updates stop at their
  // first check.
  if (!launched_.exchange(false)) return;
  CV_LOGGER(0).Debug("Terminating...");
  {
    // Wakes probes in their pause and cuts those in a connect or handshake:
    // shutdown (not close) makes blocked calls return while the probe still
    // owns the descriptor.
    std::lock_guard<std::mutex> lock(probe_mutex_);
    probing_ = false;
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  probe_wake_.notify_all();
  prober_->CancelAll();
  // The loop is ended before pending_, the reporter and the tables are cleared below. probe_mutex_
  // is not held here, because a probe that is finishing may need it.
  prober_->Terminate(true);
  prober_.reset();
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    pending_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(reporter_->mutex);
    // Cleared under the reporter's own mutex, so a report that checks the delegate under that
    // mutex sees either a live delegate or null, never one being changed.
    reporter_->delegate = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
    accounts_.clear();
  }
  delegate_ = nullptr;
  CV_LOGGER(0).Debug("Terminated.");
}

void Session::NodesManager::ResetAllInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nodes and the connection index go together, since each index entry names a node and a device
  // in it. Accounts and invites are kept.
  nodes_.clear();
  owners_.clear();
}

void Session::NodesManager::SetAccountEmail(const std::string& uid, const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[uid] = email;
}

std::string Session::NodesManager::GetAccountEmail(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_[uid];
}

Session::NodesManager::Delegate* Session::NodesManager::GetDelegate() {
  // Serves the update methods as their launched check too: null means there is nobody to report
  // to, and they leave before touching the tables.
  return Launched() ? delegate_.load() : nullptr;
}

// The caller holds mutex_. An unknown device id is ignored, so callers need not check first.
void Session::NodesManager::DropConnectionLocked(Node& node, const std::string& devid) {
  auto found = node.connections.find(devid);
  if (found == node.connections.end()) return;
  const std::string cid = Text(found->second, "cid");
  auto owner = owners_.find(cid);
  // The index entry goes only if it still points at this very record; if the connection id has
  // since been registered under another node or device, that newer entry stays. The comparison
  // relies on node.nid being filled in, which is why the update methods set it right after
  // nodes_[nid].
  if (owner != owners_.end() && owner->second == std::make_pair(node.nid, devid))
    owners_.erase(owner);
  node.connections.erase(found);
}

// Applies one node's record: status and name first, then the clean-up for a node that is not
// online, then its device list. `infos` receives the info object of every device that came with
// one. False means only that the manager is not launched.
bool Session::NodesManager::ProcessListDevs(const std::string& nid, const std::string& email,
                                            const Json::Value& record,
                                            std::map<std::string, Json::Value>& infos) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  // Asked before the mutex is taken, so this call into the delegate does not run under the lock.
  const std::string own = delegate->GetNodeID();
  std::vector<EndedConnection> ended;
  // A map, so each device gets one report holding the last verdict. For another account's node
  // going offline, a listed device is first noted false by the clean-up and then true by the list,
  // and only true is reported.
  std::map<std::string, bool> noted;
  bool status_changed = false;
  std::string status;
  const Json::Value* name = Member(record, "name");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Node& node = nodes_[nid];
    node.nid = nid;
    node.email = email;
    const Json::Value* st = Member(record, "st");
    // A record without a text "st" leaves the stored status as it was, and the rest of the method
    // works with that one.
    if (st && st->isString() && st->asString() != node.status) {
      node.status = st->asString();
      status_changed = true;
    }
    if (name && name->isString()) node.name = name->asString();
    status = node.status;

    // Covers "off", "del" and a node whose status is not known yet.
    if (status != "onl") {
      if (status == "del") {
        // Collects the connections on the devices of `holder` that `client` uses, then drops them.
        // The ids are gathered first, because dropping a record inside the loop would invalidate
        // the iterator.
        auto end = [&](Node& holder, const std::string& client) {
          std::vector<std::string> gone;
          for (const auto& [devid, connection] : holder.connections) {
            if (Text(connection, "nid_client") != client) continue;
            ended.push_back({Text(connection, "cid"), Text(connection, "nid_server"),
                             Text(connection, "devid"), Flag(connection, "restore")});
            gone.push_back(devid);
          }
          for (const auto& devid : gone) DropConnectionLocked(holder, devid);
        };
        auto mine = nodes_.find(own);
        // A deleted node can be on either side: as the client of this node's devices, or as the
        // holder of devices this node uses. When the deleted node is this one, the second call
        // alone covers it.
        if (mine != nodes_.end() && own != nid) end(mine->second, nid);
        end(node, own);
        // Records are held by device id; sorting makes the reports go out in order of connection
        // id, across both holders.
        std::sort(ended.begin(), ended.end(),
                  [](const auto& a, const auto& b) { return a.cid < b.cid; });
      }
      for (auto& [devid, device] : node.devices) {
        if (device.isObject()) device["st"] = "off";
        noted[devid] = false;
      }
      node.endpoints.clear();
      // The keys are copied because DropConnectionLocked erases from the map being walked.
      std::vector<std::string> devids;
      for (const auto& entry : node.connections) devids.push_back(entry.first);
      for (const auto& devid : devids) DropConnectionLocked(node, devid);
      if (status == "del") node.invites.clear();
    }

    // The device list counts for an online node and for another account's offline node. An offline
    // node of the own account falls to the else branch and loses its devices, as does a deleted
    // one.
    if (status == "onl" || (status == "off" && !email.empty())) {
      const Json::Value* devs = Member(record, "devs");
      if (devs && devs->isObject()) {
        for (auto it = devs->begin(); it != devs->end(); ++it) {
          const std::string devid = it.name();
          const Json::Value& device = *it;
          const std::string st = Text(device, "st");
          if (st == "onl" || st == "off") {
            const Json::Value* info = Member(device, "info");
            if (info && info->isObject()) {
              node.devices[devid] = device;
              infos[devid] = *info;
            } else {
              // Without an info object only the state of a stored device changes, so the
              // description received earlier survives.
              auto known = node.devices.find(devid);
              if (known != node.devices.end() && known->second.isObject())
                known->second["st"] = st;
            }
            // "off" counts as present as well: the device is still shared, only not online. Just
            // "del" takes it away.
            noted[devid] = true;
          } else if (st == "del") {
            node.devices.erase(devid);
            noted[devid] = false;
          }
        }
      }
      DumpNodeInfo(node);
    } else {
      node.devices.clear();
    }
  }
  if (name && name->isString()) {
    if (auto settings = delegate->GetUserSettings())
      settings->SetCachedNodeName(nid, name->asString());
  }
  // The reports run without the mutex, so the delegate may query this manager from them. Ended
  // connections come first, then device visibility, and the node's status last.
  for (const auto& connection : ended)
    delegate->NodesManagerUpdatedConnectionStatus(connection.cid, connection.nid_server,
                                                  connection.devid, "deleted", connection.restore);
  for (const auto& [devid, present] : noted)
    delegate->NodesManagerUpdatedDeviceVisibility(nid, devid, present);
  if (status_changed) delegate->NodesManagerUpdatedNodeStatus(nid, status);
  return true;
}

Json::Value Session::NodesManager::GetInviteValueByKey(const std::string& invid,
                                                       const Json::Value& invite,
                                                       const std::string& key) {
  // Locks mutex_ itself, so it must not be called with that mutex held.
  std::lock_guard<std::mutex> lock(mutex_);
  auto stored = invites_.find(invid);
  const Json::Value* member = Member(invite, key.c_str());
  if (member) {
    // The first update with a wanted member stores the whole invite; later ones overwrite just the
    // requested key. A member that is never asked for therefore keeps its first value.
    if (stored == invites_.end())
      invites_[invid] = invite;
    else if (stored->second.isObject())
      stored->second[key] = *member;
    else
      stored->second = invite;
    return *member;
  }
  if (stored == invites_.end()) return Json::Value();
  const Json::Value* kept = Member(stored->second, key.c_str());
  return kept ? *kept : Json::Value();
}

void Session::NodesManager::ProcessInvites(const Json::Value& account_data) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const Json::Value* invites = Member(account_data, "invites");
  if (!invites || !invites->isObject()) return;
  const std::string own = delegate->GetNodeID();
  // A list rather than a map, so the reports follow the order of the update.
  std::vector<std::pair<std::pair<std::string, std::string>, bool>> noted;
  std::vector<std::string> lost;
  // Takes away a node's direct reachability and notes it once, even if several deleted invites in
  // one update lead to the same node.
  auto lose = [&](Node& node) {
    node.endpoints.clear();
    node.direct = false;
    if (std::find(lost.begin(), lost.end(), node.nid) == lost.end()) lost.push_back(node.nid);
  };
  auto text = [](const Json::Value& value) { return value.isString() ? value.asString() : ""; };

  for (auto it = invites->begin(); it != invites->end(); ++it) {
    const std::string invid = it.name();
    if (!it->isObject()) continue;
    const std::string nid = text(GetInviteValueByKey(invid, *it, "nid"));
    const std::string devid = text(GetInviteValueByKey(invid, *it, "devid"));
    const std::string st = text(GetInviteValueByKey(invid, *it, "st"));
    const std::string touid = text(GetInviteValueByKey(invid, *it, "touid"));
    // Tested after the merge, so an update that gives only a new "st" still finds the "nid" stored
    // earlier.
    if (nid.empty()) continue;

    // Taken only now, because GetInviteValueByKey locks the same mutex. It is released at the end
    // of each round, so the reports below run unlocked.
    std::lock_guard<std::mutex> lock(mutex_);
    auto account = accounts_.find(touid);
    const std::string invitee = account == accounts_.end() ? "" : account->second;
    Node& node = nodes_[nid];
    node.nid = nid;
    if (st != "deleted") {
      // An invite is filed under its device in any state but "deleted", yet only an accepted one
      // is reported as making the device visible. Repeated updates do no harm, since the ids form
      // a set.
      node.invites[devid].insert(invid);
      if (st == "accepted") noted.push_back({{nid, devid}, true});
      continue;
    }
    auto entry = node.invites.find(devid);
    if (entry != node.invites.end()) {
      entry->second.erase(invid);
      // A device with no invites left must not keep an empty set: GetNodeInfo and GetAllNodes take
      // the mere presence of an entry as a sign of a live invite.
      if (entry->second.empty()) node.invites.erase(entry);
    }
    // Removed before still_invited runs, or the deleted invite would count as one that still
    // holds.
    invites_.erase(invid);
    // Whether an invite of one of this node's own devices still goes to the
    // account with that e-mail.
    auto still_invited = [&](const std::string& email) {
      for (const auto& [id, invite] : invites_) {
        if (Text(invite, "nid") != own) continue;
        auto to = accounts_.find(Text(invite, "touid"));
        if (to != accounts_.end() && to->second == email) return true;
      }
      return false;
    };
    // The invite came from another account's node: its device and connection go. The node itself
    // is lost only when no invite links the two accounts in either direction, neither one of its
    // own nor one from this node to its e-mail.
    if (!node.email.empty()) {
      DropConnectionLocked(node, devid);
      node.devices.erase(devid);
      if (!still_invited(node.email) && node.invites.empty()) lose(node);
    } else if (nid == own && !invitee.empty() && !still_invited(invitee)) {
      for (auto& [other_id, other] : nodes_)
        if (other.email == invitee && other.invites.empty()) lose(other);
    }
    noted.push_back({{nid, devid}, false});
  }
  for (const auto& [key, accepted] : noted) {
    if (accepted)
      delegate->NodesManagerUpdatedDeviceVisibility(key.first, key.second, true);
    else
      delegate->NodesManagerDisablesDeviceReconnect(key.second, key.first);
  }
  for (const auto& nid : lost) delegate->NodesManagerUpdatedNodeVisibility(nid, false, true);
}

bool Session::NodesManager::ProcessConnections(const Json::Value& account_data) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  const Json::Value* conns = Member(account_data, "conns");
  // An update without connections is no error; false is kept for a manager that is not launched.
  if (!conns || !conns->isObject()) return true;
  const std::string own = delegate->GetNodeID();
  std::vector<std::pair<std::string, std::string>> noted;

  for (auto it = conns->begin(); it != conns->end(); ++it) {
    const std::string cid = it.name();
    const Json::Value& record = *it;
    if (!record.isObject()) continue;
    std::string status = Text(record, "st");
    // For these two states the local reconnect flag decides, not the server: a record saying
    // "reconnecting" becomes "shared" when the flag is off, and the reverse when it is on.
    if (status == "shared" || status == "reconnecting")
      status = delegate->NodesManagerGetConnectionReconnectFlag(cid) ? "reconnecting" : "shared";
    bool restore = false;
    std::pair<std::string, std::string> owner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto known_owner = owners_.find(cid);
      // A known id keeps its registered owner, so a later update may leave out "nid_server" and
      // "devid". The pair is a copy and stays usable after the index entry is erased below.
      owner = known_owner != owners_.end()
                  ? known_owner->second
                  : std::make_pair(Text(record, "nid_server"), Text(record, "devid"));
      if (owner.first.empty() || owner.second.empty()) {
        CV_LOGGER(0).Warning("Connection #%s names no sharing node or device", cid.c_str());
        continue;
      }
      const auto& [owner_node, devid] = owner;
      if (status == "deleted") {
        auto node = nodes_.find(owner_node);
        if (node != nodes_.end()) {
          auto connection = node->second.connections.find(devid);
          if (connection != node->second.connections.end()) {
            // Read from the stored record before it is erased, since the report after the unlock
            // still needs it.
            restore = Flag(connection->second, "restore");
            node->second.connections.erase(connection);
          }
        }
        owners_.erase(cid);
      } else {
        Node& node = nodes_[owner_node];
        node.nid = owner_node;
        owners_[cid] = owner;
        Json::Value& connection = node.connections[devid];
        // operator[] has just created an empty value if the device had no record, so an empty one
        // means new: the server's record is then taken over whole.
        if (!connection.isObject() || connection.empty()) {
          connection = record;
          connection["cid"] = cid;
          if (!status.empty())
            connection["st"] = status;
          else if (!connection["st"].isString())
            connection.removeMember("st");
          Json::Value uid;
          // The user id is taken out of the record and replaced by an e-mail: that of the account
          // if known, else that of the client's node. If neither gives one, "email_client" is not
          // set here.
          connection.removeMember("uid_client", &uid);
          std::string email;
          auto account = uid.isString() ? accounts_.find(uid.asString()) : accounts_.end();
          if (account != accounts_.end()) {
            email = account->second;
          } else {
            auto client = nodes_.find(Text(connection, "nid_client"));
            if (client != nodes_.end()) email = client->second.email;
          }
          if (!email.empty()) connection["email_client"] = email;
        } else {
          // For a known connection only the state and the four members below are taken from the
          // update; everything else, such as "restore" and "nid_client", stays as first received.
          if (const Json::Value* st = Member(record, "st"); st && st->isString())
            connection["st"] = status;
          for (const char* key : {"link", "redid", "zip", "keepdev"})
            if (const Json::Value* value = Member(record, key)) connection[key] = *value;
        }
        // If the update named no state, the stored one is reported instead.
        if (const Json::Value* st = Member(connection, "st"); st && st->isString())
          status = st->asString();
        restore = Flag(connection, "restore");
        // This report and the next run with mutex_ held, and it is not recursive: a delegate that
        // calls back into a locking method from them would deadlock.
        delegate->NodesManagerUpdatedConnInfo(cid, connection);
        auto device = node.devices.find(devid);
        delegate->NodesManagerUpdatedConnectedDevice(
            cid, device != node.devices.end() ? device->second : Json::Value(Json::objectValue));
        // Only connections used by some other node lead to a visibility report for the device.
        if (Text(connection, "nid_client") != own) noted.push_back(owner);
      }
    }
    delegate->NodesManagerUpdatedConnectionStatus(cid, owner.first, owner.second, status, restore);
  }
  for (const auto& [nid, devid] : noted)
    delegate->NodesManagerUpdatedDeviceVisibility(nid, devid, true);
  return true;
}

// Brings the stored state in line with the reconnect flag after a local change. "shared" with the
// flag on becomes "reconnecting", "reconnecting" with the flag off becomes "shared"; any other
// combination is left alone and not reported. An unknown connection id is ignored.
void Session::NodesManager::OnConnectionStateChanged(const std::string& cid) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  std::string nid, devid, status;
  bool restore = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto owner = owners_.find(cid);
    if (owner == owners_.end()) return;
    std::tie(nid, devid) = owner->second;
    auto node = nodes_.find(nid);
    if (node == nodes_.end()) return;
    auto connection = node->second.connections.find(devid);
    if (connection == node->second.connections.end() || !connection->second.isObject()) return;
    const std::string current = Text(connection->second, "st");
    // The flag is asked for under mutex_, so the delegate must answer without calling back into
    // this manager.
    const bool waiting = (current == "shared" || current == "reconnecting") &&
                         delegate->NodesManagerGetConnectionReconnectFlag(cid);
    if (current == "shared" && waiting)
      status = "reconnecting";
    else if (current == "reconnecting" && !waiting)
      status = "shared";
    else
      return;
    connection->second["st"] = status;
    restore = Flag(connection->second, "restore");
  }
  delegate->NodesManagerUpdatedConnectionStatus(cid, nid, devid, status, restore);
}

// Treats every node as offline after the link to the server is gone. `changed` is added to, not
// reset: a node already in it is not reported again, and the result is true whenever the set is
// not empty, even if this call added nothing.
bool Session::NodesManager::SetOfflineMode(NodeIDs& changed) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  CV_LOGGER(0).Debug("switch to offline mode");
  std::vector<std::string> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [nid, node] : nodes_) {
      CV_LOGGER(0).Debug("node %s had %d devices and %d connections", nid.c_str(),
                         static_cast<int>(node.devices.size()),
                         static_cast<int>(node.connections.size()));
      bool removed = false;
      for (auto device = node.devices.begin(); device != node.devices.end();) {
        const std::string devid = device->first;
        auto connection = node.connections.find(devid);
        const std::string cid =
            connection != node.connections.end() ? Text(connection->second, "cid") : "";
        // A device stays only if its connection is alive and set to keep it; failing either test,
        // the device goes along with its connection. Both questions are asked with mutex_ held.
        if (!cid.empty() && delegate->NodesManagerGetConnectionAliveStatus(cid) &&
            delegate->NodesManagerGetConnectionEnabledKeepdev(cid)) {
          CV_LOGGER(0).Debug("node %s keeps dev %s of connection %s", nid.c_str(), devid.c_str(),
                             cid.c_str());
          ++device;
          continue;
        }
        if (connection != node.connections.end()) {
          CV_LOGGER(0).Debug("remove connection from node %s dev %s", nid.c_str(), devid.c_str());
          DropConnectionLocked(node, devid);
        }
        CV_LOGGER(0).Debug("remove dev %s from node %s", devid.c_str(), nid.c_str());
        device = node.devices.erase(device);
        removed = true;
      }
      CV_LOGGER(0).Debug("node %s now has %d devices and %d connections", nid.c_str(),
                         static_cast<int>(node.devices.size()),
                         static_cast<int>(node.connections.size()));
      bool status_changed = false;
      // Only "onl" turns into "off", so a deleted node stays deleted. An online node counts as
      // changed even if all its devices were kept.
      if (node.status == "onl") {
        node.status = "off";
        status_changed = true;
      }
      if ((status_changed || removed) && changed.insert(nid).second) {
        CV_LOGGER(0).Debug("changed nodes: + %s", nid.c_str());
        order.push_back(nid);
      }
    }
  }
  // Reports follow `order`, which has the sorted order of nodes_; the unordered set could not give
  // a stable one.
  for (const auto& nid : order) delegate->NodesManagerUpdatedNodeStatus(nid, "off");
  return !changed.empty();
}

std::string Session::NodesManager::GetNodeStatus(const std::string& nid) {
  if (!Launched()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  // An empty text can mean not launched, an unknown node or a status not yet received.
  return node == nodes_.end() ? std::string() : node->second.status;
}

bool Session::NodesManager::FromMyAccount(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  return node != nodes_.end() && node->second.email.empty();
}

const Session::NodesManager::Node* Session::NodesManager::KnownNodeLocked(
    const std::string& nid) const {
  auto found = nodes_.find(nid);
  // Points into nodes_, so it may be used only while the caller keeps mutex_ locked.
  if (found != nodes_.end()) return &found->second;
  CV_LOGGER(0).Error("Unable to find node #%s", nid.c_str());
  return nullptr;
}

bool Session::NodesManager::GetNodeInfo(const std::string& nid, Json::Value& out) {
  if (!ResetAnswer(out)) return false;
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  const std::string own = delegate->GetNodeID();
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* found = KnownNodeLocked(nid);
  if (!found) return false;
  const Node& node = *found;
  // A node may exist only because an invite or a connection named it; until a status arrives there
  // is no answer for it.
  if (node.status.empty()) return false;
  out["nid"] = nid;
  out["name"] = node.name;
  out["st"] = node.status;
  // For this node "eip" tells whether it has an external address, for any other whether it can be
  // reached directly.
  out["eip"] = nid == own ? node.external_address : VisibleLocked(nid, nullptr);
  if (!node.email.empty()) out["email"] = node.email;
  Json::Value devs(Json::objectValue);
  for (const auto& [devid, device] : node.devices) {
    // Own nodes list the devices that are not "off". Another account's node lists those with an
    // invite, whatever their state, so an invited device that is offline still appears.
    const bool listed = node.email.empty() ? Text(device, "st") != "off"
                                           : node.invites.count(devid) != 0;
    if (listed) devs[devid] = device;
  }
  out["devs"] = devs;
  return true;
}

bool Session::NodesManager::GetDeviceInfo(const std::string& nid, const std::string& devid,
                                          Json::Value& out) {
  if (!Launched()) return false;
  if (!ResetAnswer(out)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = KnownNodeLocked(nid);
  if (!node) return false;
  auto device = node->devices.find(devid);
  if (device == node->devices.end()) {
    CV_LOGGER(0).Error("Device '%s' at node #%s was not found", devid.c_str(), nid.c_str());
    return false;
  }
  out = device->second;
  return true;
}

bool Session::NodesManager::GetInviteInfo(const std::string& nid, const std::string& devid,
                                          Json::Value& out) {
  if (!Launched()) return false;
  if (!ResetAnswer(out)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = KnownNodeLocked(nid);
  if (!node) return false;
  auto ids = node->invites.find(devid);
  if (ids == node->invites.end()) {
    CV_LOGGER(0).Error("Device '%s' at node #%s was not found", devid.c_str(), nid.c_str());
    return false;
  }
  for (const auto& invid : ids->second) {
    auto invite = invites_.find(invid);
    // An id without a stored invite is passed over, so the answer can be an empty object and still
    // be true.
    if (invite != invites_.end()) out[invid] = invite->second;
  }
  return true;
}

bool Session::NodesManager::GetConnectionInfo(const std::string& nid, const std::string& devid,
                                              Json::Value& out) {
  if (!ResetAnswer(out)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) {
    CV_LOGGER(0).Debug("Unable to find node #%s", nid.c_str());
    return false;
  }
  auto connection = node->second.connections.find(devid);
  if (connection == node->second.connections.end()) {
    CV_LOGGER(0).Debug("Connection for device '%s' at node #%s was not found", devid.c_str(),
                       nid.c_str());
    return false;
  }
  out = connection->second;
  return true;
}

bool Session::NodesManager::GetConnectionOwner(const std::string& cid, std::string& nid,
                                               std::string& devid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto owner = owners_.find(cid);
  // On false, `nid` and `devid` keep the caller's values.
  if (owner == owners_.end()) return false;
  std::tie(nid, devid) = owner->second;
  return true;
}

int Session::NodesManager::GetIdleTimeoutForDevice(const std::string& nid,
                                                   const std::string& devid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) {
    CV_LOGGER(0).Debug("Unable to find node #%s", nid.c_str());
    return 0;
  }
  auto device = node->second.devices.find(devid);
  if (device == node->second.devices.end()) {
    CV_LOGGER(0).Debug("Unable to find device %s @ node #%s", devid.c_str(), nid.c_str());
    return 0;
  }
  const Json::Value* timeout = Member(device->second, "info");
  timeout = timeout ? Member(*timeout, "timeout") : nullptr;
  // A missing, non-integer or negative timeout gives 0: {"info":{"timeout":30}} yields 30, while
  // -5 or the text "30" yields 0. Callers cannot tell this from a stored zero.
  if (!timeout || !timeout->isInt() || timeout->asInt() < 0) {
    CV_LOGGER(0).Debug("No timeout settings for device %s @ node #%s", devid.c_str(),
                       nid.c_str());
    return 0;
  }
  const int seconds = timeout->asInt();
  CV_LOGGER(0).Debug("Timeout %d seconds for device %s @ node #%s", seconds, devid.c_str(),
                     nid.c_str());
  return seconds;
}

Session::NodesManager::NodeIDs Session::NodesManager::GetAllNodes() {
  NodeIDs ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [nid, node] : nodes_)
    if (node.email.empty() || !node.invites.empty()) ids.insert(nid);
  return ids;
}

std::set<std::string> Session::NodesManager::GetKnownConnectionIDs() {
  std::set<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : owners_) ids.insert(entry.first);
  return ids;
}

// Takes no lock, so for a node in nodes_ the caller must hold mutex_. The text is built whole and
// logged in one call, which keeps the lines of one node together.
void Session::NodesManager::DumpNodeInfo(const Node& node) {
  std::string text = "\nNode #" + node.nid + ":\n";
  text += "\tcomp_name  : " + node.name + "\n";
  text += "\tstatus     : " + node.status + "\n";
  text += std::string("\texternal_ip: ") + (node.external_address ? "1" : "0") + "\n";
  text += std::string("\tvisible    : ") + (node.direct ? "Visible" : "Unvisible") + "\n";
  text += std::string("\tudp_natt   : ") + (node.udp ? "Compatible" : "Uncompatible") + "\n";
  if (!node.devices.empty()) {
    text += "\tdevices    :\n";
    for (const auto& [devid, device] : node.devices) {
      const Json::Value* info = Member(device, "info");
      const Json::Value empty;
      // Both choices are const values that outlive the reference, so no info object is copied.
      const Json::Value& fields = info ? *info : empty;
      text += "\t\t'" + devid + "':\n";
      text += "\t\t\tkind       : " + Text(fields, "kind") + "\n";
      text += "\t\t\tname       : " + Text(fields, "name") + "\n";
      text += "\t\t\tdescription: " + Text(fields, "nick") + "\n";
      text += "\t\t\tstatus     : " + Text(device, "st") + "\n";
    }
  }
  if (!node.endpoints.empty()) {
    text += "\tendpoints  :\n";
    for (const auto& endpoint : node.endpoints)
      text += "\t\t" + endpoint.Host() + ":" + std::to_string(endpoint.port) + "\n";
  }
  // Passed as an argument, not as the format, because names from the server may contain a percent
  // sign.
  CV_LOGGER(0).Debug("%s", text.c_str());
}

}  // namespace corvane
