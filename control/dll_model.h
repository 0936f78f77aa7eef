#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "control/waitable_flag.h"

namespace corvane::control {

// The library's cached copy of what the service reported: the pipe, server
// and driver states, this computer's record, the other computers with their
// devices and invites, banners, multi-connection and team data. Setters run
// on the library's work loop; getters run on any thread, return copies and
// wait at most a short fixed time for the first data.
class CDllModel {
 public:
  enum PipeState : int {
    kPipeUnknown = 0,
    kPipeDisconnected = 1,
    kPipeConnected = 2,
    kPipeBusy = 3,
    kPipeUserUnknown = 4,  // the service could not identify this user
    kPipeNoSecureLink = 5,  // this end cannot make the link's TLS context
  };
  enum ServerState : int {
    kServerUnknown = 0,
    kServerLoginRequired = 1,
    kServerDisconnected = 2,
    kServerConnected = 3,
    kServerUpgradeRequired = 4,
  };
  // A driver is neither fine nor missing until the service says which.
  enum DriverState : int { kDriverUnknown = 0, kDriverOk = 1, kDriverMissing = 2 };

  CDllModel();
  ~CDllModel();
  CDllModel(const CDllModel&) = delete;
  CDllModel& operator=(const CDllModel&) = delete;

  // Callbacks are called on the setter's thread, never under the data lock.
  void SetStatusChangedCallback(std::function<void()> callback);
  void SetComputerChangedCallback(std::function<void(const std::string&)> callback);
  void ClearCallbacks();
  void NotifyComputerChanged(const std::string& id);

  // State setters. The pipe counts as connected only once the service has
  // reported its status on it: a link that is up but silent so far is still
  // the disconnected pipe that a waiting client retries.
  void SetPipeState(int state);
  // A new link whose service has not spoken yet; a user the service could
  // not identify stays so until it does.
  void SetPipeAwaitingStatus() {
    if (pipe_state_ != kPipeUserUnknown) SetPipeState(kPipeDisconnected);
  }
  void SetPipeConnected(bool connected) {
    if (connected || (pipe_state_ != kPipeUserUnknown && pipe_state_ != kPipeNoSecureLink))
      SetPipeState(connected ? kPipeConnected : kPipeDisconnected);
  }
  // Kept until a link is up or a later attempt fails for another reason;
  // "pipe_error" of the status says why.
  void SetPipeNoSecureLink(const std::string& problem);
  void SetPipeBusy() { SetPipeState(kPipeBusy); }
  // Kept through the closing that follows, until a link is up again.
  void SetPipeUserUnknown() { SetPipeState(kPipeUserUnknown); }
  void SetBroken(bool broken);
  void SetUsbDriverOk(bool ok);
  void SetSerialDriverOk(bool ok);
  void SetServerConnected(bool connected);
  void SetLoginRequired();
  void SetUpgradeRequired();
  void SetAccountRecord(const Json::Value& record);
  // The other computers whose records the service announced with the
  // account record; the server state counts as known only once each has
  // arrived (with the service's status and the account record, in any order).
  void SetAnnouncedComputers(const std::vector<std::string>& ids);
  void ClearAccountRecord();
  void SetAccountEmail(const std::string& email);
  void SetExternalIpConfirmed(bool confirmed);
  void SetLocalNode(const std::string& nid, const std::string& name);
  void ApplyLocalComputer(const Json::Value& message);
  void ApplyRemoteComputer(const Json::Value& message);
  void SetComputerName(const std::string& nid, const std::string& name);
  void MarkLocalOffline();
  // Merges ("partial": "true") or replaces the banners; returns what changed.
  Json::Value SetBanners(const Json::Value& message);
  void SetMulticonn(const Json::Value& value);
  void ClearMulticonn();
  void SetTeam(const Json::Value& value);
  void ClearTeam();
  void ResetData();
  void ResetIfLocal(const std::string& id);

  // State readers.
  int GetPipeState() const { return pipe_state_; }
  bool IsBroken() const { return broken_; }
  int GetServerState() const { return server_state_; }
  bool IsLocal(const std::string& id) const;
  std::string GetLocalNodeId() const;
  std::string GetAccountEmail() const;
  // The server reports the account's e-mail a moment after the login: while
  // the server is connected and it has not arrived, waits up to `ms` for it.
  // At once (empty when unknown) otherwise, and when the server link goes.
  std::string AwaitAccountEmail(int ms) const;
  Json::Value GetAccountRecord() const;

