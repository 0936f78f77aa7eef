/*
 * Keeps a registry of device connections, each record pairing a transport with the parameters and
 * infos known for it. Launch comes first; Add then creates record and transport, and
 * StartDeviceServer or StartDeviceClient sets the transport to work. The transport answers through
 * the UT methods, which update the record and tell the delegate. Close only marks the record and
 * asks the transport to end; the removal follows in UTTerminated, and Terminate waits for it. One
 * mutex guards the map and the changing fields of the records.
 */
#include "peers/device_connections.h"

#include <json/writer.h>

#include <chrono>
#include <limits>
#include <vector>

#include "core/base64.h"
#include "core/logging.h"
#include "net/json_text.h"
#include "peers/transport_report_gate.h"
#include "protocol/compression.h"
#include "usb/devices/com_device.h"
#include "usb/devices/notifications.h"
#include "usb/devices/usb_device.h"

namespace corvane {

namespace {

#define DC_LOG() CV_LOGGER(0)

// Goes through Masked first, so the members listed there show up as *** in debug lines.
std::string Styled(const Json::Value& value) {
  return Session::DeviceConnections::Masked(value).toStyledString();
}

std::string Text(const Json::Value& object, const char* key) {
  return JSON::MaybeGetStrFromJson(object, key, "");
}

}  // namespace

Session::DeviceConnections::DeviceConnections() : DeviceConnections(Options{}) {}

Session::DeviceConnections::DeviceConnections(Options options) : options_(std::move(options)) {
  // A hook left empty gets the real one, so the methods below can call both without testing them.
  if (!options_.make_transport) options_.make_transport = &USB::Transport::Create;
  if (!options_.refresh_devices) {
    options_.refresh_devices = [] { USB::Notifications::TriggerCallback(); };
  }
}

// Does nothing more when Terminate was already called, as launched_ is false by then.
Session::DeviceConnections::~DeviceConnections() { Terminate(); }

// Accepts only the spelling std::to_string produces, because the UT methods turn the transport's
// number back into the map key. "7" passes; "07", "+7" and an empty id fail. number is written
// only on success.
bool Session::DeviceConnections::ParseConnectionId(const std::string& cid, unsigned& number) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the sum cannot overflow before the
  // range test. A lone "0" is allowed.
  if (cid.empty() || cid.size() > 10 || (cid.size() > 1 && cid[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : cid) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Where unsigned has 32 bits, 4294967295 passes and 4294967296 fails.
  if (value > std::numeric_limits<unsigned>::max()) return false;
  number = static_cast<unsigned>(value);
  return true;
}

// Recurses through arrays and objects, so listed names are found at any depth, and leaves the
// input unchanged. Names must match exactly; whatever stands under a match is replaced whole, even
// an object.
Json::Value Session::DeviceConnections::Masked(const Json::Value& value) {
  static const char* const kSecrets[] = {"symmetric_key", "passwd", "password", "token",
                                         "private_key"};
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const auto& item : value) copy.append(Masked(item));
    return copy;
  }
  if (!value.isObject()) return value;
  Json::Value copy(Json::objectValue);
  for (const auto& name : value.getMemberNames()) {
    bool secret = false;
    for (const char* key : kSecrets) secret = secret || name == key;
    copy[name] = secret ? Json::Value("***") : Masked(value[name]);
  }
  return copy;
}

// For callers that already hold mutex_. It is not recursive, so calling Find in their place would
// deadlock.
Session::DeviceConnections::ConnectionPtr Session::DeviceConnections::FindLocked(
    const std::string& cid) const {
  auto it = connections_.find(cid);
  return it == connections_.end() ? nullptr : it->second;
}

// The returned pointer keeps the record alive even if UTTerminated takes it out of the map
// meanwhile. Reading or writing its changing fields still needs the mutex.
Session::DeviceConnections::ConnectionPtr Session::DeviceConnections::Find(
    const std::string& cid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(cid);
}

// Hands the refresh hook to the delegate's work loop; before Launch, after Terminate or without a
// loop, nothing happens.
void Session::DeviceConnections::RefreshDevices() {
  Delegate* delegate = delegate_.load();
  if (!launched_ || delegate == nullptr) return;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  if (loop) loop->Perform(options_.refresh_devices);
}

