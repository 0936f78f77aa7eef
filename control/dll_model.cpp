/*
 * Caches what the local service reports about the pipe, the server link, the drivers, the account
 * and the computers, and answers the client's getters from that cache. Setters store under
 * data_mutex_, release it and only then call the status or computer callback, so a callback may
 * read the model again. Getters first wait a limited time on flags that the setters raise, then
 * build JSON text under the lock. The pipe, server and driver states are read without that lock,
 * so one answer may combine states from slightly different moments. Losing the pipe empties the
 * cache and lowers the flags for this computer's data, which makes getters wait for the next
 * report.
 */
#include "control/dll_model.h"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "control/computer_filter.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "core/tools.h"
#include "net/json_text.h"

namespace corvane::control {

namespace {

// WaitStatusKnown waits up to three times this long, 450 ms in all.
constexpr int kStatusWaitMs = 150;
// The length of one slice in AwaitLocal, which looks at the pipe and server state again after
// each.
constexpr int kDataWaitMs = 100;
// While the service talks and is logged in, this computer's records are on
// their way: its node_info follows the first status, and its device list
// answers the request the library makes then. On a loaded machine both can
// take longer than a data wait, and a getter that gave up would show a
// computer without devices: it waits on, up to this, while that state holds.
constexpr int kOnItsWayMs = 10000;

std::string Text(const Json::Value& object, const char* key) {
  return Core::JsonText(MemberOf(object, key));
}

// Only null and containers without elements count; a number, a boolean or an empty string does
// not.
bool Empty(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// The result points into `record`, so it may be used only while that record cannot change, which
// for the model's own records means while data_mutex_ is held. The first device with a matching id
// wins.
const Json::Value* FindDevice(const Json::Value& record, const std::string& devid) {
  const Json::Value& devices = MemberOf(record, "devices");
  if (!devices.isArray()) return nullptr;
  for (const Json::Value& device : devices)
    if (Text(device, "id_device") == devid) return &device;
  return nullptr;
}

// Returns the count even when `out` is null. A record without a device array gives 0 and an empty
// array, not an error.
int DeviceIds(const Json::Value& record, std::string* out) {
  Json::Value ids(Json::arrayValue);
  const Json::Value& devices = MemberOf(record, "devices");
  if (devices.isArray())
    for (const Json::Value& device : devices) ids.append(Text(device, "id_device"));
  if (out) *out = JSON::ValueToString(ids);
  return static_cast<int>(ids.size());
}

const char* DriverWord(int state) {
  switch (state) {
    case CDllModel::kDriverOk:
      return "OK";
    case CDllModel::kDriverMissing:
      return "error";
    default:
      return "unknown";
  }
}

int DeviceCount(const Json::Value& record) {
  const Json::Value& devices = MemberOf(record, "devices");
  return devices.isArray() ? static_cast<int>(devices.size()) : 0;
}

}  // namespace

CDllModel::CDllModel() = default;

CDllModel::~CDllModel() { ClearCallbacks(); }

void CDllModel::SetStatusChangedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  on_status_ = std::move(callback);
}

void CDllModel::SetComputerChangedCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  on_computer_ = std::move(callback);
}

// The callbacks are swapped into locals declared outside the locked block, so whatever they
// captured is destroyed after callback_mutex_ is released. A notification that copied its callback
// earlier can still be running when this returns.
void CDllModel::ClearCallbacks() {
  std::function<void()> status;
  std::function<void(const std::string&)> computer;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    status.swap(on_status_);
    computer.swap(on_computer_);
  }
}

// The callback is copied under the lock and called without it, so it may itself set or clear
// callbacks without a deadlock. An empty id, as when this computer's id is not known yet, is not
// announced.
void CDllModel::NotifyComputerChanged(const std::string& id) {
  if (id.empty()) return;
  std::function<void(const std::string&)> computer;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    computer = on_computer_;
  }
  if (computer) computer(id);
}

void CDllModel::StatusChanged() {
  std::function<void()> status;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    status = on_status_;
  }
  if (status) status();
}

