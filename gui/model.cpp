/*
 * Holds the window's shared state: account, settings, team nicks, banners, the computers with
 * their devices, and the state of connections. Plain fields and banners are guarded by
 * field_mutex_, the node tree by node_mutex_ and the connection maps by connection_mutex_;
 * field_mutex_ may be taken while node_mutex_ is held, not the reverse. An update changes its data
 * under the lock, releases it, then calls the delegate through Notify, which reads the new state
 * back through the getters. Settings are written through to GuiSettings as they change. A device
 * operation is bracketed by MarkDeviceBusy and FinishDeviceOperation, and UpdateConnectionStatus
 * drives the same pair for connects the service starts itself.
 */
#include "gui/model.h"

#include <utility>

#include <climits>

#include "control/word_maps.h"
#include "core/json_text.h"
#include "gui/gui_settings.h"
#include "gui/notification_builders.h"
#include "gui/record_builders.h"
#include "gui/web_addresses.h"

namespace {

using corvane::Core::JsonText;
using corvane::control::MemberOf;

}  // namespace

// The function-local static is built on the first call, and the language makes that safe when
// several threads arrive at once. Later calls return the same object.
std::shared_ptr<CModel> CModel::Instance() {
  static const std::shared_ptr<CModel> model = std::make_shared<CModel>();
  return model;
}

// The members are filled without a lock, since no other thread can reach the object before
// Instance() returns it. The proxy record starts as a default one, so the proxy page has something
// to show before the service reports.
CModel::CModel() : proxy_settings_(corvane::control::ProxySettings::Create()) {
  email_ = GuiSettings::Get("email", std::string());
  // The flags read with default 1 and are saved back as 0 or 1.
  const std::pair<const char*, bool*> flags[] = {
      {"auto_reconnect", &auto_reconnect_},       {"keep_dev", &keep_dev_},
      {"show_offline_nodes", &show_offline_nodes_}, {"show_usb_devices", &show_usb_devices_},
      {"show_serial_ports", &show_serial_ports_}, {"show_traffic", &show_traffic_},
  };
  std::map<std::string, std::string> normalised;
  // Any non-zero stored number counts as on: a stored 5 reads as true and is saved back as "1".
  // The values are gathered in one map and handed to GuiSettings in a single call after the loop.
  for (const auto& [key, member] : flags) {
    *member = GuiSettings::Get(key, 1) != 0;
    normalised.emplace(key, *member ? "1" : "0");
  }
  default_compression_ = GuiSettings::Get("default_compression", 2);
  normalised.emplace("default_compression", std::to_string(default_compression_));
  GuiSettings::Set(normalised);
}

CModel::~CModel() = default;

// Runs the call on the thread that made the change. The delegate pointer is copied under
// field_mutex_ and the lock is gone before the call, so the delegate can use the getters. Callers
// must likewise leave their own lock scopes first, because this takes field_mutex_ and then runs
// the delegate's code. With no delegate set it does nothing.
template <class Call>
void CModel::Notify(Call call) const {
  Delegate* delegate = Read(delegate_);
  if (delegate != nullptr) call(*delegate);
}

// Returns a copy made under the lock, so the caller can go on using the value while another thread
// writes the member. Two reads in a row are two separate locks and may straddle a change.
template <class Value>
Value CModel::Read(const Value& member) const {
  ModelLock lock(field_mutex_);
  return member;
}

// Both arguments must deduce the same type, which is why callers pass std::string() and not a bare
// "" to clear a text.
template <class Value>
void CModel::Write(Value& member, const Value& value) {
  ModelLock lock(field_mutex_);
  member = value;
}

// The model does not delete the delegate. Passing null stops later notifications, but does not
// wait for a call that has already copied the pointer.
void CModel::SetDelegate(Delegate* delegate) { Write(delegate_, delegate); }

// Account.

std::string CModel::Email() const { return Read(email_); }

// An empty address leaves both the held and the saved one as they are, yet the delegate is still
// told that the account changed.
void CModel::SetEmail(const std::string& email) {
  if (!email.empty()) {
    Write(email_, email);
    GuiSettings::Set("email", email);
  }
  Notify([](Delegate& d) { d.AccountChanged(); });
}

// Clears the address in memory alone. The saved "email" setting stays, so the constructor finds it
// again at the next start.
void CModel::ClearEmail() {
  Write(email_, std::string());
  Notify([](Delegate& d) { d.AccountChanged(); });
}