// Lifecycle -----------------------------------------------------------------

bool Session::DeviceConnections::Launch(Delegate* delegate) {
  if (launched_) {
    DC_LOG().Error("Already launched");
    return false;
  }
  // The delegate and the gate are in place before launched_ turns true, since the methods that
  // flag lets in use both.
  delegate_ = delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A gate closed by an earlier Terminate is replaced, so transports of the new run can report
    // while those holding the old gate stay cut off.
    if (!gate_ || gate_->IsClosed()) gate_ = std::make_shared<TransportReportGate>(this);
  }
  launched_ = true;
  return true;
}

void Session::DeviceConnections::Terminate() {
  // The exchange lets a single caller do the shutdown. Another one arriving meanwhile returns here
  // without waiting for the end.
  if (!launched_.exchange(false)) {
    DC_LOG().Debug("Already terminated");
    return;
  }
  DC_LOG().Info("Terminating...");
  // Goes through a copy of the ids, as Close locks the mutex itself and a transport that ends
  // quickly changes the map.
  for (const auto& cid : GetKnownConnectionIDs()) Close(cid);
  {
    // Woken by every removal; the transports promise their end within 10 s,
    // so the bound only matters when one breaks that promise.
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline for the whole wait: a limit restarted at each removal would grow with the
    // number of connections.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.terminate_wait_ms);
    while (!connections_.empty()) {
      DC_LOG().Info("Waiting for Peer Connections to terminate...");
      // The mutex is released during the wait, which lets UTTerminated remove records. The map is
      // tested again after each wake-up, because one removal need not be the last and a condition
      // variable may wake without cause.
      if (removed_.wait_until(lock, deadline) == std::cv_status::timeout &&
          !connections_.empty()) {
        std::string ids;
        for (const auto& entry : connections_) ids += (ids.empty() ? "#" : ", #") + entry.first;
        DC_LOG().Error("Peer connections still registered after %lld ms: %s",
                       static_cast<long long>(options_.terminate_wait_ms), ids.c_str());
        break;
      }
    }
  }
  // What comes after this (a transport that outlived the wait, a report
  // queued before the end that runs later) reaches the closed gate, which
  // its sender holds, never the registry that may be gone by then.
  std::shared_ptr<TransportReportGate> gate;
  {
    // Only the pointer is copied under the lock. The gate is closed outside it, because the UT
    // methods that a report leads to need the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    gate = gate_;
  }
  if (gate) gate->Close();
  // Cleared last, since reports that arrive during the wait still notify the delegate.
  delegate_ = nullptr;
  DC_LOG().Info("Terminated.");
}

// Closes the connections whose master info is absent or has an st other than shared and
// reconnecting. Records already marked closed are passed over.
void Session::DeviceConnections::CancelIncomplete() {
  if (!launched_) {
    DC_LOG().Debug("Already terminated");
    return;
  }
  std::vector<ConnectionPtr> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [cid, record] : connections_) {
      const Json::Value& master = record->master;
      if (master.isObject()) {
        const std::string st = Text(master, "st");
        if (st == "shared" || st == "reconnecting") continue;
      }
      if (record->closed) continue;
      // Setting the mark under the lock claims the termination, so a Close running in parallel
      // does not call Terminate a second time.
      record->closed = true;
      closing.push_back(record);
    }
  }
  // Transports are told to end only once the mutex is free, because their reports lock it. The
  // vector keeps the records alive until then.
  for (const auto& record : closing) {
    record->transport->Terminate();
    DC_LOG().Debug("incomplete connection #%s is closing", record->id.c_str());
  }
}

// Registration ----------------------------------------------------------------

