#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

namespace corvane::Settings {

// The persistent state of one account of one local OS user, kept by the
// service. All records live in one JSON text under the configuration key
// "users" (a secret key: it holds the node identities, so it is stored in the
// service's own file). Holders change the public fields under their mutex
// and call Save.
class User {
 public:
  using Ptr = std::shared_ptr<User>;

  // The record of OS user `name` for account `email` ("" = the current
  // account). Returns the registered record when its e-mail address equals
  // `email` exactly; otherwise loads a fresh one and registers it.
  static Ptr Get(const std::string& name, const std::string& email);
  // OS user names with a member in the stored text.
  static std::set<std::string> GetTitles();
  // The parsed "users" text in `db` (an empty object when it does not parse
  // or is not an object) and the number of OS users in it. A caller that
  // writes back what it read holds the store mutex.
  static unsigned LoadUsersDB(Json::Value& db);
  // The stored record of (`name`, `email`; "" = current): an empty object
  // when the OS user has none, null when the account is missing.
  static Json::Value GetUserInfo(const std::string& name, const std::string& email);
  // Stores `record` under its "email" for `name` and makes it current.
  // False when the configuration could not be written.
  static bool SetUserInfo(const std::string& name, const Json::Value& record);
  // Removes the current account's record of `name`; "email" stays.
  static bool RemoveUserInfo(const std::string& name);

  virtual ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Writes the record back and makes its account current. False when the
  // write failed.
  bool Save();
  // Save after one change, `change` naming it for the log. When the write
  // fails: logs a warning, runs `undo` (which puts the change back, so that
  // memory holds what the next start reads) and returns false. Without
  // `undo` the change stays in memory only, and the warning says so.
  bool SaveChange(const std::string& change, const std::function<void()>& undo = nullptr);
  bool Remove();

  // --- Pending connections: keyed by node id, then by the device id
  // without its serial part. Memory only; the caller saves.
  void AddPendingConnection(const Json::Value& params, const std::string& devid,
                            const std::string& nid, const std::string& zip,
                            const std::string& redid, bool keepdev);
  bool GetPendingConnection(const std::string& devid, const std::string& nid, Json::Value& out);
  std::set<Json::Value> GetPendingConnections(const std::string& nid);
  bool UpdatePendingConnection(const std::string& devid, const std::string& nid,
                               const std::string& zip, const std::string& redid);
  bool UpdatePendingConnectionDevInfo(const std::string& devid, const std::string& nid,
                                      const Json::Value& info);
  // The new count of attempts; 0 when there is no such registration.
  int IncrementReconnections(const std::string& devid, const std::string& nid);
  void RemovePendingConnection(const std::string& devid, const std::string& nid);
  // Puts back a registration as GetPendingConnection gave it; null removes it.
  void PutPendingConnection(const std::string& devid, const std::string& nid,
                            const Json::Value& entry);

  // --- Virtual names of remote serial ports.
  void SetComportVirtualName(const std::string& devid, const std::string& nid,
                             const std::string& name);
  // The stored name; for a "COM/" id without one, the port name.
  std::string GetComportVirtualName(const std::string& devid, const std::string& nid);

  // --- Display names of the account's other nodes.
  // True (and `node_names_changed` set) when the name was new or different.
  bool SetCachedNodeName(const std::string& nid, const std::string& name);
  std::string GetCachedNodeName(const std::string& nid) const;

  // --- Per-device lock and description.
  bool DeviceLocked(const std::string& devid) const;
  // With `keepExisting` this is the lock a keyboard or mouse gets when first
  // seen: an entry made that way is marked, and only an administrator may
  // lift it. Without, a client's change: it overwrites and drops the mark.
  void SetDeviceLocked(const std::string& devid, bool locked, bool keepExisting);
  bool DeviceLockedOnFirstSight(const std::string& devid) const;
  std::string GetDeviceDescription(const std::string& devid);
  // Seconds; 0 when none is set.
  int32_t GetDisconnectTimeout(const std::string& devid) const;

  // --- Logout reasons, by OS user, under "logout_reasons".
  // The caller holds s_logout_reason_guard.
  static Json::Value LoadLogoutReasons();
  // Stores (or, for an empty reason, removes) `name`'s reason; false when the
  // configuration could not be written.
  static bool SetLogoutReason(const std::string& name, const std::string& reason);
  // Hands out `name`'s reason once: it is removed as it is read.
  static std::string GetLogoutReason(const std::string& name);
  static std::mutex s_logout_reason_guard;

  const std::string title;

  // Guarded by fields_mutex.
  std::string nodename;
  std::string email;
  std::string id_user;
  std::string hid;
  std::string ident;
  uint16_t p2p_port = 0;
  bool activity = false;
  std::string node_id;
  std::string mappings_db;
  std::string team_nick;
  mutable std::mutex fields_mutex;

  std::map<std::string, std::set<std::string>> invites;
  mutable std::mutex invites_mutex;
  std::map<std::string, bool> locked_devices;
  std::set<std::string> first_sight_locks;  // also under locked_devices_mutex
  mutable std::mutex locked_devices_mutex;
  std::map<std::string, std::string> device_descriptions;
  mutable std::mutex device_descriptions_mutex;
  std::map<std::string, int32_t> disconnect_timeouts;
  mutable std::mutex disconnect_timeouts_mutex;
  std::map<std::string, std::map<std::string, Json::Value>> pending_connections;
  mutable std::mutex pending_connections_mutex;
  std::map<std::string, std::map<std::string, std::string>> comport_virtual_names;
  mutable std::mutex comport_virtual_names_mutex;
  std::map<std::string, std::string> node_names;
  mutable std::mutex node_names_mutex;
  // Set when a cached node name is added or changed, cleared by a Save that
  // wrote; read without the lock.
  std::atomic<bool> node_names_changed{false};

 private:
  User(const std::string& name, const std::string& email);
  void Load(const Json::Value& info);
};

// The process-wide registry of records; never destroyed.
struct UserRegistry {
  std::map<std::string, User::Ptr> users;
  std::mutex users_mutex;   // held by User::Get for its whole run
  std::mutex store_mutex;   // serialises read-modify-writes of "users"
};
UserRegistry& GetData();

}  // namespace corvane::Settings