// Takes a new pipe state. Repeating the current state announces nothing, but a repeated
// disconnected or no-secure-link state still clears the data. Other states, such as busy, leave
// the cached records alone.
void CDllModel::SetPipeState(int state) {
  const bool anew = state == kPipeDisconnected || state == kPipeNoSecureLink;
  // Before the change is told: a status read for it shows no driver of the
  // service that was.
  if (anew) {
    usb_driver_ = kDriverUnknown;
    serial_driver_ = kDriverUnknown;
  }
  if (state != pipe_state_) {
    // The broken mark belongs to the previous pipe state and must not carry over into a new one.
    broken_ = false;
    pipe_state_ = state;
    status_known_.Set(true);
    StatusChanged();
  } else {
    status_known_.Set(true);
  }
  // Everything reported after a reconnect comes from the service again,
  // the server state included: what the next pipe reports first is current.
  if (anew) {
    ResetData();
    server_state_ = kServerUnknown;
    // The server state has just left connected, so a thread in AwaitAccountEmail can stop waiting.
    WakeEmailWaiters();
  }
}

// The problem text is stored before the state changes, because the status callback may read both
// through GetStatusJson. If the state was already this one, the new text is kept but no change is
// announced.
void CDllModel::SetPipeNoSecureLink(const std::string& problem) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    secure_link_problem_ = problem;
  }
  SetPipeState(kPipeNoSecureLink);
}

void CDllModel::SetBroken(bool broken) {
  if (broken_ == broken) return;
  broken_ = broken;
  status_known_.Set(true);
  StatusChanged();
}

void CDllModel::SetUsbDriverOk(bool ok) {
  const int state = ok ? kDriverOk : kDriverMissing;
  // exchange stores the new state and returns the old one in a single step, so repeated reports
  // stay silent. The first report after unknown counts as a change, even when the driver is
  // missing.
  if (usb_driver_.exchange(state) != state) StatusChanged();
}

void CDllModel::SetSerialDriverOk(bool ok) {
  const int state = ok ? kDriverOk : kDriverMissing;
  if (serial_driver_.exchange(state) != state) StatusChanged();
}

// A connected report announces a change only when the state was something else; a repeated one
// merely checks again whether the first data is complete. A disconnected report also marks this
// computer offline and wakes threads waiting for the account email.
void CDllModel::SetServerConnected(bool connected) {
  if (connected) {
    const int old = server_state_.exchange(kServerConnected);
    if (old != kServerConnected) {
      // Records kept from before a server link came back are stale; those
      // that arrived on this pipe before its first status are current.
      if (old != kServerUnknown) {
        std::lock_guard<std::mutex> lock(data_mutex_);
        others_.clear();
      }
      UpdateServerKnown();
      StatusChanged();
    } else {
      UpdateServerKnown();
    }
    return;
  }
  // Upgrade required outlasts a lost link, since it tells the client more than disconnected would.
  // In that state a disconnected report still runs the steps below, while a repeated plain
  // disconnect returns early.
  if (server_state_ != kServerUpgradeRequired) {
    if (server_state_.exchange(kServerDisconnected) == kServerDisconnected) return;
  }
  WakeEmailWaiters();
  MarkLocalOffline();
  StatusChanged();
}

void CDllModel::SetLoginRequired() {
  ClearAccountRecord();
  server_state_ = kServerLoginRequired;
  WakeEmailWaiters();
  // No account record or computer list is needed to know this state, so the flag is raised
  // directly and not through UpdateServerKnown.
  server_known_.Set(true);
  StatusChanged();
}

void CDllModel::SetUpgradeRequired() {
  ClearAccountRecord();
  server_state_ = kServerUpgradeRequired;
  WakeEmailWaiters();
  server_known_.Set(true);
  StatusChanged();
}

void CDllModel::SetAccountRecord(const Json::Value& record) {
  if (!record.isObject()) return;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    account_record_ = record;
    account_record_received_ = true;
  }
  UpdateServerKnown();
}

