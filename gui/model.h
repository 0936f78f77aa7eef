#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "control/proxy_settings.h"
#include "core/team_info.h"
#include "gui/model_lock.h"
#include "gui/model_records.h"

// The GUI's one data model: what the window shows and what the controller
// learns from the control library. The controller writes into it on the
// library's event thread, the window reads it and writes the user's choices
// on the GUI thread; every change is reported through the Delegate.
//
// Three mutexes: the node mutex guards the computers, their device maps and
// the changing fields of their records; the connection mutex the connection
// statuses; the field mutex every other member. The field mutex may be taken
// while the node mutex is held, never the reverse; the connection mutex is
// never held with another. No mutex is held while the delegate is called, so
// a delegate may call back into the model. Nothing here throws for JSON of
// the wrong shape: a member of the wrong type reads as absent.
class CModel {
 public:
  // Implemented by the window; the model never owns or frees it.
  class Delegate {
   public:
    // The computers, device records, busy flags, device states, row errors
    // or the share-settings key changed.
    virtual void RefreshDevices() = 0;
    // The connection status of that device row changed.
    virtual void RefreshConnection(const std::string& node_id, const std::string& device_id) = 0;
    // The e-mail changed.
    virtual void AccountChanged() = 0;
    // The team data or the own nick changed.
    virtual void TitleChanged() = 0;
    // The banner list changed.
    virtual void UpdateBanners() = 0;

   protected:
    ~Delegate() = default;
  };

  struct Banner {
    std::string id;
    std::string text;
    std::string url;
    int severity = 0;
  };

  // The device operations that end with FinishDeviceOperation.
  enum Operation : int {
    kLock = 1,
    kUnlock = 2,
    kSetDisconnectTimeout = 3,
    kConnect = 4,
    kDisconnect = 5,
    kForgetConnection = 7,
    kSendInvite = 10,
    kAcceptInvite = 11,
    kDeleteInvite = 12,
  };

  // The process's model, made at the first call and kept until exit.
  static std::shared_ptr<CModel> Instance();

  // Reads the settings and writes them back normalised (a fresh gui.conf
  // gains them all). Programs use Instance(); tests make their own.
  CModel();
  virtual ~CModel();
  CModel(const CModel&) = delete;
  CModel& operator=(const CModel&) = delete;

  void SetDelegate(Delegate* delegate);

  // Account.
  std::string Email() const;
  // A non-empty e-mail replaces the stored one and is saved; AccountChanged
  // follows either way.
  void SetEmail(const std::string& email);
  // Forgets the e-mail in memory only (gui.conf keeps it); AccountChanged.
  void ClearEmail();
  // This computer's node id; empty or "0" while it has no identity.
  std::string LocalNodeId() const;
  void SetLocalNodeId(const std::string& id);
  // From the account's record ("username", "subacc"); absent until given.
  void SetAccountDetails(const std::string& user_name, bool team_member);
  void ClearAccountDetails();
  bool HasAccountDetails() const;
  std::string AccountUserName() const;  // empty while absent
  bool IsTeamMember() const;            // false while absent
  std::string ServerVersion() const;
  void SetServerVersion(const std::string& version);
  bool UsbDriverOk() const;
  void SetUsbDriverOk(bool ok);
  bool SerialDriverOk() const;
  void SetSerialDriverOk(bool ok);
  // -1 not yet reported, 0 not connected, 1 connected.
  int ServerState() const;
  void SetServerState(int state);
  corvane::control::ProxySettings::Ptr GetProxySettings() const;
  void SetProxySettings(corvane::control::ProxySettings::Ptr settings);
  // What the user typed on the proxy page when the service refused to take
  // it, for the page to show once; null when there is none.
  void SetRefusedProxySettings(corvane::control::ProxySettings::Ptr settings);
  corvane::control::ProxySettings::Ptr TakeRefusedProxySettings();

  // View and option settings; each setter saves its key at once and calls
  // no delegate.
  bool AutoReconnect() const;
  bool KeepDevices() const;
  bool ShowOfflineNodes() const;
  bool ShowUsbDevices() const;
  bool ShowSerialPorts() const;
  bool ShowTraffic() const;
  int DefaultCompression() const;  // 0 none, 1 zlib, 2 lz4
  void SetAutoReconnect(bool on);
  void SetKeepDevices(bool on);
  void SetShowOfflineNodes(bool on);
  void SetShowUsbDevices(bool on);
  void SetShowSerialPorts(bool on);
  void SetShowTraffic(bool on);
  void SetDefaultCompression(int compression);

  // Web pages of the maker's site; built anew at each call.
  std::string AccountPageUrl() const;
  std::string TokensPageUrl() const;
  std::string RecoveryPageUrl() const;
  std::string ContactsPageUrl() const;
  std::string InstallGuideUrl() const;
  std::string UserGuideUrl() const;
  std::string TokenGuideUrl() const;
  std::string RegistrationPageUrl() const;