bool Session::DeviceConnections::Add(const std::string& cid, const Json::Value& params,
                                     IO::Transport::Ptr link) {
  // Registers a connection and builds its transport without starting it. The test for a known id
  // and the insertion share one lock, so two calls with the same id cannot both succeed; a failed
  // call leaves the map as it was.
  Delegate* delegate = delegate_.load();
  if (!launched_ || delegate == nullptr) {
    DC_LOG().Error("DeviceConnections is dead.");
    return false;
  }
  // Asked before the mutex: nothing calls out while holding it.
  const std::string self = delegate->GetNodeID();
  const Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Terminate may have begun while the delegate was being asked. It clears the flag before
    // collecting the ids under this mutex, so a record added while the flag is still true gets
    // closed too.
    if (!launched_) {
      DC_LOG().Error("DeviceConnections is dead.");
      return false;
    }
    if (connections_.count(cid) != 0) {
      DC_LOG().Error("Device connection #%s already registered", cid.c_str());
      return false;
    }
    unsigned number = 0;
    if (!ParseConnectionId(cid, number)) {
      // Transports report by number; an id that does not survive the round
      // trip would never be found again.
      DC_LOG().Error("Device connection id '%s' is not a decimal number below 2^32", cid.c_str());
      return false;
    }
    auto record = std::make_shared<Connection>();
    record->registered = boost::posix_time::microsec_clock::universal_time();
    const Json::Value object = params.isObject() ? params : Json::Value(Json::objectValue);
    const std::string nidServer = Text(object, "nid_server");
    const std::string nidClient = Text(object, "nid_client");
    const int compression = protocolv3::daemon::CompressionTypeAsInt(Text(object, "zip"));
    const bool keepdev = JSON::MaybeGetBoolFromJson(object, "keepdev", false);
    record->id = cid;
    record->devid = Text(object, "devid");
    // The peer is the other end: if this node is A, server A and client B give B, while server B
    // and client A also give B.
    record->peer = self == nidServer ? nidClient : nidServer;
    record->params = object;
    // The transport receives the gate and not this object, so it still has somewhere to report to
    // if it outlives the registry.
    record->transport =
        options_.make_transport(number, compression, keepdev, std::move(link), gate_, loop);
    if (!record->transport) {
      DC_LOG().Error("No USB transport for connection #%s", cid.c_str());
      return false;
    }
    const std::string key = Text(object, "symmetric_key");
    if (!key.empty()) {
      std::vector<unsigned char> bytes;
      if (Core::Tools::Base64::Decode(key, bytes)) {
        record->transport->SetRC4Key(bytes);
      } else {
        DC_LOG().Error("The symmetric_key of connection #%s could not be Base64-decoded; "
                       "the link stays unenciphered", cid.c_str());
      }
    }
    connections_.emplace(cid, record);
  }
  DC_LOG().Info("Connection #%s was registered", cid.c_str());
  return true;
}

// Starts the end of a connection and leaves the removal to UTTerminated. A second call for an id
// that is still registered returns true as well, but does not call Terminate on the transport
// again.
bool Session::DeviceConnections::Close(const std::string& cid) {
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s was not registered", cid.c_str());
    return false;
  }
  DC_LOG().Info("Terminating peer connection #%s...", cid.c_str());
  bool terminate = false;
  {
    // Test and mark happen under one lock, so only the first of several callers sees the record
    // open. The transport is then called outside the lock, as its reports take the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    terminate = !record->closed;
    record->closed = true;
  }
  if (terminate) record->transport->Terminate();
  DC_LOG().Info("Termination of peer connection #%s was started.", cid.c_str());
  return true;
}

// The returned record is dropped here, after Take has released the mutex, so a last reference to
// the transport does not end under it.
bool Session::DeviceConnections::RemoveConnection(const std::string& cid) {
  return Take(cid) != nullptr;
}

// Hands the record to the caller, who thereby decides when it is destroyed.
Session::DeviceConnections::ConnectionPtr Session::DeviceConnections::Take(
    const std::string& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(cid);
  if (it == connections_.end()) return nullptr;
  ConnectionPtr record = std::move(it->second);
  connections_.erase(it);
  // Terminate may be waiting for the map to empty; without this wake-up it would sleep until its
  // deadline.
  removed_.notify_all();
  return record;
}

// Starting the device end -------------------------------------------------------