// Remembers which announced computers have not arrived yet. With A, B and this computer announced
// and A already stored, only B is awaited; ApplyRemoteComputer removes B when its record comes,
// and UpdateServerKnown can then raise the flag.
void CDllModel::SetAnnouncedComputers(const std::vector<std::string>& ids) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    awaited_.clear();
    for (const std::string& id : ids)
      if (!id.empty() && id != local_id_ && others_.count(id) == 0) awaited_.insert(id);
  }
  UpdateServerKnown();
}

// The server side counts as known once the link is up, the account record has come and no
// announced computer is missing. These arrive in varying order, so each setter that supplies one
// of them calls this. It takes data_mutex_ itself, so callers must have released it.
void CDllModel::UpdateServerKnown() {
  if (server_state_ != kServerConnected) return;
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (account_record_received_ && awaited_.empty()) server_known_.Set(true);
}

void CDllModel::ClearAccountRecord() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  account_record_ = Json::Value();
  account_record_received_ = false;
}

void CDllModel::SetAccountEmail(const std::string& email) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    account_email_ = email;
  }
  // Notifying after the lock is released lets a woken thread take data_mutex_ at once.
  email_changed_.notify_all();
}

void CDllModel::WakeEmailWaiters() {
  // The state is atomic and set outside the lock: taking it here orders the
  // change before a waiter's next look, so no wake-up is lost.
  { std::lock_guard<std::mutex> lock(data_mutex_); }
  email_changed_.notify_all();
}

// GetLocalComputerInfo shows the new value immediately, but the stored record of this computer
// takes it over only with the next ApplyLocalComputer.
void CDllModel::SetExternalIpConfirmed(bool confirmed) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  external_ip_ = confirmed ? "confirmed" : "none";
}

void CDllModel::SetLocalNode(const std::string& nid, const std::string& name) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  // A name is kept even if the id is still missing; an empty name leaves the stored one alone.
  if (!name.empty()) local_name_ = name;
  if (nid.empty()) return;
  local_id_ = nid;
  // A record that came in before this id was known to be the local one must not be listed among
  // the other computers too.
  others_.erase(nid);
  local_id_known_.Set(true);
}

// Collects the invites of all devices in one record, keyed by id_invite; a later entry with the
// same id replaces the earlier one. It reads only its arguments, so it can run while the caller
// holds data_mutex_.
CDllModel::Invites CDllModel::BuildInvites(const Json::Value& record, const std::string& nid,
                                           const std::string& from, const std::string& to) const {
  Invites invites;
  const Json::Value& devices = MemberOf(record, "devices");
  if (!devices.isArray()) return invites;
  for (const Json::Value& device : devices) {
    const Json::Value& entries = MemberOf(device, "invites");
    if (!entries.isArray()) continue;
    for (const Json::Value& entry : entries) {
      Json::Value invite(Json::objectValue);
      // An empty `to` means the entry names the invitee itself.
      invite["from"] = from;
      invite["to"] = to.empty() ? Text(entry, "email") : to;
      invite["id_comp"] = nid;
      invite["id_device"] = MemberOf(device, "id_device");
      CopyMember(entry, "status", invite, "status");
      invites[Text(entry, "id_invite")] = invite;
    }
  }
  return invites;
}