std::string CModel::LocalNodeId() const { return Read(local_node_id_); }
void CModel::SetLocalNodeId(const std::string& id) { Write(local_node_id_, id); }

void CModel::SetAccountDetails(const std::string& user_name, bool team_member) {
  // One lock covers all three fields, so a reader that sees the flag set does not then find the
  // name still waiting to be written.
  ModelLock lock(field_mutex_);
  has_account_details_ = true;
  user_name_ = user_name;
  team_member_ = team_member;
}

void CModel::ClearAccountDetails() {
  ModelLock lock(field_mutex_);
  has_account_details_ = false;
  user_name_.clear();
  team_member_ = false;
}

bool CModel::HasAccountDetails() const { return Read(has_account_details_); }
std::string CModel::AccountUserName() const { return Read(user_name_); }
bool CModel::IsTeamMember() const { return Read(team_member_); }
std::string CModel::ServerVersion() const { return Read(server_version_); }
void CModel::SetServerVersion(const std::string& version) { Write(server_version_, version); }
bool CModel::UsbDriverOk() const { return Read(usb_driver_ok_); }
void CModel::SetUsbDriverOk(bool ok) { Write(usb_driver_ok_, ok); }
bool CModel::SerialDriverOk() const { return Read(serial_driver_ok_); }
void CModel::SetSerialDriverOk(bool ok) { Write(serial_driver_ok_, ok); }
int CModel::ServerState() const { return Read(server_state_); }
void CModel::SetServerState(int state) { Write(server_state_, state); }

corvane::control::ProxySettings::Ptr CModel::GetProxySettings() const {
  return Read(proxy_settings_);
}

void CModel::SetProxySettings(corvane::control::ProxySettings::Ptr settings) {
  // Null stands for "nothing known" and is replaced by a default record, so readers of the stored
  // settings need not treat it as a special case.
  if (!settings) settings = corvane::control::ProxySettings::Create();
  Write(proxy_settings_, settings);
}

// Unlike the settings in force, null is kept here as it is: it means that no refused input is
// waiting.
void CModel::SetRefusedProxySettings(corvane::control::ProxySettings::Ptr settings) {
  Write(refused_proxy_settings_, settings);
}

corvane::control::ProxySettings::Ptr CModel::TakeRefusedProxySettings() {
  ModelLock lock(field_mutex_);
  // Reading and clearing happen under one lock, so of two callers just one gets the refused record
  // and the other gets null.
  return std::exchange(refused_proxy_settings_, nullptr);
}

// Settings.

bool CModel::AutoReconnect() const { return Read(auto_reconnect_); }
bool CModel::KeepDevices() const { return Read(keep_dev_); }
bool CModel::ShowOfflineNodes() const { return Read(show_offline_nodes_); }
bool CModel::ShowUsbDevices() const { return Read(show_usb_devices_); }
bool CModel::ShowSerialPorts() const { return Read(show_serial_ports_); }
bool CModel::ShowTraffic() const { return Read(show_traffic_); }
int CModel::DefaultCompression() const { return Read(default_compression_); }

// The member is changed first and the setting written after the lock is released, so readers on
// other threads do not wait for the store. The key must be the one the constructor reads for that
// member, or the choice is lost at the next start.
void CModel::SaveFlag(bool& member, const char* key, bool on) {
  Write(member, on);
  GuiSettings::Set(key, on ? 1 : 0);
}

void CModel::SetAutoReconnect(bool on) { SaveFlag(auto_reconnect_, "auto_reconnect", on); }
void CModel::SetKeepDevices(bool on) { SaveFlag(keep_dev_, "keep_dev", on); }
void CModel::SetShowOfflineNodes(bool on) {
  SaveFlag(show_offline_nodes_, "show_offline_nodes", on);
}
void CModel::SetShowUsbDevices(bool on) { SaveFlag(show_usb_devices_, "show_usb_devices", on); }
void CModel::SetShowSerialPorts(bool on) {
  SaveFlag(show_serial_ports_, "show_serial_ports", on);
}
void CModel::SetShowTraffic(bool on) { SaveFlag(show_traffic_, "show_traffic", on); }

void CModel::SetDefaultCompression(int compression) {
  Write(default_compression_, compression);
  GuiSettings::Set("default_compression", compression);
}

// Web pages.