int Session::DeviceConnections::StartDeviceServer(const std::string& cid, const std::string& phase,
                                                  std::shared_ptr<BaseDevice> device,
                                                  int idleSeconds, const Json::Value& command) {
  // Returns 0 when the transport accepted the device, 125 when the registry is not launched, 19
  // for an unknown id, and 22 when the transport declined or the device is of neither type.
  if (!launched_) {
    DC_LOG().Info("DeviceConnections is dead.");
    return 125;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s is not registered", cid.c_str());
    return 19;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the transport starts, because its reports may come at once: UTLaunched passes
    // the command on and UTTerminated the phase.
    record->params["phase"] = phase;
    record->command = command;
  }
  bool accepted = false;
  // The dynamic type selects the launch call. A null device fails both casts and ends as 22.
  if (dynamic_cast<USB::Device*>(device.get()) != nullptr) {
    accepted = record->transport->LaunchUSBServer(device, idleSeconds);
  } else if (dynamic_cast<COM::Device*>(device.get()) != nullptr) {
    accepted = record->transport->LaunchCOMServer(device, idleSeconds);
  } else {
    DC_LOG().Error("Connection #%s has no device to serve", cid.c_str());
  }
  // The device list shows sharing states: report it again either way.
  RefreshDevices();
  return accepted ? 0 : 22;
}

int Session::DeviceConnections::StartDeviceClient(const std::string& cid, const std::string& phase,
                                                  int idleSeconds, const Json::Value& command) {
  // Starts the using end: a COM client if the delegate supplies a virtual port name for the
  // device, otherwise a USB client. The results are those of StartDeviceServer, with 16 added for
  // a port name already in use.
  Delegate* delegate = delegate_.load();
  if (!launched_ || delegate == nullptr) {
    DC_LOG().Error("DeviceConnections is dead.");
    return 125;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s is not registered", cid.c_str());
    return 19;
  }
  std::string nidServer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record->params["phase"] = phase;
    record->command = command;
    nidServer = Text(record->params, "nid_server");
  }
  std::string name;
  if (delegate->DeviceConnectionWantsComportVirtualName(record->devid, nidServer, name)) {
    const std::string self = delegate->GetNodeID();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [otherId, other] : connections_) {
        // Only other connections with this node as client are compared. Without the id test a
        // connection would collide with itself.
        if (otherId == cid || Text(other->params, "nid_client") != self) continue;
        std::string otherName;
        if (delegate->DeviceConnectionWantsComportVirtualName(
                other->devid, Text(other->params, "nid_server"), otherName) &&
            otherName == name) {
          DC_LOG().Error("Virtual serial port '%s' is used by connection #%s", name.c_str(),
                         otherId.c_str());
          return 16;
        }
      }
    }
    return record->transport->LaunchCOMClient(name, idleSeconds) ? 0 : 22;
  }
  return record->transport->LaunchUSBClient(idleSeconds) ? 0 : 22;
}

// Changes ---------------------------------------------------------------------

