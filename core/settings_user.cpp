/*
 * Holds account records in memory and stores them as one JSON text under the "users" key.
 * User::Get hands out a shared record per name from the registry and builds it with GetUserInfo
 * and Load; Save collects the members back into JSON, and SetUserInfo puts the result into the
 * text. `users_mutex` guards the registry, `store_mutex` the read-change-write of the text, and
 * each group of members has a mutex of its own. Get holds `users_mutex` while it takes member
 * mutexes, so code that holds one of those must not call Get.
 */
#include "core/settings_user.h"

#include <cstdint>

#include "core/base_device.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::Settings {

namespace {

constexpr const char* kUsersKey = "users";
// In the text each name maps to an object: "email" gives the current account, and each account has
// a member with its record, as in {"n": {"email": "x", "x": {...}}}.
constexpr const char* kEmail = "email";

// The users text as stored: compact JSON and one line feed.
std::string UsersText(const Json::Value& db) { return Core::JsonCompact(db) + "\n"; }

// The records' text as an object; one that is not counts as empty.
void ParseUsers(const std::string& text, Json::Value& db) {
  if (!Core::ParseJson(text, db) || !db.isObject()) db = Json::Value(Json::objectValue);
}

// The object member `key` of `holder` when it is a non-empty object.
const Json::Value* NonEmptyObject(const Json::Value& holder, const char* key) {
  // The const lookup gives jsoncpp's null for a missing key instead of adding one. The pointer is
  // valid only while `holder` lives.
  const Json::Value& member = holder[key];
  return member.isObject() && !member.empty() ? &member : nullptr;
}

}  // namespace

UserRegistry& GetData() {
  static UserRegistry* registry = new UserRegistry;  // outlives every holder
  return *registry;
}

User::User(const std::string& name, const std::string& email_address) : title(name) {
  const Json::Value info = GetUserInfo(name, email_address);
  // An account without a record gives null, and a hand-edited one may be a string, on which the
  // lookups in Load would throw.
  Load(info.isObject() ? info : Json::Value(Json::objectValue));
}

User::~User() = default;

// Entries are added to the maps without clearing them first, so this expects a fresh record.
void User::Load(const Json::Value& info) {
  // Every member is type-checked: the text may have been edited by hand.
  {
    std::lock_guard<std::mutex> lock(fields_mutex);
    email = Core::JsonText(info["email"]);
    id_user = Core::JsonText(info["id_user"]);
    hid = Core::JsonText(info["hid"]);
    nodename = Core::JsonText(info["nodename"]);
    ident = Core::JsonText(info["ident"]);
    // Larger numbers wrap to 16 bits: 65616 becomes 80.
    p2p_port = static_cast<uint16_t>(Core::JsonInt(info["p2p_port"], 0, 0, UINT32_MAX) % 65536);
    activity = Core::JsonBool(info["activity"], false);
    mappings_db = Core::JsonText(info["mappings_db"]);
    node_id = Core::JsonText(info["node_id"]);
    team_nick = Core::JsonText(info["team_nick"]);
    // Save leaves out an empty list, so a missing member becomes "[]" again here.
    if (mappings_db.empty()) mappings_db = "[]";
  }
  if (const auto* locked = NonEmptyObject(info, "locked_devices")) {
    std::lock_guard<std::mutex> lock(locked_devices_mutex);
    for (const auto& devid : locked->getMemberNames())
      locked_devices[devid] = Core::JsonBool((*locked)[devid], false);
    // The set holds just the marked ids, so a stored false adds nothing. Marks are read only when
    // there are locked devices.
    if (const auto* marked = NonEmptyObject(info, "first_sight_locks"))
      for (const auto& devid : marked->getMemberNames())
        if (Core::JsonBool((*marked)[devid], false)) first_sight_locks.insert(devid);
  }
  if (const auto* descriptions = NonEmptyObject(info, "device_descriptions")) {
    std::lock_guard<std::mutex> lock(device_descriptions_mutex);
    for (const auto& devid : descriptions->getMemberNames())
      device_descriptions[devid] = Core::JsonText((*descriptions)[devid]);
  }
  if (const auto* timeouts = NonEmptyObject(info, "disconnect_timeouts")) {
    std::lock_guard<std::mutex> lock(disconnect_timeouts_mutex);
    for (const auto& devid : timeouts->getMemberNames())
      disconnect_timeouts[devid] =
          static_cast<int32_t>(Core::JsonInt((*timeouts)[devid], 0, INT32_MIN, INT32_MAX));
  }
  if (const auto* pending = NonEmptyObject(info, "pending_connections")) {
    std::lock_guard<std::mutex> lock(pending_connections_mutex);
    for (const auto& nid : pending->getMemberNames()) {
      const auto* node = NonEmptyObject(*pending, nid.c_str());
      if (!node) continue;
      auto& entries = pending_connections[nid];
      // Names come in ascending order, so of two ids with the same form
      // the later one wins.
      for (const auto& devid : node->getMemberNames()) {
        const Json::Value& entry = (*node)[devid];
        // A registration is an object; anything else could not be updated.
        if (entry.isObject()) entries[BaseDevice::GetDeviceIdNoSerial(devid)] = entry;
      }
    }
  }
  if (const auto* names = NonEmptyObject(info, "comport_virtual_names")) {
    std::lock_guard<std::mutex> lock(comport_virtual_names_mutex);
    for (const auto& nid : names->getMemberNames()) {
      const auto* node = NonEmptyObject(*names, nid.c_str());
      if (!node) continue;
      auto& entries = comport_virtual_names[nid];
      for (const auto& devid : node->getMemberNames())
        entries[devid] = Core::JsonText((*node)[devid]);
    }
  }
  {
    const Json::Value& stored = info["invites"];
    if (stored.isObject() && !stored.empty()) {
      std::lock_guard<std::mutex> lock(invites_mutex);
      for (const auto& devid : stored.getMemberNames()) {
        const Json::Value& targets = stored[devid];
        if (!targets.isArray() || targets.empty()) continue;
        auto& set = invites[devid];
        // A set, so a target listed twice counts once: ["a", "b", "a"] gives two.
        for (const auto& target : targets) set.insert(Core::JsonText(target));
      }
    }
  }
  if (const auto* names = NonEmptyObject(info, "node_names")) {
    std::lock_guard<std::mutex> lock(node_names_mutex);
    for (const auto& nid : names->getMemberNames())
      node_names[nid] = Core::JsonText((*names)[nid]);
  }
}

