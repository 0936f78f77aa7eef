// Node information reports to the central server: the login's node object,
// the "inf_nod" changes after it and the UDP endpoint reports; the interface
// and mapping lists and the local UDP address they are made from.

#include "service/session_impl.h"

#include "core/logging.h"
#include "core/settings_global.h"
#include "peers/device_connections.h"
#include "peers/local_interface_state.h"
#include "peers/port_mapper.h"
#include "service/node_endpoints.h"

namespace corvane {

namespace {

// Shared by the three list reports for two cases they do not tell apart: no server connection, or
// one with nothing to send.
const char* const kNoDelta = "no connection to Master or empty delta";

// Takes the node by value, so the "diff" mark lands on this copy and not on the caller's object.
// The mark is added before the move, because x_node is not to be used afterwards.
Json::Value InfNod(Json::Value x_node) {
  Json::Value message(Json::objectValue);
  message["cmd"] = "inf_nod";
  x_node["diff"] = true;
  message["x_node"] = std::move(x_node);
  return message;
}

// All four callbacks but the message are empty, so neither an answer nor a failure comes back to
// the caller. A report that fails on the way is not repeated from here.
void SendDropped(const JSON::Connection::Ptr& master, const Json::Value& message) {
  master->Request(message, JSON::Connection::OnAcknowledged(), JSON::Connection::OnResponse(),
                  JSON::Connection::OnError());
}

}  // namespace

// Brings work from another thread onto the session's loop: through Post once the session has an
// owner, before that straight to the loop with a bare `this`. OnNetInfoUpdated and
// OnMappingsUpdated do not look at the result, so an update refused during termination is dropped.
bool SessionImpl::PostReport(std::function<void(SessionImpl&)> function) {
  if (_owned.load(std::memory_order_acquire)) return Post(std::move(function));
  // The watcher and the mapper may call before the session has an owner. The
  // task cannot outlive the session: the destructor ends the loop, dropping
  // what is queued, before any member goes.
  if (_terminating.load()) return false;
  return _loop->Perform([this, function = std::move(function)] { function(*this); });
}

// The port belongs to the user record, which other threads share, so it is copied under the
// record's mutex and the lock is gone before the caller uses it.
unsigned short SessionImpl::PeerPort() const {
  std::lock_guard<std::mutex> lock(_user->fields_mutex);
  return _user->p2p_port;
}

// The empty object stands for "no peer port": MakeNodeInfo reads it as not listening, and
// SendInterfacesDiff as nothing to send. A null list or a null `udp` means the caller has nothing
// to say about that part.
Json::Value SessionImpl::MakeIflistInfo(const NetInfoIfaces* added, const NetInfoIfaces* removed,
                                        const bool* udp) {
  const unsigned short port = PeerPort();
  if (port == 0) {
    CV_LOGGER(0).Error(
        "We are not listening for any P2P port, so we won't send 'info_network_interface' to "
        "Master");
    return Json::Value(Json::objectValue);
  }
  return NodeEndpoints::Interfaces(port, added, removed, udp);
}

Json::Value SessionImpl::MakeMappingsInfo(const NATTMappings* added, const NATTMappings* removed) {
  return NodeEndpoints::Mappings(added, removed);
}

// The ids are fetched first and each record separately, so an id for which the registry gives no
// object is left out rather than sent as null.
Json::Value SessionImpl::MakeConnectionsInfo() const {
  Json::Value out(Json::objectValue);
  for (const auto& cid : _connections.GetActiveConnectionIDs()) {
    Json::Value record = _connections.GetMasterInfo(cid);
    if (record.isObject()) out[cid] = record;
  }
  return out;
}

Json::Value SessionImpl::MakeDirectInfo(const std::map<std::string, bool>& visible) {
  Json::Value out(Json::objectValue);
  for (const auto& [nid, direct] : visible) out[nid] = direct;
  return out;
}

// Builds the full report by passing the current lists as "added" with no "removed" list. The
// addresses come from three sources merged into one object keyed by endpoint: interfaces, port
// mappings and configured addresses. For example, with peer port 0 and one mapping, `listening` is
// false and `extra` true, so "addr" holds just that mapping and "udp" is null.
Json::Value SessionImpl::MakeNodeInfo() {
  const bool udp = _local_udp_address != 0;
  Json::Value devs = MakeDevlistInfo(&_devices, nullptr, false);
  Json::Value ifl = MakeIflistInfo(&_interfaces, nullptr, &udp);
  const bool listening = !ifl.empty();
  // Without a peer port the merge starts from an empty object, so mappings and configured
  // addresses can still be reported alone.
  Json::Value addr = listening ? ifl["addr"] : Json::Value(Json::objectValue);
  bool extra = false;
  // Being const, `maps` is not changed by the lookups: a missing "addr" reads as null and yields
  // no names. A mapping with the same endpoint as an interface address replaces that entry.
  const Json::Value maps = MakeMappingsInfo(&_mappings, nullptr);
  for (const auto& endpoint : maps["addr"].getMemberNames()) {
    addr[endpoint] = maps["addr"][endpoint];
    extra = true;
  }
  if (NodeEndpoints::AddConfigured(addr)) extra = true;

  Json::Value out(Json::objectValue);
  out["node"]["devs"] = devs;
  if (listening || extra) {
    out["node"]["addr"] = addr;
    // Without a peer port the UDP state means nothing.
    out["node"]["udp"] = listening ? ifl["udp"] : Json::Value();
  } else {
    // Both keys are sent as explicit nulls, unlike "conns", which is left out when there are no
    // connections.
    out["node"]["addr"] = Json::Value();
    out["node"]["udp"] = Json::Value();
  }
  Json::Value conns = MakeConnectionsInfo();
  if (!conns.empty()) out["conns"] = conns;
  return out;
}

// Either list may be null. The server part is skipped when there is no connection or no change,
// but the broadcast at the end is not, so local clients are told even while the server link is
// down.
void SessionImpl::SendDevicesDiff(const Devices* added, const Devices* removed) {
  auto log = CV_LOGGER(0);
  Json::Value devs = MakeDevlistInfo(added, removed, false);
  JSON::Connection::Ptr master = GetMaster();
  if (master && !devs.empty()) {
    log.Debug("Sending 'list_dev' to Master with %d devices.", static_cast<int>(devs.size()));
    Json::Value x_node(Json::objectValue);
    x_node["node"]["devs"] = devs;
    SendDropped(master, InfNod(x_node));
  } else {
    log.Warning("%s", kNoDelta);
  }
  // The local clients see the own node's devices change either way.
  _control.BroadcastNotifyListDevs(GetNodeID());
}

// These three overloads send the whole current list in the form of a diff, with everything as
// added and nothing as removed. For the interfaces the UDP state is left unspecified.
void SessionImpl::SendDevicesDiff() { SendDevicesDiff(&_devices, nullptr); }

void SessionImpl::SendInterfacesDiff() { SendInterfacesDiff(&_interfaces, nullptr, nullptr); }

void SessionImpl::SendMappingsDiff() { SendMappingsDiff(&_mappings, nullptr); }

// `udp` has three states: null leaves the UDP state out of this diff, while true and false report
// it. UpdateLocalUDPAddress passes two null lists and just the state.
void SessionImpl::SendInterfacesDiff(const NetInfoIfaces* added, const NetInfoIfaces* removed,
                                     const bool* udp) {
  auto log = CV_LOGGER(0);
  Json::Value node = MakeIflistInfo(added, removed, udp);
  // An empty "addr" is taken out so that node.empty() below means there is nothing at all to
  // report. A node left with other members, such as "udp", is still sent.
  if (node.isMember("addr") && node["addr"].empty()) node.removeMember("addr");
  const int count = node.isMember("addr") ? static_cast<int>(node["addr"].size()) : 0;
  log.Info("Sending interfaces diff to Master (%d interfaces; UDP NAT-T is %s)", count,
           !udp ? "unspecified" : (*udp ? "compatible" : "incompatible"));
  JSON::Connection::Ptr master = GetMaster();
  if (!master || node.empty()) {
    log.Warning("%s", kNoDelta);
    return;
  }
  Json::Value x_node(Json::objectValue);
  x_node["node"] = node;
  SendDropped(master, InfNod(x_node));
}

void SessionImpl::SendMappingsDiff(const NATTMappings* added, const NATTMappings* removed) {
  auto log = CV_LOGGER(0);
  Json::Value node = MakeMappingsInfo(added, removed);
  // Reading "addr" on a non-const value creates a null member if there was none. Null counts as
  // empty, so the member is removed again and the node can become empty.
  if (node["addr"].empty()) node.removeMember("addr");
  const int count = node.isMember("addr") ? static_cast<int>(node["addr"].size()) : 0;
  log.Info("Sending mappings diff to Master (%d mappings)", count);
  JSON::Connection::Ptr master = GetMaster();
  if (!master || node.empty()) {
    log.Warning("%s", kNoDelta);
    return;
  }
  Json::Value x_node(Json::objectValue);
  x_node["node"] = node;
  SendDropped(master, InfNod(x_node));
}

// Sends one field of one connection, so there is no empty case to test for. Without a server
// connection the change is not kept for later.
void SessionImpl::SendConnectionDiff(const std::string& cid, const std::string& zip) {
  CV_LOGGER(0).Info("Sending connection diff to Master (id %s, zip '%s')", cid.c_str(),
                    zip.c_str());
  JSON::Connection::Ptr master = GetMaster();
  if (!master) return;
  Json::Value x_node(Json::objectValue);
  x_node["conns"][cid]["zip"] = zip;
  SendDropped(master, InfNod(x_node));
}

// Unlike the list diffs, an empty map is still sent, as an empty "direct" object; only a missing
// server connection stops the report.
void SessionImpl::SendInfoNodeVisible(const std::map<std::string, bool>& visible) {
  Json::Value direct = MakeDirectInfo(visible);
  CV_LOGGER(0).Info("Sending direct diff to Master (%d entriess)",
                    static_cast<int>(direct.size()));
  JSON::Connection::Ptr master = GetMaster();
  if (!master) return;
  Json::Value x_node(Json::objectValue);
  x_node["node"]["direct"] = direct;
  SendDropped(master, InfNod(x_node));
}

void SessionImpl::SendUDPAddr2(const std::string& id, IPv4 address, unsigned short port,
                               bool connection) {
  JSON::Connection::Ptr master = GetMaster();
  if (!master) return;
  Json::Value message(Json::objectValue);
  message["cmd"] = connection ? "conn_udp_addr" : "chan_udp_addr";
  message[connection ? "cid" : "chid"] = id;
  message["udp_addr"] =
      boost::asio::ip::address_v4(address).to_string() + ":" + std::to_string(port);
  // Unlike the "inf_nod" messages, a failure is logged here, though the request is not sent again.
  master->Request(
      message, [](const Json::Value&) {}, [](const Json::Value&) {},
      [](const std::string& err, const Json::Value&) {
        CV_LOGGER(0).Warning("Failed to send 'udp_addr': %s", err.c_str());
      });
}

void SessionImpl::DeviceConnectorBoundUDPEndpoint2(const std::string& id, IPv4 address,
                                                   unsigned short port, bool connection) {
  CV_LOGGER(0).Info("P2P: Notifying Master Server about our UDP endpoint: %s:%d",
                    boost::asio::ip::address_v4(address).to_string().c_str(),
                    static_cast<int>(port));
  SendUDPAddr2(id, address, port, connection);
}

// Address 0 means that no local address is known for UDP. The new value is stored before the
// activation test, so that before login MakeNodeInfo still picks it up; after activation the state
// is sent at once.
void SessionImpl::UpdateLocalUDPAddress(const IPv4& address) {
  if (address == _local_udp_address) return;
  _local_udp_address = address;
  CV_LOGGER(0).Info(
      "Local interface '%s' will be used to traverse NAT with UDP. We'll notify Master.",
      boost::asio::ip::address_v4(address).to_string().c_str());
  if (!_activated.load()) return;
  const bool state = address != 0;
  SendInterfacesDiff(nullptr, nullptr, &state);
}

// Runs on the watcher's loop and never touches the session's lists itself: each result is posted
// as a task with its own copy of the data, since the arguments may be gone when the task runs.
void SessionImpl::OnNetInfoUpdated(const NetInfoIfaces& interfaces) {
  CV_LOGGER(0).Info("Session '%s' got updated list of Interfaces.", Email().c_str());
  // Posted ahead of the probes' results, because UpdateInterfaceList replaces the whole list: an
  // external address added before it would be lost.
  PostReport([interfaces](SessionImpl& session) { session.UpdateInterfaceList(interfaces); });
  // The probe may take seconds for an address not seen before: it runs here,
  // on the watcher's loop, never on the session's.
  auto probe = GetSeams().interface_state;
  if (!probe)
    probe = [](const boost::asio::ip::address_v4& local) {
      return Net::NATT::LocalInterfaceState(local);
    };
  for (const auto& record : interfaces) {
    // With 0, the default, the search in a record ends at the first IPv4 address that allows NAT
    // traversal, and no external address is added. With another value the remaining addresses are
    // probed too, for their external addresses.
    const int allow = Settings::Global::Get("allow_external_mappings", 0);
    bool found = false;
    for (const auto& address : record.addresses) {
      // to_v4() throws for an IPv6 address, so the family is tested first.
      if (!address.is_v4() || address.is_unspecified()) continue;
      const IPv4 local = address.to_v4().to_uint();
      const Net::NATT::InterfaceState state = probe(address.to_v4());
      // Take addresses A, B, C where B and C allow traversal. With `allow` 0, A is skipped, B is
      // posted and C is never probed. With `allow` 1, A's external address is considered, B is
      // posted as the UDP address, and `found` keeps C from replacing it, so C adds at most an
      // external address.
      if (!found && state.natt_possible) {
        PostReport([local](SessionImpl& session) { session.UpdateLocalUDPAddress(local); });
        if (allow == 0) break;
        found = true;
      } else if (allow == 0) {
        continue;
      }
      if (!state.external_address.is_unspecified()) {
        const IPv4 external = state.external_address.to_uint();
        PostReport([external](SessionImpl& session) { session.AddExternalAddress(external); });
      }
    }
    // The break above leaves just the address loop, so the gateway is still registered for a
    // record whose search ended early.
    if (!record.local_address.is_unspecified() && record.gateway_mac != "00-00-00-00-00-00")
      Net::NATT::AddGateway(record.local_address, record.gateway);
  }
}

// Both differences must be taken before _interfaces is overwritten. With A, B stored and B, C
// arriving, C is added and A removed.
void SessionImpl::UpdateInterfaceList(const NetInfoIfaces& interfaces) {
  auto log = CV_LOGGER(0);
  const NetInfoIfaces added = NodeEndpoints::Difference(interfaces, _interfaces);
  const NetInfoIfaces removed = NodeEndpoints::Difference(_interfaces, interfaces);
  _interfaces = interfaces;
  if (added.empty() && removed.empty()) {
    log.Info("List of Interfaces is not changed.");
    return;
  }
  log.Info("List of Interfaces is updated. We'll notify Master.");
  // Before activation a change is marked as pending when a server connection exists, as a login
  // report may already have been made from the old list. Without a connection no mark is needed:
  // MakeNodeInfo reads _interfaces afresh.
  if (_activated.load())
    SendInterfacesDiff(&added, &removed, nullptr);
  else if (GetMaster())
    _interfaces_pending.store(true);
}

// The record holds nothing but the address. Being in _interfaces, it is also part of later full
// reports and counts as local in IsLocalAddress.
void SessionImpl::AddExternalAddress(const IPv4& external) {
  Net::Info::Interface record;
  record.addresses.insert(boost::asio::ip::address(boost::asio::ip::address_v4(external)));
  _interfaces.insert(record);
  if (_activated.load()) {
    const NetInfoIfaces added = {record};
    SendInterfacesDiff(&added, nullptr, nullptr);
  } else if (GetMaster()) {
    _interfaces_pending.store(true);
  }
}

void SessionImpl::OnMappingsUpdated(const NATTMappings& mappings, const std::string& saved) {
  CV_LOGGER(0).Info("Session '%s' got updated list of Mappings: %s", Email().c_str(),
                    saved.c_str());
  // The mapper calls with its locks held: waiting here for the session's loop
  // could wait for a task that waits for the mapper.
  PostReport(
      [mappings, saved](SessionImpl& session) { session.UpdateMappingList(mappings, saved); });
}

// The mapper's saved text is stored and written even when the list turns out unchanged, because
// the text may differ while the mappings do not. The lock covers the assignment alone and is not
// held during the save.
void SessionImpl::UpdateMappingList(const NATTMappings& mappings, const std::string& saved) {
  auto log = CV_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    _user->mappings_db = saved;
  }
  _user->SaveChange("the port mappings");
  const NATTMappings added = NodeEndpoints::Difference(mappings, _mappings);
  const NATTMappings removed = NodeEndpoints::Difference(_mappings, mappings);
  _mappings = mappings;
  if (added.empty() && removed.empty()) {
    log.Info("List of Mappings provided is same as before.");
    return;
  }
  log.Info("List of Mappings is updated. We'll notify Master.");
  // Unlike the interfaces, a change before activation is marked as pending whether or not there is
  // a server connection.
  if (_activated.load())
    SendMappingsDiff(&added, &removed);
  else
    _mappings_pending.store(true);
}

// Compares text, not addresses, so the same address written another way is not found. Interface
// addresses are formatted with the interface's index and name, mapped ones plainly; the addresses
// of port mappings count as local too.
bool SessionImpl::IsLocalAddress(const std::string& text) const {
  for (const auto& record : _interfaces)
    for (const auto& address : record.addresses)
      if (NodeEndpoints::AddressText(address, record.index, record.name) == text) return true;
  for (const auto& mapping : _mappings)
    if (mapping.ip.to_string() == text) return true;
  return false;
}

}  // namespace corvane