// Stores this computer's record in the form the client sees and announces it if that form changed.
// The lock is released before the flag is raised and the callbacks run.
void CDllModel::ApplyLocalComputer(const Json::Value& message) {
  Json::Value copy = message;
  // The tag belongs to the message, not the computer; left in, it would make equal records compare
  // as different.
  if (copy.isObject()) copy.removeMember("tag");
  bool changed = false;
  bool was_empty = false;
  std::string local_id;
  std::vector<std::string> snapshot;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    Invites invites;
    if (copy.isObject()) {
      copy["local"] = true;
      copy["status"] = "online";
      copy["external_ip"] = external_ip_;
      // Indexing adds a null "devices" member if the message has none, which the device helpers
      // read as no devices.
      Json::Value& devices = copy["devices"];
      if (devices.isArray())
        for (Json::Value& device : devices) {
          if (!HasMemberOf(device, "access")) continue;
          // "deny" becomes locked true and any other access value locked false. A device that does
          // not mention access gets no locked member.
          const bool locked = Text(device, "access") == "deny";
          device.removeMember("access");
          device["locked"] = locked;
        }
      // Building invites needs both the local id and the account email. If either is missing the
      // set stays empty, and it replaces whatever was stored before.
      if (!local_id_.empty() && !account_email_.empty())
        invites = BuildInvites(copy, local_id_, account_email_, "");
    }
    // The stored status takes part in the comparison, so after MarkLocalOffline has set "offline"
    // the same message counts as a change again.
    changed = copy != local_record_;
    was_empty = Empty(local_record_);
    local_record_ = copy;
    if (!local_id_.empty()) invites_[local_id_] = std::move(invites);
    // ApplyRemoteComputer stays silent while there is no local record, so the ids gathered here
    // make up for those announcements. They are copied because others_ may change once the lock is
    // gone.
    if (was_empty)
      for (const auto& [id, record] : others_) snapshot.push_back(id);
    local_id = local_id_;
  }
  local_record_known_.Set(true);
  if (changed) NotifyComputerChanged(local_id);
  // Other computers that arrived before this one are announced now.
  for (const std::string& id : snapshot) NotifyComputerChanged(id);
}

// Stores the record of another computer, rebuilds its invites and crosses it off the awaited list.
// Messages without an id, or with this computer's own id, are ignored; the local record comes only
// through ApplyLocalComputer.
void CDllModel::ApplyRemoteComputer(const Json::Value& message) {
  const std::string id = Text(message, "id_comp");
  if (id.empty()) return;
  bool changed = false;
  bool local_known = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (id == local_id_) return;
    Json::Value copy = message;
    copy.removeMember("tag");
    const auto it = others_.find(id);
    changed = it == others_.end() || it->second != copy;
    others_[id] = copy;
    awaited_.erase(id);
    // A record with an email belongs to another account, so its invites run from that owner to
    // this account. Without one the computer is this account's own, and each entry names its
    // invitee. A record without devices drops the invites kept for it.
    if (!account_email_.empty() && HasMemberOf(copy, "devices")) {
      const std::string owner = Text(copy, "email");
      invites_[id] = owner.empty() ? BuildInvites(copy, id, account_email_, "")
                                   : BuildInvites(copy, id, owner, account_email_);
    } else {
      invites_.erase(id);
    }
    local_known = !Empty(local_record_);
  }
  UpdateServerKnown();
  // Until this computer's record is there, the change is stored silently and announced later by
  // ApplyLocalComputer.
  if (changed && local_known) NotifyComputerChanged(id);
}

// Changes the name inside the stored record, so the next full record with the same name compares
// as equal. An id that matches no computer changes nothing and announces nothing.
void CDllModel::SetComputerName(const std::string& nid, const std::string& name) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (!nid.empty() && nid == local_id_) {
      local_name_ = name;
      if (local_record_.isObject() && Text(local_record_, "comp_name") != name) {
        local_record_["comp_name"] = name;
        changed = true;
      }
    } else {
      const auto it = others_.find(nid);
      if (it != others_.end() && it->second.isObject() && Text(it->second, "comp_name") != name) {
        it->second["comp_name"] = name;
        changed = true;
      }
    }
  }
  if (changed) NotifyComputerChanged(nid);
}

// Edits the record without announcing a computer change; SetServerConnected, which calls this,
// announces a status change instead. The invites of this computer go too, until ApplyLocalComputer
// builds them again.
void CDllModel::MarkLocalOffline() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (local_record_.isObject() && !local_record_.empty()) local_record_["status"] = "offline";
  if (!local_id_.empty()) invites_.erase(local_id_);
}