bool Session::DeviceConnections::SetCompression(const std::string& cid, const std::string& word) {
  // Tells only the transport. The zip value in the record's parameters changes later, when the
  // transport reports through UTUpdated.
  if (!launched_) {
    DC_LOG().Error("DeviceConnections is dead.");
    return false;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  record->transport->SetCompression(protocolv3::daemon::CompressionTypeAsInt(word));
  DC_LOG().Info("Compression of #%s changed to %s", cid.c_str(), word.c_str());
  return true;
}

bool Session::DeviceConnections::SetComportName(const std::string& nid_server,
                                                const std::string& devid,
                                                const std::string& name) {
  if (!launched_) {
    DC_LOG().Error("DeviceConnections is dead.");
    return false;
  }
  std::string cid;
  if (!GetServedConnectionID(nid_server, devid, cid)) return false;
  ConnectionPtr record = Find(cid);
  // The lock is released between the two lookups, so the connection may be gone although its id
  // was just found.
  if (!record) return false;
  record->transport->SetComportName(name);
  DC_LOG().Info("Comport name of #%s changed to %s", cid.c_str(), name.c_str());
  return true;
}

namespace {

enum class Need { kRequired, kOptional };

// Copies one member of the expected type; false when a required one is
// missing or mistyped.
bool CopyMember(const Json::Value& from, Json::Value& to, const char* key, Json::ValueType type,
                Need need) {
  // The return value says whether the caller may go on, not whether something was copied: an
  // optional member that is missing or of the wrong type is left out and still gives true.
  if (!from.isMember(key)) return need == Need::kOptional;
  const Json::Value& member = from[key];
  if (member.type() != type) {
    CV_LOGGER(0).Debug("Type error while copying member %s: expected %d, got %d", key,
                       static_cast<int>(type), static_cast<int>(member.type()));
    return need == Need::kOptional;
  }
  to[key] = member;
  return true;
}

}  // namespace

// Collects the needed members in a separate object and stores it only when complete. Incomplete
// info also wipes what was stored before, so CancelIncomplete will then close the connection; a
// non-object or an unknown id changes nothing.
bool Session::DeviceConnections::SetMasterInfo(const std::string& cid, const Json::Value& info) {
  if (!info.isObject()) {
    DC_LOG().Error("JSON type error");
    return false;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Debug("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  Json::Value master(Json::objectValue);
  // The type is tested before asString, which throws for arrays and objects. Only a redirector
  // link makes redid a required member.
  const bool redirector = info.isMember("link") && info["link"].isString() &&
                          info["link"].asString() == "redirector";
  // The chain stops at the first required member that fails, so the object logged below shows how
  // far the copying came.
  bool ok = CopyMember(info, master, "nid_server", Json::stringValue, Need::kRequired) &&
            CopyMember(info, master, "nid_client", Json::stringValue, Need::kRequired) &&
            CopyMember(info, master, "devid", Json::stringValue, Need::kRequired) &&
            CopyMember(info, master, "link", Json::stringValue, Need::kRequired) &&
            (!redirector ||
             CopyMember(info, master, "redid", Json::stringValue, Need::kRequired)) &&
            CopyMember(info, master, "keepdev", Json::booleanValue, Need::kOptional) &&
            CopyMember(info, master, "zip", Json::stringValue, Need::kRequired) &&
            CopyMember(info, master, "st", Json::stringValue, Need::kRequired);
  DC_LOG().Debug("master info: %s", Styled(master).c_str());
  if (!ok) {
    DC_LOG().Error("master info is incomplete! discard it.");
    DC_LOG().Debug("input info was: %s", Styled(info).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    record->master = Json::Value();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  record->master = std::move(master);
  return true;
}

void Session::DeviceConnections::SetDeviceInfo(const std::string& cid, const Json::Value& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown id is ignored without a log line.
  if (ConnectionPtr found = FindLocked(cid)) found->device = record;
}

// Spreads one node's device list, keyed by device id, over the connections which that node serves.
// A connection whose device is not in the list keeps the info it had.
void Session::DeviceConnections::UpdateDevicesInfoByNode(
    const std::string& nid, const std::map<std::string, Json::Value>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [cid, record] : connections_) {
    if (Text(record->params, "nid_server") != nid) continue;
    auto it = devices.find(record->devid);
    if (it != devices.end()) record->device = it->second;
  }
}

// Queries -----------------------------------------------------------------------

Session::DeviceConnections::ConnectionPtr Session::DeviceConnections::GetConnection(
    const std::string& cid) const {
  return Find(cid);
}

// False for an unknown id and also for a closing connection, which GetKnownConnectionIDs still
// lists.
bool Session::DeviceConnections::IsActive(const std::string& cid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionPtr record = FindLocked(cid);
  return record && !record->closed;
}

// Reads peer without the mutex: Add sets it before the record enters the map, and no method here
// changes it later.
std::string Session::DeviceConnections::GetPeerNodeId(const std::string& cid) const {
  ConnectionPtr record = Find(cid);
  return record ? record->peer : std::string();
}

// Matches server and device whichever node is the client, and returns the first match it meets.
// cid is empty when there is none.
bool Session::DeviceConnections::GetServedConnectionID(const std::string& nid_server,
                                                       const std::string& devid,
                                                       std::string& cid) const {
  cid.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, record] : connections_) {
    if (Text(record->params, "nid_server") == nid_server &&
        Text(record->params, "devid") == devid) {
      cid = id;
      return true;
    }
  }
  return false;
}

// Like GetServedConnectionID, but limited to connections with this node as client. cid has a
// meaning only when the result is true.
bool Session::DeviceConnections::GetClientConnectionID(const std::string& nid_server,
                                                       const std::string& devid,
                                                       std::string& cid) const {
  Delegate* delegate = delegate_.load();
  if (delegate == nullptr) return false;
  cid.clear();
  const std::string self = delegate->GetNodeID();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, record] : connections_) {
    if (Text(record->params, "nid_client") == self &&
        Text(record->params, "nid_server") == nid_server &&
        Text(record->params, "devid") == devid) {
      cid = id;
      return true;
    }
  }
  return false;
}