std::string CModel::AccountPageUrl() const {
  // The address is read at the time of the call, so the link follows a change of account.
  return WebAddressWithEmail(web_paths::kAccount, Email());
}
std::string CModel::TokensPageUrl() const { return WebAddress(web_paths::kTokens); }
std::string CModel::RecoveryPageUrl() const {
  return WebAddressWithEmail(web_paths::kRecovery, Email());
}
std::string CModel::ContactsPageUrl() const { return WebAddress(web_paths::kContacts); }
std::string CModel::InstallGuideUrl() const { return WebAddress(web_paths::kInstallGuide); }
std::string CModel::UserGuideUrl() const { return WebAddress(web_paths::kUserGuide); }
std::string CModel::TokenGuideUrl() const { return WebAddress(web_paths::kTokenGuide); }
std::string CModel::RegistrationPageUrl() const {
  return WebAddress(web_paths::kRegistration);
}

// Team.

void CModel::SetTeamInfo(const Json::Value& team) {
  // The team data must be replaced before the name is looked up, since GetDisplayName searches it.
  team_info_.SetTeamInfo(team);
  const std::string email = Email();
  if (!email.empty()) {
    const std::string name = GetDisplayName(email);
    // A leading '@' marks a name found in the team list: "@ann" stores the nick "ann". Otherwise
    // GetDisplayName gave back the nick already held or the address itself, and the nick is left
    // alone. The comparison with the address covers one that itself begins with '@'.
    if (!name.empty() && name[0] == '@' && name != email) SetNick(name.substr(1));
  }
  Notify([](Delegate& d) { d.TitleChanged(); });
}

void CModel::NotifyTitleChanged() {
  Notify([](Delegate& d) { d.TitleChanged(); });
}

std::string CModel::Nick() const { return Read(nick_); }
void CModel::SetNick(const std::string& nick) { Write(nick_, nick); }

// Leaves out empty nicks and the user's own. With own nick "ann", a list of "ann", "" and "bob"
// gives just "@bob".
std::vector<std::string> CModel::GetTeamNicks() const {
  const std::string own = Nick();
  std::vector<std::string> nicks;
  for (const std::string& nick : team_info_.GetNicksVector(true))
    if (!nick.empty() && nick != own) nicks.push_back("@" + nick);
  return nicks;
}

// Tries the team list first, then the user's own nick if the address is theirs, and falls back to
// the address. The '@' is put on team list names alone, and SetTeamInfo relies on that difference.
std::string CModel::GetDisplayName(const std::string& email) const {
  if (auto member = team_info_.FindMemberByEmail(email)) return "@" + member->nick;
  const std::string nick = Nick();
  if (!nick.empty() && email == Email()) return nick;
  return email;
}

// Accepts a nick with or without '@'. What matches no member comes back without the leading '@',
// so a typed mail address passes through unchanged, while an unknown "@bob" becomes "bob".
std::string CModel::GetEmailForNick(const std::string& text) const {
  const std::string nick = !text.empty() && text[0] == '@' ? text.substr(1) : text;
  if (auto member = team_info_.FindMemberByNick(nick)) return member->email;
  return nick;
}

// Share settings.

std::string CModel::ShareSettingsKey() const { return Read(share_settings_key_); }