User::Ptr User::Get(const std::string& name, const std::string& email_address) {
  UserRegistry& registry = GetData();
  std::lock_guard<std::mutex> lock(registry.users_mutex);
  auto found = registry.users.find(name);
  if (found != registry.users.end()) {
    bool same;
    {
      std::lock_guard<std::mutex> fields(found->second->fields_mutex);
      same = found->second->email == email_address;
    }
    if (same) return found->second;
  }
  // Built with `users_mutex` held, so two threads that ask for the same new name get one record,
  // not two that overwrite each other's saves. A record replaced in the registry lives on for
  // those who hold it.
  Ptr record(new User(name, email_address));
  registry.users[name] = record;
  return record;
}

// Readers take no store mutex: a write replaces the file whole, so a read
// finds the text before it or after it, and one made while a save syncs a
// loaded disk (seconds) does not wait for it, a client's attach included.
std::set<std::string> User::GetTitles() {
  Json::Value db;
  LoadUsersDB(db);
  const auto names = db.getMemberNames();
  return std::set<std::string>(names.begin(), names.end());
}

unsigned User::LoadUsersDB(Json::Value& db) {
  ParseUsers(Global::Get(kUsersKey, "{}"), db);
  return db.size();
}

// With an empty address the name's current account is used. The result is a copy because `db` ends
// with the call, and is null when the account has no record.
Json::Value User::GetUserInfo(const std::string& name, const std::string& email_address) {
  Json::Value db;
  LoadUsersDB(db);
  const Json::Value& user = db[name];
  if (!user.isObject()) return Json::Value(Json::objectValue);
  const std::string account = email_address.empty() ? Core::JsonText(user[kEmail]) : email_address;
  return user[account];
}

bool User::SetUserInfo(const std::string& name, const Json::Value& record) {
  // Covers the read as well as the write: Global::Set locks only its own write, so two saves of
  // different names could otherwise both start from the same text and the later one drop the
  // other's record.
  std::lock_guard<std::mutex> lock(GetData().store_mutex);
  const std::string stored = Global::Get(kUsersKey, "{}");
  Json::Value db;
  ParseUsers(stored, db);
  Json::Value& user = db[name];
  if (!user.isObject()) user = Json::Value(Json::objectValue);
  const std::string account = record.isObject() ? Core::JsonText(record[kEmail]) : std::string();
  // The saved account becomes the current one; records of the name's other accounts stay.
  user[kEmail] = account;
  user[account] = record;
  const std::string text = UsersText(db);
  // A record that the file holds already is not written again: each write
  // syncs the disk, and a login or an update saves records it leaves as
  // they were, on the session's loop, whose commands wait for it.
  if (stored == text) return true;
  return Global::Set(kUsersKey, text);
}

bool User::RemoveUserInfo(const std::string& name) {
  std::lock_guard<std::mutex> lock(GetData().store_mutex);
  Json::Value db;
  LoadUsersDB(db);
  Json::Value& user = db[name];
  // An unknown name is already gone: true, without a write.
  if (!user.isObject()) return true;
  // Only the current account goes; "email" still names it, so a lookup without an address then
  // finds no record.
  const std::string account = Core::JsonText(user[kEmail]);
  // The "email" member names the current account and always stays.
  if (account != kEmail) user.removeMember(account);
  return Global::Set(kUsersKey, UsersText(db));
}