// Stores the banners and returns what the client must be told. A partial message changes only the
// banners it names and reports those that differ. A full one replaces the set: with a and b stored
// and b and c arriving, the result holds a with valid "false", and b and c as they arrived, even
// if b is unchanged.
Json::Value CDllModel::SetBanners(const Json::Value& message) {
  const Json::Value& banners = MemberOf(message, "banners");
  Json::Value diff(Json::objectValue);
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (Text(message, "partial") == "true") {
    if (!banners.isObject()) return diff;
    for (const std::string& id : banners.getMemberNames()) {
      const Json::Value& value = banners[id];
      const Json::Value& stored = MemberOf(banners_, id.c_str());
      if (value == stored) continue;  // a missing banner counts as null
      banners_[id] = value;
      diff[id] = value;
    }
    return diff;
  }
  for (const std::string& id : banners_.getMemberNames()) {
    Json::Value old = banners_[id].isObject() ? banners_[id] : Json::Value(Json::objectValue);
    old["valid"] = "false";
    diff[id] = old;
  }
  banners_ = banners.isObject() ? banners : Json::Value(Json::objectValue);
  // Runs after the loop over the old set, so a banner present in both overwrites its "false"
  // entry.
  for (const std::string& id : banners_.getMemberNames()) diff[id] = banners_[id];
  return diff;
}

// Has a mutex of its own, so it needs no data_mutex_ and does not wait for getters working on the
// computer records.
void CDllModel::SetMulticonn(const Json::Value& value) {
  std::lock_guard<std::mutex> lock(multiconn_mutex_);
  multiconn_ = value;
}

void CDllModel::ClearMulticonn() { SetMulticonn(Json::Value(Json::objectValue)); }

void CDllModel::SetTeam(const Json::Value& value) {
  std::lock_guard<std::mutex> lock(team_mutex_);
  team_ = value;
}

void CDllModel::ClearTeam() { SetTeam(Json::Value(Json::objectValue)); }

void CDllModel::ResetData() {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    // The flags are lowered in the same locked step that empties the data, so SetLocalNode, which
    // raises its flag under this lock too, cannot interleave with the reset.
    local_id_known_.Set(false);
    local_record_known_.Set(false);
    account_record_received_ = false;
    local_id_.clear();
    local_name_.clear();
    external_ip_.clear();
    account_email_.clear();
    local_record_ = Json::Value();
    others_.clear();
    invites_.clear();
    awaited_.clear();
    account_record_ = Json::Value();
  }
  ClearMulticonn();
  ClearTeam();
}

// IsLocal has released data_mutex_ by the time ResetData takes it; holding it across both would
// deadlock.
void CDllModel::ResetIfLocal(const std::string& id) {
  if (IsLocal(id)) ResetData();
}

bool CDllModel::IsLocal(const std::string& id) const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return !id.empty() && id == local_id_;
}

std::string CDllModel::GetLocalNodeId() const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return local_id_;
}

std::string CDllModel::GetAccountEmail() const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return account_email_;
}

// Returns early once the server is no longer connected, because waiting on makes no sense then.
// The result is empty in that case and after a timeout, unless an email is stored.
std::string CDllModel::AwaitAccountEmail(int ms) const {
  std::unique_lock<std::mutex> lock(data_mutex_);
  email_changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return !account_email_.empty() || server_state_ != kServerConnected;
  });
  return account_email_;
}

Json::Value CDllModel::GetAccountRecord() const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return account_record_;
}

// The callers in the model ignore the result and answer from whatever is known after the wait.
bool CDllModel::WaitStatusKnown() {
  if (!status_known_.Wait(kStatusWaitMs)) return false;
  if (!server_known_.Wait(kStatusWaitMs)) return false;
  return server_known_.Wait(kStatusWaitMs);
}