  // Getters (texts are compact JSON; empty or -1 when there is nothing).
  bool WaitStatusKnown();
  bool IsReady();
  Json::Value GetStatusJson() const;
  std::string GetStatusText();
  std::string GetLocalComputerInfo();
  std::string GetComputerInfo(const std::string& id) const;
  Json::Value GetComputerRecord(const std::string& id) const;
  int GetLocalDeviceList(std::string* out);
  int GetDeviceList(const std::string& id, std::string* out) const;
  std::string GetLocalDeviceInfo(const std::string& devid);
  std::string GetDeviceInfo(const std::string& id, const std::string& devid) const;
  int GetComputerList(const std::string& filter, std::string* out);
  int GetInviteList(const std::string& filter, std::string* out);
  std::string GetInviteInfo(const std::string& invid);
  std::string GetConnectionId(const std::string& nid, const std::string& devid) const;
  // True when another computer's device is listed only by the service's
  // remembered connection to it (a connection record without an id): it
  // waits to be connected again automatically.
  bool IsRememberedOnly(const std::string& nid, const std::string& devid) const;
  bool IsMineOrConnectedHere(const std::string& nid, const std::string& devid) const;
  Json::Value GetMulticonn() const;
  Json::Value GetTeam() const;

  // The library settings file "corvane.cfg" (default connect parameters).
  static std::string GetSettingsPath();
  // The file's object with the defaults it lacks, styled; the compact
  // defaults when it is missing or holds no object.
  std::string ReadSettings() const;
  // The same with a stored "proxy_auth" password shown as "*****".
  std::string ReadSettingsForClient() const;
  std::string GetDefaultCompress() const;
  std::string GetDefaultReconnect() const;
  // The file's "proxy_auth" {"proxy_user", "proxy_passwd"} in the form the
  // connector reads ({"enabled", "user", "passwd"}); null when it names no user.
  Json::Value GetProxyAuth() const;
  // Copies every member of the given object into the file's ("*****" as the
  // proxy password keeps the stored one); false, and the file unchanged,
  // when either is not an object or the write fails.
  bool MergeSettings(const std::string& json) const;

 private:
  using Invites = std::map<std::string, Json::Value>;

  void StatusChanged();
  bool RemoteAnswers() const;
  Invites BuildInvites(const Json::Value& record, const std::string& nid,
                       const std::string& from, const std::string& to) const;
  const Json::Value* FindRecordLocked(const std::string& id) const;
  // Sets *server known* once the server is connected and the account record
  // and every announced computer record have arrived.
  void UpdateServerKnown();
  // Wakes AwaitAccountEmail after the server state left "connected".
  void WakeEmailWaiters();
  // The data wait for one of this computer's records (`flag`); true once it
  // is known.
  bool AwaitLocal(WaitableFlag& flag);

  std::atomic<int> pipe_state_{kPipeUnknown};
  std::atomic<bool> broken_{false};
  std::atomic<int> server_state_{kServerUnknown};
  std::atomic<int> usb_driver_{kDriverUnknown};
  std::atomic<int> serial_driver_{kDriverUnknown};
  std::atomic<bool> account_record_received_{false};

  WaitableFlag status_known_;
  WaitableFlag server_known_;
  WaitableFlag local_id_known_;
  WaitableFlag local_record_known_;

  mutable std::mutex data_mutex_;
  std::string secure_link_problem_;
  Json::Value account_record_;
  std::string account_email_;
  mutable std::condition_variable email_changed_;  // with data_mutex_
  std::string local_id_;
  std::string local_name_;
  std::string external_ip_;
  Json::Value local_record_;
  std::map<std::string, Json::Value> others_;
  std::map<std::string, Invites> invites_;
  std::set<std::string> awaited_;  // announced computers whose records are still missing
  Json::Value banners_{Json::objectValue};

  mutable std::mutex multiconn_mutex_;
  Json::Value multiconn_{Json::objectValue};
  mutable std::mutex team_mutex_;
  Json::Value team_{Json::objectValue};

  mutable std::mutex callback_mutex_;
  std::function<void()> on_status_;
  std::function<void(const std::string&)> on_computer_;
};

}  // namespace corvane::control