void CModel::SetShareSettingsKey(const std::string& key) {
  {
    // The comparison and the change share one lock, so two threads setting the same key cause one
    // refresh. The scope ends before Notify, which takes the same mutex.
    ModelLock lock(field_mutex_);
    if (share_settings_key_ == key) return;
    share_settings_key_ = key;
  }
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

void CModel::ClearShareSettingsKey() {
  Write(share_settings_key_, std::string());
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

// Banners.

void CModel::SetBanners(const Json::Value& x_banners) {
  {
    ModelLock lock(field_mutex_);
    // A partial update is merged into the banners held; any other replaces them all. Holding a and
    // b, a partial update with b no longer valid and a new valid c leaves a and c.
    if (JsonText(MemberOf(x_banners, "partial")) != "true") banners_.clear();
    const Json::Value& banners = MemberOf(x_banners, "banners");
    if (banners.isObject()) {
      for (const std::string& id : banners.getMemberNames()) {
        const Json::Value& banner = banners[id];
        // The type is tested first because looking up a member by name is an error in JsonCpp on
        // an array or a plain value.
        if (!banner.isObject() || JsonText(banner["valid"]) != "true") {
          banners_.erase(id);
          continue;
        }
        // A missing or non-integer severity counts as 0.
        const Json::Value& severity = banner["severity"];
        banners_[id] = Banner{id, JsonText(banner["text"]), JsonText(banner["url"]),
                              severity.isInt() ? severity.asInt() : 0};
      }
    }
  }
  Notify([](Delegate& d) { d.UpdateBanners(); });
}

// The delegate is told only if a banner was really removed, so an unknown id causes no redraw.
void CModel::RemoveBanner(const std::string& id, bool notify) {
  bool removed = false;
  {
    ModelLock lock(field_mutex_);
    removed = banners_.erase(id) > 0;
  }
  if (removed && notify) Notify([](Delegate& d) { d.UpdateBanners(); });
}

// Sends no notification, so the caller has to take the banner off the screen itself.
void CModel::CloseBanner(const std::string& id) { RemoveBanner(id, false); }

std::vector<CModel::Banner> CModel::GetBanners() const {
  ModelLock lock(field_mutex_);
  std::vector<Banner> list;
  for (const auto& [id, banner] : banners_) list.push_back(banner);
  return list;
}

// Computers and devices.

ModelLock CModel::LockNodes() const { return ModelLock(node_mutex_); }

// Builds a fresh record and swaps it in whole, so devices absent from the new report disappear.
// What the report does not carry is copied from the old record: whether the row is expanded, its
// error, and each remaining device's error and busy mark. Without the busy mark, a report arriving
// in mid-operation would make FinishDeviceOperation return false. A computer seen for the first
// time starts expanded.
void CModel::UpdateNode(const Json::Value& comp_info) {
  const bool local = corvane::control::IsTrue(MemberOf(comp_info, "local"));
  const std::string id = JsonText(MemberOf(comp_info, "id_comp"));
  const std::string local_node_id = LocalNodeId();
  {
    ModelLock lock(node_mutex_);
    const auto found = nodes_.find(id);
    const std::shared_ptr<NodeInfo> old = found != nodes_.end() ? found->second : nullptr;
    auto node = MakeNodeInfo(comp_info, old ? old->expanded : true, local_node_id);
    if (old) {
      node->error = old->error;
      for (auto& [device_id, device] : node->devices) {
        const auto before = old->devices.find(device_id);
        if (before == old->devices.end()) continue;
        device->error = before->second->error;
        device->busy = before->second->busy;
      }
    }
    nodes_[id] = node;
  }
  // Set before the refresh, so that GetOrderedNodes already finds this computer and puts it first.
  if (local && !id.empty()) SetLocalNodeId(id);
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

void CModel::RemoveNode(const std::string& id) {
  {
    ModelLock lock(node_mutex_);
    nodes_.erase(id);
  }
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

// Lists this computer first, then online computers with an empty e-mail, then online ones with an
// e-mail, then those offline. The pointers lead to the live records, not to copies, so their
// fields should be read under LockNodes().
std::vector<std::shared_ptr<NodeInfo>> CModel::GetOrderedNodes() const {
  const std::string local_node_id = LocalNodeId();
  ModelLock lock(node_mutex_);
  std::vector<std::shared_ptr<NodeInfo>> ordered;
  std::shared_ptr<NodeInfo> first;
  if (!local_node_id.empty()) {
    const auto local = nodes_.find(local_node_id);
    if (local != nodes_.end()) ordered.push_back(first = local->second);
  }
  // This computer's record is listed once, also while its "local" flag is
  // not (yet) set.
  const auto pass = [&](auto wanted) {
    // The comparison with "first" matters when the local id is known but the record's own flag is
    // still false: without it that computer would appear a second time.
    for (const auto& [id, node] : nodes_)
      if (!node->local && node != first && wanted(*node)) ordered.push_back(node);
  };
  pass([](const NodeInfo& n) { return n.online && n.email.empty(); });
  pass([](const NodeInfo& n) { return n.online && !n.email.empty(); });
  pass([](const NodeInfo& n) { return !n.online; });
  return ordered;
}

std::string CModel::GetNodeName(const std::string& id) const {
  // An empty id means this computer. An id with no record gives an empty name.
  const std::string wanted = id.empty() ? LocalNodeId() : id;
  ModelLock lock(node_mutex_);
  const auto found = nodes_.find(wanted);
  return found != nodes_.end() ? found->second->name : std::string();
}

// The caller must already hold node_mutex_, and should keep it while it uses the device's fields.
// An empty node id means this computer; an unknown node or device gives null.
std::shared_ptr<BaseDeviceInfo> CModel::FindDeviceLocked(const std::string& node_id,
                                                         const std::string& device_id) const {
  // The field mutex under the node mutex: the permitted order.
  const auto node = nodes_.find(node_id.empty() ? LocalNodeId() : node_id);
  if (node == nodes_.end()) return nullptr;
  const auto device = node->second->devices.find(device_id);
  return device != node->second->devices.end() ? device->second : nullptr;
}

std::shared_ptr<BaseDeviceInfo> CModel::FindDevice(const std::string& node_id,
                                                   const std::string& device_id) const {
  ModelLock lock(node_mutex_);
  return FindDeviceLocked(node_id, device_id);
}

// A record with an empty e-mail belongs to the user's own account. An unknown id answers false,
// the same as another account's computer.
bool CModel::IsOwnAccountNode(const std::string& id) const {
  ModelLock lock(node_mutex_);
  const auto found = nodes_.find(id);
  return found != nodes_.end() && found->second->email.empty();
}

bool CModel::HasOtherNodes() const {
  const std::string local_node_id = LocalNodeId();
  ModelLock lock(node_mutex_);
  if (nodes_.empty()) return false;
  if (nodes_.size() >= 2) return true;
  // A single record counts as another computer unless it is this one. While the local id is still
  // empty, a lone record with id "7" therefore answers true.
  return nodes_.begin()->first != local_node_id;
}

bool CModel::HasConnectedDevices() const {
  ModelLock lock(node_mutex_);
  for (const auto& [id, node] : nodes_)
    for (const auto& [device_id, device] : node->devices)
      if (device->state == kDeviceConnected) return true;
  return false;
}

// Device row state.

bool CModel::MarkDeviceBusy(const std::string& node_id, const std::string& device_id) {
  {
    ModelLock lock(node_mutex_);
    const auto device = FindDeviceLocked(node_id, device_id);
    if (device) {
      // The test and the mark are made under one lock, so of two starts on the same device one
      // gets false and must not go on. A device without a record cannot be marked, and the answer
      // is then true.
      if (device->busy) return false;
      device->busy = true;
    }
  }
  Notify([](Delegate& d) { d.RefreshDevices(); });
  return true;
}

// Ends what MarkDeviceBusy began. A known device that is not busy gives false and nothing changes,
// so a second report of the same result is ignored. A failed operation just clears the busy mark;
// the new state is applied on success alone. For example, a successful connect on an online remote
// device clears busy and makes it connected.
bool CModel::FinishDeviceOperation(const std::string& node_id, const std::string& device_id,
                                   int kind, bool ok) {
  bool close_share_settings = false;
  {
    ModelLock lock(node_mutex_);
    const auto device = FindDeviceLocked(node_id, device_id);
    if (device) {
      if (!device->busy) return false;
      device->busy = false;
      if (ok) {
        switch (kind) {
          case kLock:
            if (device->local && !device->locked) device->locked = true;
            // Compared here, while the device is held, but acted on after the lock is released,
            // because ClearShareSettingsKey calls the delegate. Read takes field_mutex_ under
            // node_mutex_, which is the permitted order.
            close_share_settings = Read(share_settings_key_) == device->key;
            break;
          case kUnlock:
            if (device->local && device->locked) device->locked = false;
            break;
          case kConnect:
            if (!device->local && device->state != kDeviceConnected)
              device->state = kDeviceConnected;
            break;
          case kDisconnect:
            if (device->state == kDeviceConnected) device->state = kDeviceOnline;
            break;
          case kForgetConnection:
            device->state = kDeviceOffline;
            break;
          default:
            break;
        }
      }
    }
  }
  if (close_share_settings) ClearShareSettingsKey();
  Notify([](Delegate& d) { d.RefreshDevices(); });
  return true;
}

// An empty device id puts the error on the computer's own row. A new error replaces the one there,
// and if the row has gone meanwhile the error is dropped without a refresh. UpdateNode carries it
// over until CloseRowError removes it.
void CModel::SetRowError(const std::string& node_id, const std::string& device_id,
                         const std::string& header, const std::string& text) {
  auto error = MakeDeviceNotification(node_id, device_id, 2, header, text);
  {
    ModelLock lock(node_mutex_);
    const auto node = nodes_.find(node_id);
    if (node == nodes_.end()) return;
    if (device_id.empty()) {
      node->second->error = error;
    } else {
      const auto device = node->second->devices.find(device_id);
      if (device == node->second->devices.end()) return;
      device->second->error = error;
    }
  }
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

void CModel::CloseRowError(const std::string& node_id, const std::string& device_id) {
  {
    ModelLock lock(node_mutex_);
    const auto node = nodes_.find(node_id);
    if (node == nodes_.end()) return;
    if (device_id.empty()) {
      node->second->error.reset();
    } else {
      const auto device = node->second->devices.find(device_id);
      if (device == node->second->devices.end()) return;
      device->second->error.reset();
    }
  }
  Notify([](Delegate& d) { d.RefreshDevices(); });
}

// Connections.

void CModel::UpdateConnectionStatus(const std::string& node_id, const std::string& device_id,
                                    const std::string& connection_id, const std::string& status,
                                    const std::string& auto_connect, double kbytes_in,
                                    double kbytes_out) {
  // Both ids are needed to name a row, so a report lacking either is ignored whole.
  if (node_id.empty() || device_id.empty()) return;
  const bool aborted = status == "aborted";
  if (aborted) {
    // The node lock is released again before connection_mutex_ is taken below, so the two are not
    // held together and no order between them is needed.
    ModelLock lock(node_mutex_);
    const auto device = FindDeviceLocked(node_id, device_id);
    if (device && device->state == kDeviceConnected) device->state = kDeviceOnline;
  }

  const std::string key = RowKey(node_id, device_id);
  {
    ModelLock lock(connection_mutex_);
    // A row shows one connection at a time. When a report brings a different id, the record of the
    // one shown before is dropped, so records do not pile up with each reconnect.
    const auto shown = connection_ids_.find(key);
    if (shown != connection_ids_.end() && shown->second != connection_id)
      connection_statuses_.erase(shown->second);
    auto found = connection_statuses_.find(connection_id);
    if (found != connection_statuses_.end() && aborted) {
      // The connection is over: its record goes. The row's busy state is
      // still settled below, so a connect the service started never stays
      // busy.
      connection_statuses_.erase(found);
      connection_ids_.erase(key);
    } else {
      if (found == connection_statuses_.end()) {
        auto record = std::make_shared<ConnectionStatus>();
        record->connection_id = connection_id;
        found = connection_statuses_.emplace(connection_id, record).first;
      }
      ConnectionStatus& record = *found->second;
      record.node_id = node_id;
      record.device_id = device_id;
      connection_ids_[key] = connection_id;
      // Empty words and zero counts mean "no news" and leave the record as it was: after 12.5
      // kbytes in, a report with 0 still shows 12.5.
      if (!status.empty()) record.status = status;
      if (!auto_connect.empty()) record.auto_connect = auto_connect == "true";
      if (kbytes_in != 0) record.kbytes_in = kbytes_in;
      if (kbytes_out != 0) record.kbytes_out = kbytes_out;
    }
  }

  // With a non-empty word the record's flag is that word, so the service
  // connects the device itself exactly when it says "true".
  if (auto_connect == "true") {
    // These calls take node_mutex_ and notify the delegate, so they come after the connection lock
    // has ended. On an abort the finish is reported as failed: it clears busy, while the drop from
    // connected to online was already made above.
    if (status == "connecting")
      MarkDeviceBusy(node_id, device_id);
    else if (status == "done")
      FinishDeviceOperation(node_id, device_id, kConnect, true);
    else if (aborted)
      FinishDeviceOperation(node_id, device_id, kConnect, false);
  }
  Notify([&](Delegate& d) { d.RefreshConnection(node_id, device_id); });
}

// Goes from the row to its current connection id and from there to the record; null means the row
// has none.
std::shared_ptr<ConnectionStatus> CModel::GetConnectionStatus(const std::string& node_id,
                                                              const std::string& device_id) const {
  ModelLock lock(connection_mutex_);
  const auto shown = connection_ids_.find(RowKey(node_id, device_id));
  if (shown == connection_ids_.end()) return nullptr;
  const auto found = connection_statuses_.find(shown->second);
  // A copy: the library's thread goes on updating the record under the lock
  // while the row reads this one.
  return found != connection_statuses_.end() ? std::make_shared<ConnectionStatus>(*found->second)
                                             : nullptr;
}

// Forgets the account, the connections and the computers. The saved "email" setting, the share
// settings key, the banners and the team data are not touched here.
void CModel::Reset() {
  {
    ModelLock lock(field_mutex_);
    local_node_id_.clear();
    email_.clear();
  }
  // Sent after the address is cleared and its lock released, so a delegate that asks for Email()
  // now gets an empty text.
  Notify([](Delegate& d) { d.AccountChanged(); });
  Write(server_state_, -1);
  {
    ModelLock lock(connection_mutex_);
    connection_statuses_.clear();
    connection_ids_.clear();
  }
  ModelLock lock(node_mutex_);
  nodes_.clear();
}