// Waits in slices of 100 ms. If the pipe or server is down, the first slice is also the last, so
// the getter gives up after about 100 ms. While both are up and the service answers, it goes on
// until a slice ends past the 10000 ms deadline. data_mutex_ must not be held here, since the
// setters need it to deliver the data.
bool CDllModel::AwaitLocal(WaitableFlag& flag) {
  const int64_t deadline = Core::Tools::SteadyTime() + kOnItsWayMs;
  for (bool first = true;; first = false) {
    if (flag.Wait(kDataWaitMs)) return true;
    const bool on_its_way =
        pipe_state_ == kPipeConnected && !broken_ && server_state_ == kServerConnected;
    if (!on_its_way || (!first && Core::Tools::SteadyTime() >= deadline)) return false;
  }
}

// Every part must be confirmed: a driver that is still unknown makes this false just as a missing
// one does.
bool CDllModel::IsReady() {
  WaitStatusKnown();
  return pipe_state_ == kPipeConnected && !broken_ && server_state_ == kServerConnected &&
         usb_driver_ == kDriverOk && serial_driver_ == kDriverOk;
}

// Must be called without data_mutex_, which the no-secure-link case takes to read the problem
// text. States without a case of their own, unknown included, read as disconnected.
Json::Value CDllModel::GetStatusJson() const {
  Json::Value status(Json::objectValue);
  switch (pipe_state_) {
    case kPipeConnected:
      status["pipe"] = broken_ ? "broken" : "connected";
      break;
    case kPipeBusy:
      status["pipe"] = "busy";
      break;
    case kPipeUserUnknown:
      status["pipe"] = "user_unknown";
      break;
    case kPipeNoSecureLink: {
      status["pipe"] = "no_secure_link";
      std::lock_guard<std::mutex> lock(data_mutex_);
      status["pipe_error"] = secure_link_problem_;
      break;
    }
    default:
      status["pipe"] = "disconnected";
  }
  switch (server_state_) {
    case kServerLoginRequired:
      status["server"] = "login_required";
      break;
    case kServerConnected:
      status["server"] = "connected";
      break;
    case kServerUpgradeRequired:
      status["server"] = "server_upgrade_required";
      break;
    default:
      status["server"] = "disconnected";
  }
  status["usb_driver"] = DriverWord(usb_driver_);
  status["serial_driver"] = DriverWord(serial_driver_);
  return status;
}

std::string CDllModel::GetStatusText() {
  WaitStatusKnown();
  // An unknown pipe gives an empty text here, where GetStatusJson alone would say "disconnected".
  if (pipe_state_ == kPipeUnknown) return {};
  return JSON::ValueToString(GetStatusJson());
}

std::string CDllModel::GetLocalComputerInfo() {
  WaitStatusKnown();
  if (pipe_state_ == kPipeBusy) return {};
  AwaitLocal(local_record_known_);
  // The pipe can become busy during the wait, so the check is made again.
  if (pipe_state_ == kPipeBusy) return {};
  Json::Value info(Json::objectValue);
  std::lock_guard<std::mutex> lock(data_mutex_);
  info["local"] = true;
  info["status"] = server_state_ == kServerConnected ? "online" : "offline";
  info["id_comp"] = local_id_;
  info["comp_name"] = local_name_;
  info["external_ip"] = external_ip_;
  // This is the number of devices; the ids come from GetLocalDeviceList.
  info["devices"] = DeviceCount(local_record_);
  return JSON::ValueToString(info);
}

// Either link is enough for the cached records of other computers to be shown; with both down the
// getters report failure even if records are still stored.
bool CDllModel::RemoteAnswers() const {
  return pipe_state_ == kPipeConnected || server_state_ == kServerConnected;
}

std::string CDllModel::GetComputerInfo(const std::string& id) const {
  if (!RemoteAnswers()) return {};
  std::lock_guard<std::mutex> lock(data_mutex_);
  const auto it = others_.find(id);
  if (it == others_.end()) return {};
  const Json::Value& record = it->second;
  Json::Value info(Json::objectValue);
  for (const char* key : {"id_comp", "comp_name", "status", "external_ip"})
    info[key] = MemberOf(record, key);
  // Present only if the record has it, unlike the keys above, which appear as null when missing.
  if (HasMemberOf(record, "email")) info["email"] = MemberOf(record, "email");
  info["devices"] = DeviceCount(record);
  return JSON::ValueToString(info);
}