bool Session::DeviceConnections::GetConnectionInfo(const std::string& cid,
                                                   Json::Value& out) const {
  if (!out.isObject()) {
    DC_LOG().Error("JSON type error");
    return false;
  }
  // Emptied before the lookup, so after an unknown id the caller holds an empty object and no old
  // values.
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionPtr record = FindLocked(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  out = record->params;
  // out is a copy, so the stored parameters keep their key.
  out.removeMember("symmetric_key");
  return true;
}

// Unlike GetConnectionInfo this adds to out and keeps the members already there. The transport is
// asked without holding the mutex.
bool Session::DeviceConnections::GetConnectionStats(const std::string& cid,
                                                    Json::Value& out) const {
  if (!out.isObject()) {
    DC_LOG().Error("JSON type error");
    return false;
  }
  ConnectionPtr record = Find(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  unsigned long long received = 0, sent = 0;
  record->transport->GetStatistics(received, sent);
  // Dividing by 1024.0 keeps fractions: 1536 bytes become 1.5.
  out["kbytes_in"] = static_cast<double>(received) / 1024.0;
  out["kbytes_out"] = static_cast<double>(sent) / 1024.0;
  bool started = false;
  int seconds = 0;
  record->transport->GetIdleTimeout(started, seconds);
  // idle_timeout is written only for a countdown the transport calls started; otherwise this call
  // adds no such member.
  if (started) {
    Json::Value idle(Json::objectValue);
    idle["started"] = true;
    idle["seconds"] = seconds;
    out["idle_timeout"] = idle;
  }
  return true;
}

// Null comes back for an unknown id, and also after SetMasterInfo has discarded incomplete info.
Json::Value Session::DeviceConnections::GetMasterInfo(const std::string& cid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionPtr record = FindLocked(cid);
  if (!record) {
    DC_LOG().Debug("Peer connection #%s is not registered", cid.c_str());
    return Json::Value();
  }
  return record->master;
}

// Includes closing connections. The set is a copy, so a caller can go through it while records
// come and go.
std::unordered_set<std::string> Session::DeviceConnections::GetKnownConnectionIDs() const {
  std::unordered_set<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : connections_) ids.insert(entry.first);
  return ids;
}

// Leaves out connections marked closed, although they stay registered until their transport
// reports its end.
std::unordered_set<std::string> Session::DeviceConnections::GetActiveConnectionIDs() const {
  std::unordered_set<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : connections_)
    if (!entry.second->closed) ids.insert(entry.first);
  return ids;
}

// Transport reports -------------------------------------------------------------

void Session::DeviceConnections::UTLaunched(unsigned id, int code) {
  // Gives back the key used in Add, which let in only ids that survive this round trip.
  const std::string cid = std::to_string(id);
  DC_LOG().Debug("Peer connection #%s was launched.", cid.c_str());
  Json::Value command;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionPtr record = FindLocked(cid);
    if (!record) {
      DC_LOG().Error("Peer connection #%s was not registered", cid.c_str());
      return;
    }
    // A connection being closed stays closed: a launch that raced the close
    // does not bring it back.
    if (record->closed) DC_LOG().Info("Peer connection #%s was launched while closing", cid.c_str());
    // Copied so that the delegate can be called without the mutex; it may call back into methods
    // that lock it.
    command = record->command;
  }
  if (Delegate* delegate = delegate_.load()) delegate->DeviceConnectionWasLaunched(cid, command, code);
}