  // Team.
  void SetTeamInfo(const Json::Value& team);
  // Tells the delegate that the title's parts (team, nick) changed.
  void NotifyTitleChanged();
  corvane::subacc::TeamInfo& Team() { return team_info_; }
  std::string Nick() const;
  void SetNick(const std::string& nick);
  // "@nick" of each active member but the own one.
  std::vector<std::string> GetTeamNicks() const;
  std::string GetDisplayName(const std::string& email) const;
  std::string GetEmailForNick(const std::string& text) const;

  // The row key of the device whose share settings are open; empty if none.
  std::string ShareSettingsKey() const;
  void SetShareSettingsKey(const std::string& key);
  void ClearShareSettingsKey();

  // Banners ("x_banners" of the event "banner").
  void SetBanners(const Json::Value& x_banners);
  void RemoveBanner(const std::string& id, bool notify);
  void CloseBanner(const std::string& id);
  std::vector<Banner> GetBanners() const;  // in id order

  // Computers and devices. Readers of the records' changing fields (busy,
  // state, locked, error, invites, expanded) hold LockNodes() meanwhile.
  void UpdateNode(const Json::Value& comp_info);
  void RemoveNode(const std::string& id);
  std::vector<std::shared_ptr<NodeInfo>> GetOrderedNodes() const;
  std::string GetNodeName(const std::string& id) const;  // "" stands for this computer
  std::shared_ptr<BaseDeviceInfo> FindDevice(const std::string& node_id,
                                             const std::string& device_id) const;
  bool IsOwnAccountNode(const std::string& id) const;
  bool HasOtherNodes() const;
  bool HasConnectedDevices() const;
  ModelLock LockNodes() const;

  // Device row state. MarkDeviceBusy is false when the device is busy
  // already; FinishDeviceOperation false when it was not busy. For a device
  // the model does not hold both refresh the list and give true.
  bool MarkDeviceBusy(const std::string& node_id, const std::string& device_id);
  bool FinishDeviceOperation(const std::string& node_id, const std::string& device_id, int kind,
                             bool ok);
  // An empty device id names the computer's own row.
  void SetRowError(const std::string& node_id, const std::string& device_id,
                   const std::string& header, const std::string& text);
  void CloseRowError(const std::string& node_id, const std::string& device_id);

  // Connections (the event "connection_status").
  void UpdateConnectionStatus(const std::string& node_id, const std::string& device_id,
                              const std::string& connection_id, const std::string& status,
                              const std::string& auto_connect, double kbytes_in,
                              double kbytes_out);
  // A copy of the row's connection record as it is now; null when none.
  std::shared_ptr<ConnectionStatus> GetConnectionStatus(const std::string& node_id,
                                                        const std::string& device_id) const;

  // Forgets what came from the service: ids, e-mail, server state,
  // connections and computers. Banners, team data, nick and settings stay.
  void Reset();

 private:
  template <class Call>
  void Notify(Call call) const;
  template <class Value>
  Value Read(const Value& member) const;
  template <class Value>
  void Write(Value& member, const Value& value);
  void SaveFlag(bool& member, const char* key, bool on);
  // Node mutex held.
  std::shared_ptr<BaseDeviceInfo> FindDeviceLocked(const std::string& node_id,
                                                   const std::string& device_id) const;

  mutable std::mutex node_mutex_;
  std::map<std::string, std::shared_ptr<NodeInfo>> nodes_;

  mutable std::mutex connection_mutex_;
  std::map<std::string, std::shared_ptr<ConnectionStatus>> connection_statuses_;
  std::map<std::string, std::string> connection_ids_;  // row key to connection id

  corvane::subacc::TeamInfo team_info_;

  mutable std::mutex field_mutex_;
  std::string email_;
  std::string local_node_id_;
  bool has_account_details_ = false;
  std::string user_name_;
  bool team_member_ = false;
  std::string server_version_;
  bool usb_driver_ok_ = false;
  bool serial_driver_ok_ = false;
  int server_state_ = -1;
  corvane::control::ProxySettings::Ptr proxy_settings_;
  corvane::control::ProxySettings::Ptr refused_proxy_settings_;
  bool auto_reconnect_ = true;
  bool keep_dev_ = true;
  bool show_offline_nodes_ = true;
  bool show_usb_devices_ = true;
  bool show_serial_ports_ = true;
  bool show_traffic_ = true;
  int default_compression_ = 2;
  std::string share_settings_key_;
  std::string nick_;
  Delegate* delegate_ = nullptr;
  std::map<std::string, Banner> banners_;
};