// The caller must hold data_mutex_ and keep it as long as it uses the pointer, which leads into
// the model's own members. For the local id the record can still be null if no data has arrived.
const Json::Value* CDllModel::FindRecordLocked(const std::string& id) const {
  if (id.empty()) return nullptr;
  if (id == local_id_) return &local_record_;
  const auto it = others_.find(id);
  return it == others_.end() ? nullptr : &it->second;
}

Json::Value CDllModel::GetComputerRecord(const std::string& id) const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  const Json::Value* record = FindRecordLocked(id);
  return record ? *record : Json::Value(Json::objectValue);
}

// Returns -1 only for a busy pipe. If the wait runs out without a record, the answer is 0 and an
// empty array.
int CDllModel::GetLocalDeviceList(std::string* out) {
  AwaitLocal(local_record_known_);
  if (pipe_state_ == kPipeBusy) return -1;
  std::lock_guard<std::mutex> lock(data_mutex_);
  return DeviceIds(local_record_, out);
}

int CDllModel::GetDeviceList(const std::string& id, std::string* out) const {
  if (!RemoteAnswers()) return -1;
  std::lock_guard<std::mutex> lock(data_mutex_);
  const auto it = others_.find(id);
  if (it == others_.end()) return -1;
  return DeviceIds(it->second, out);
}

std::string CDllModel::GetLocalDeviceInfo(const std::string& devid) {
  AwaitLocal(local_record_known_);
  if (pipe_state_ == kPipeBusy) return {};
  std::lock_guard<std::mutex> lock(data_mutex_);
  const Json::Value* device = FindDevice(local_record_, devid);
  return device ? JSON::ValueToString(*device) : std::string();
}

std::string CDllModel::GetDeviceInfo(const std::string& id, const std::string& devid) const {
  if (!RemoteAnswers()) return {};
  std::lock_guard<std::mutex> lock(data_mutex_);
  const auto it = others_.find(id);
  if (it == others_.end()) return {};
  const Json::Value* device = FindDevice(it->second, devid);
  return device ? JSON::ValueToString(*device) : std::string();
}

// Returns the number of ids, or -1 for a bad filter or when the server is needed but not
// connected. With the server down, a filter that includes the local computer still succeeds with
// that one id, provided it is known; a filter without it gives -1.
int CDllModel::GetComputerList(const std::string& text, std::string* out) {
  ComputerFilter filter;
  if (!ParseComputerFilter(text, filter, true)) return -1;
  AwaitLocal(local_id_known_);
  Json::Value ids(Json::arrayValue);
  bool ended = false;
  if (filter.local) {
    AwaitLocal(local_record_known_);
    const std::string local = GetLocalNodeId();
    if (!local.empty()) {
      ids.append(local);
      ended = server_state_ != kServerConnected;
    }
  }
  if (!ended) {
    if (server_state_ != kServerConnected) return -1;
    std::lock_guard<std::mutex> lock(data_mutex_);
    for (const auto& [id, record] : others_) {
      // A status other than online, offline or deleted passes both status filters.
      const std::string status = Text(record, "status");
      if (status == "deleted") continue;
      if (status == "online" && !filter.online) continue;
      if (status == "offline" && !filter.offline) continue;
      // Computers without an email are this account's own and follow `remote`; those with one
      // follow `other`.
      if (Text(record, "email").empty() ? !filter.remote : !filter.other) continue;
      ids.append(id);
    }
  }
  if (out) *out = JSON::ValueToString(ids);
  return static_cast<int>(ids.size());
}