// Each group is copied under its own mutex, one after the other, so the record is no snapshot of a
// single moment, and no two member mutexes are held at once. The result replaces the stored record
// whole: a member left out because it is empty vanishes from the file.
bool User::Save() {
  Json::Value record(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(fields_mutex);
    record["email"] = email;
    record["id_user"] = id_user;
    if (!hid.empty()) record["hid"] = hid;
    if (!nodename.empty()) record["nodename"] = nodename;
    if (!ident.empty()) record["ident"] = ident;
    record["p2p_port"] = static_cast<Json::UInt>(p2p_port);
    record["activity"] = activity;
    record["node_id"] = node_id;
    if (!team_nick.empty()) record["team_nick"] = team_nick;
    if (!mappings_db.empty() && mappings_db != "[]") record["mappings_db"] = mappings_db;
  }
  {
    std::lock_guard<std::mutex> lock(locked_devices_mutex);
    if (!locked_devices.empty()) {
      Json::Value& out = record["locked_devices"] = Json::Value(Json::objectValue);
      for (const auto& [devid, locked] : locked_devices) out[devid] = locked;
    }
    if (!first_sight_locks.empty()) {
      Json::Value& out = record["first_sight_locks"] = Json::Value(Json::objectValue);
      for (const auto& devid : first_sight_locks) out[devid] = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(device_descriptions_mutex);
    // Built apart and added only if something is left: descriptions may all be empty, which would
    // store an empty object.
    Json::Value out(Json::objectValue);
    for (const auto& [devid, description] : device_descriptions)
      if (!description.empty()) out[devid] = description;
    if (!out.empty()) record["device_descriptions"] = out;
  }
  {
    std::lock_guard<std::mutex> lock(disconnect_timeouts_mutex);
    if (!disconnect_timeouts.empty()) {
      Json::Value& out = record["disconnect_timeouts"] = Json::Value(Json::objectValue);
      for (const auto& [devid, timeout] : disconnect_timeouts) out[devid] = timeout;
    }
  }
  {
    std::lock_guard<std::mutex> lock(pending_connections_mutex);
    if (!pending_connections.empty()) {
      Json::Value& out = record["pending_connections"] = Json::Value(Json::objectValue);
      for (const auto& [nid, entries] : pending_connections) {
        Json::Value& node = out[nid] = Json::Value(Json::objectValue);
        for (const auto& [devid, entry] : entries) node[devid] = entry;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(comport_virtual_names_mutex);
    if (!comport_virtual_names.empty()) {
      Json::Value& out = record["comport_virtual_names"] = Json::Value(Json::objectValue);
      for (const auto& [nid, names] : comport_virtual_names) {
        Json::Value& node = out[nid] = Json::Value(Json::objectValue);
        for (const auto& [devid, name] : names) node[devid] = name;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(invites_mutex);
    if (!invites.empty()) {
      Json::Value& out = record["invites"] = Json::Value(Json::objectValue);
      for (const auto& [devid, targets] : invites) {
        Json::Value& list = out[devid] = Json::Value(Json::arrayValue);
        for (const auto& target : targets) list.append(target);
      }
    }
  }
  bool names_changed = false;
  {
    std::lock_guard<std::mutex> lock(node_names_mutex);
    if (!node_names.empty()) {
      Json::Value& out = record["node_names"] = Json::Value(Json::objectValue);
      for (const auto& [nid, name] : node_names) out[nid] = name;
    }
    // Cleared while the names are still locked: cleared later, it could wipe the mark of a name
    // changed after the copy.
    names_changed = node_names_changed.exchange(false);
  }
  // No member mutex is held here, so a slow disk does not block threads that use the record.
  if (SetUserInfo(title, record)) return true;
  // Unwritten names are written by a later save.
  if (names_changed) node_names_changed = true;
  return false;
}

bool User::SaveChange(const std::string& change, const std::function<void()>& undo) {
  if (Save()) return true;
  // `undo` runs with no mutex held by this method, so it can lock the members it restores. The
  // result is false with or without it.
  if (undo) {
    undo();
    CV_LOGGER(0).Warning("The account record of '%s' could not be saved: %s is undone.",
                         title.c_str(), change.c_str());
  } else {
    CV_LOGGER(0).Warning(
        "The account record of '%s' could not be saved: %s holds only until the service stops.",
        title.c_str(), change.c_str());
  }
  return false;
}

// Takes the record out of the stored text only: this object and its registry entry stay, and
// another Save would store it again.
bool User::Remove() { return RemoveUserInfo(title); }

}  // namespace corvane::Settings