// Only zip is taken into the record, and a report without it ends here unannounced. The delegate
// receives the parameters exactly as they were reported.
void Session::DeviceConnections::UTUpdated(unsigned id, const Json::Value& params) {
  const std::string cid = std::to_string(id);
  DC_LOG().Debug("Peer connection #%s was updated.", cid.c_str());
  std::string nidServer, devid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionPtr record = FindLocked(cid);
    if (!record) {
      DC_LOG().Error("Peer connection #%s was not registered", cid.c_str());
      return;
    }
    if (!params.isObject() || !params.isMember("zip")) return;
    record->params["zip"] = params["zip"];
    nidServer = Text(record->params, "nid_server");
    devid = Text(record->params, "devid");
  }
  if (Delegate* delegate = delegate_.load())
    delegate->DeviceConnectionParametersUpdated(cid, nidServer, devid, params);
}

// Only marks the record; the removal waits for UTTerminated. The mark keeps Close and
// CancelIncomplete from calling Terminate on a transport that has already closed.
void Session::DeviceConnections::UTClosed(unsigned id, int) {
  const std::string cid = std::to_string(id);
  DC_LOG().Debug("Peer connection #%s was closed.", cid.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionPtr record = FindLocked(cid);
  if (!record) {
    DC_LOG().Error("Peer connection #%s was not registered", cid.c_str());
    return;
  }
  record->closed = true;
}

// Copies what the delegate needs, notifies it while the record is still registered, and removes
// the record afterwards. Since Terminate waits for the removal, it normally clears delegate_ only
// after this notification.
void Session::DeviceConnections::UTTerminated(unsigned id, int reason) {
  const std::string cid = std::to_string(id);
  DC_LOG().Debug("Peer connection #%s was terminated.", cid.c_str());
  std::string devid, nidServer, phase;
  boost::posix_time::ptime registered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionPtr record = FindLocked(cid);
    if (!record) {
      DC_LOG().Debug("Peer connection #%s is not registered", cid.c_str());
      return;
    }
    record->closed = true;
    devid = record->devid;
    nidServer = Text(record->params, "nid_server");
    phase = Text(record->params, "phase");
    registered = record->registered;
  }
  DC_LOG().Info("Notifying about removing connection #%s...", cid.c_str());
  if (Delegate* delegate = delegate_.load()) {
    // Time since Add, passed on in whole seconds: 90.7 s is reported as 90.
    const auto elapsed = boost::posix_time::microsec_clock::universal_time() - registered;
    delegate->DeviceConnectionWasTerminated(cid, devid, nidServer, phase, reason,
                                            static_cast<int64_t>(elapsed.total_seconds()));
  }
  DC_LOG().Info("Notifications about Peer connection #%s removing were sent.", cid.c_str());
  DC_LOG().Info("Removing Peer connection #%s...", cid.c_str());
  // The refresh is aimed before the removal: once the record is gone the
  // registry may be too.
  Core::WorkLoop::Ptr loop;
  Delegate* delegate = delegate_.load();
  if (launched_ && delegate != nullptr) loop = delegate->GetWorkLoop();
  std::function<void()> refresh = options_.refresh_devices;
  // Released after the mutex: it may hold the last reference to the
  // transport, which must not go under it.
  ConnectionPtr record = Take(cid);
  DC_LOG().Info("Peer connection #%s was removed.", cid.c_str());
  // Works on locals alone: after Take a waiting Terminate can finish, so options_ and delegate_
  // must not be read any more.
  if (loop) loop->Perform(std::move(refresh));
}

// Passes the wish on and leaves the record unchanged; ending the connection still takes a call
// such as Close.
void Session::DeviceConnections::UTDisconnect(unsigned id) {
  if (Delegate* delegate = delegate_.load())
    delegate->DeviceConnectionWantsDisconnect(std::to_string(id));
}

}  // namespace corvane