// Follows the same pattern as GetComputerList, but collects invite ids and ignores the online and
// offline filters. With the server down and the local id known, a filter that includes the local
// computer gives its invites alone, possibly 0.
int CDllModel::GetInviteList(const std::string& text, std::string* out) {
  ComputerFilter filter;
  if (!ParseComputerFilter(text, filter, false)) return -1;
  AwaitLocal(local_id_known_);
  Json::Value ids(Json::arrayValue);
  bool ended = false;
  if (filter.local) {
    AwaitLocal(local_record_known_);
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (!local_id_.empty()) {
      const auto it = invites_.find(local_id_);
      if (it != invites_.end())
        for (const auto& [invid, invite] : it->second) ids.append(invid);
      ended = server_state_ != kServerConnected;
    }
  }
  if (!ended) {
    if (server_state_ != kServerConnected) return -1;
    std::lock_guard<std::mutex> lock(data_mutex_);
    for (const auto& [id, record] : others_) {
      if (Text(record, "status") == "deleted") continue;
      if (Text(record, "email").empty() ? !filter.remote : !filter.other) continue;
      const auto it = invites_.find(id);
      if (it == invites_.end()) continue;
      for (const auto& [invid, invite] : it->second) ids.append(invid);
    }
  }
  if (out) *out = JSON::ValueToString(ids);
  return static_cast<int>(ids.size());
}

// Looks at this computer's invites first, then at the others. Going through others_ and not
// invites_ skips invites whose computer is no longer stored, as after SetServerConnected has
// cleared others_.
std::string CDllModel::GetInviteInfo(const std::string& invid) {
  AwaitLocal(local_record_known_);
  if (!RemoteAnswers()) return {};
  std::lock_guard<std::mutex> lock(data_mutex_);
  const auto local = invites_.find(local_id_);
  if (!local_id_.empty() && local != invites_.end()) {
    const auto hit = local->second.find(invid);
    if (hit != local->second.end()) return JSON::ValueToString(hit->second);
  }
  for (const auto& [id, record] : others_) {
    const auto entry = invites_.find(id);
    if (entry == invites_.end()) continue;
    const auto hit = entry->second.find(invid);
    if (hit != entry->second.end()) return JSON::ValueToString(hit->second);
  }
  return {};
}

// Empty if the computer, the device or its connect_info is missing.
std::string CDllModel::GetConnectionId(const std::string& nid, const std::string& devid) const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  const Json::Value* record = FindRecordLocked(nid);
  const Json::Value* device = record ? FindDevice(*record, devid) : nullptr;
  if (!device) return {};
  const Json::Value& info = MemberOf(*device, "connect_info");
  return info.isObject() ? Text(info, "id_connection") : std::string();
}

// True for a device of another computer that has a connect_info without a connection id. Without
// any connect_info it is false, and so it is for this computer's own devices.
bool CDllModel::IsRememberedOnly(const std::string& nid, const std::string& devid) const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (nid.empty() || nid == local_id_) return false;
  const auto it = others_.find(nid);
  const Json::Value* device = it == others_.end() ? nullptr : FindDevice(it->second, devid);
  if (!device) return false;
  const Json::Value& info = MemberOf(*device, "connect_info");
  return info.isObject() && Text(info, "id_connection").empty();
}

bool CDllModel::IsMineOrConnectedHere(const std::string& nid, const std::string& devid) const {
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (!nid.empty() && nid == local_id_) return true;
  const auto it = others_.find(nid);
  if (it == others_.end()) return false;
  const Json::Value* device = FindDevice(it->second, devid);
  if (!device) return false;
  const Json::Value& info = MemberOf(*device, "connect_info");
  // The check for an empty local id keeps a missing id_comp_client from matching an id that is not
  // known yet.
  return info.isObject() && !local_id_.empty() && Text(info, "id_comp_client") == local_id_;
}

// Anything stored that is not an object is returned as an empty object, so callers can rely on the
// type.
Json::Value CDllModel::GetMulticonn() const {
  std::lock_guard<std::mutex> lock(multiconn_mutex_);
  return multiconn_.isObject() ? multiconn_ : Json::Value(Json::objectValue);
}

Json::Value CDllModel::GetTeam() const {
  std::lock_guard<std::mutex> lock(team_mutex_);
  return team_.isObject() ? team_ : Json::Value(Json::objectValue);
}

}  // namespace corvane::control
