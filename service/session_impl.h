#pragma once

// The session of one account with the central server: its work loop, the
// node identity, the server link and login, the status flags, the control
// clients and the link connector.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include "core/logging.h"
#include "core/team_info.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "net/ssl_context.h"
#include "peers/local_interface_state.h"
#include "peers/net_info.h"
#include "peers/port_mapper.h"
#include "peers/chat_manager.h"
#include "peers/device_connections.h"
#include "peers/device_connector.h"
#include "peers/nodes_manager.h"
#include "service/auto_reconnect.h"
#include "service/banner_cache.h"
#include "service/device_invites.h"
#include "service/session.h"
#include "service/multiconn_bwlist.h"
#include "service/session_control.h"
#include "service/session_steps.h"
#include "service/session_timings.h"

namespace corvane {

class SessionImpl : public Session,
                    public Session::ChatManager::Delegate,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
                    public Session::DeviceConnections::Delegate,
                    public Session::NodesManager::Delegate,
                    public std::enable_shared_from_this<SessionImpl> {
 public:
  using Ptr = std::shared_ptr<SessionImpl>;

  enum StatusFlag {
    SSL_CRT_EXISTS = 0,
    SSL_CRT_VALID = 1,
    SERVER_CONNECTED = 2,
    SERVER_LOGGED = 3,
    LISTEN_PORT = 4,
    EXTERNAL_IP = 5,
    USB_DRIVER_OK = 6,
    COM_DRIVER_OK = 7,
  };
  static constexpr int kStatusFlags = 8;
  static const char* const s_status_titles[kStatusFlags];

  // What tests swap: shorter delays, recording doubles of the later steps,
  // the connector's listener, the facades' state.
  struct Seams {
    SessionTimings timings;
    std::function<SessionSteps::Ptr()> make_steps;
    Session::DeviceConnector::Options connector;
    Session::DeviceConnections::Options connections;
    Session::NodesManager::ProbeOptions probes;
    chat::Clock::Ptr chat_clock;
    std::function<bool()> usb_driver_started;
    std::function<bool()> com_driver_started;
    // Stands in for the reachability probe of a local address.
    std::function<Net::NATT::InterfaceState(const boost::asio::ip::address_v4&)> interface_state;
  };
  static void SetSeams(Seams seams);
  static Seams GetSeams();

  SessionImpl(Settings::User::Ptr user, OnLogout onLogout);
  ~SessionImpl() override;

  // Session.
  void Terminate() override;
  Settings::User::Ptr GetUser() const override { return _user; }
  void UpdateDevices(const Devices& devices) override;  // session_devices.cpp
  bool AddControlClient(JSON::Connection::Ptr connection, const std::string& os_user) override;

  // Session::Info.
  Data GetInfo() override;
  Core::WorkLoop::Ptr GetWorkLoop() override { return _loop; }
  SSL::Context GetSSLContext() override;
  std::string GetNodeID() const override;
  std::string GetUserTitle() const override { return _user->title; }
  Settings::User::Ptr GetUserSettings() const override { return _user; }

  // Session::Control::Delegate: the server link and the flags; the other
  // operations are declared in their area's section below.
  bool ControlRequestsMaster(const Json::Value& message,
                             JSON::Connection::OnAcknowledged onAcknowledged,
                             JSON::Connection::OnResponse onResponse,
                             JSON::Connection::OnError onError) override;
  bool ControlWantsServerLoginStatus() override;
  bool ControlWantsServiceStatus(Json::Value& out) override;

  // ---- Node information reports (session_reports.cpp).
  using NetInfoIfaces = Net::Info::Interfaces;
  using NATTMappings = std::set<Net::NATT::MappedEndpoint>;
  Json::Value MakeNodeInfo();
  Json::Value MakeIflistInfo(const NetInfoIfaces* added, const NetInfoIfaces* removed,
                             const bool* udp);
  Json::Value MakeMappingsInfo(const NATTMappings* added, const NATTMappings* removed);
  Json::Value MakeConnectionsInfo() const;
  static Json::Value MakeDirectInfo(const std::map<std::string, bool>& visible);
  // The whole list as additions, after an activation.
  void SendDevicesDiff();
  void SendInterfacesDiff();
  void SendMappingsDiff();
  void SendDevicesDiff(const Devices* added, const Devices* removed);
  void SendInterfacesDiff(const NetInfoIfaces* added, const NetInfoIfaces* removed,
                          const bool* udp);
  void SendMappingsDiff(const NATTMappings* added, const NATTMappings* removed);
  void SendConnectionDiff(const std::string& cid, const std::string& zip);
  void SendInfoNodeVisible(const std::map<std::string, bool>& visible);
  void SendUDPAddr2(const std::string& id, IPv4 address, unsigned short port, bool connection);
  // The watcher's callback, on its loop: changes reach the session's loop as
  // posted tasks.
  void OnNetInfoUpdated(const Net::Info::Interfaces& interfaces);
  // The mapper's callback, on its thread with its locks held: posts.
  void OnMappingsUpdated(const std::set<Net::NATT::MappedEndpoint>& mappings,
                         const std::string& saved);
  void UpdateLocalUDPAddress(const IPv4& address);
  // 0.0.0.0 until an interface from which UDP traversal works is found.
  IPv4 GetLocalUDPAddress() const { return _local_udp_address; }
  bool IsLocalAddress(const std::string& text) const;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, IPv4 address, unsigned short port,
                                        bool connection) override;

  // Called by whoever made the session, once its shared owner holds it: from
  // then on reports may take a reference of their own.
  void OwnerSet() { _owned.store(true, std::memory_order_release); }

 private:
  // Post, also for a report that arrives while the constructor still runs.
  bool PostReport(std::function<void(SessionImpl&)> function);
  unsigned short PeerPort() const;
  void UpdateInterfaceList(const NetInfoIfaces& interfaces);
  void AddExternalAddress(const IPv4& external);
  void UpdateMappingList(const NATTMappings& mappings, const std::string& saved);
  // Touched on the session's loop only.
  NetInfoIfaces _interfaces;
  NATTMappings _mappings;
  IPv4 _local_udp_address = 0;

 public:
  // ---- end of node information reports.

  // ---- Local device list and device ownership (session_devices.cpp).
  bool ControlWantsLocalDevices(std::string& nid, std::string& name,
                                Json::Value& devices) override;
  // Device id -> record; `removed` keys as {"st": "del"}. The full form is
  // the local clients'.
  Json::Value MakeDevlistInfo(const Devices* devices, const Devices* removed, bool full);
  // One node at a time shares a device; any thread.
  static bool SetDeviceOwner(const std::string& devid, std::shared_ptr<SessionImpl> session);
  static std::shared_ptr<SessionImpl> GetDeviceOwner(const std::string& devid);
  static void ClearDeviceOwner(const std::string& devid);

 private:
  bool ServesDevice(const std::string& devid) const;
  // The devices this session offers; touched on the session's loop only.
  Devices _devices;

 public:
  // ---- end of local device list.

  // ---- Device settings from clients (session_settings.cpp). A change that
  // cannot be saved is undone and told to no one.
  using Change = Session::Control::Delegate::Change;
  Change ControlUpdatesDeviceDescription(const std::string& devid,
                                         const std::string& description) override;
  Change ControlUpdatesDeviceStatus(const std::string& devid, bool locked) override;
  bool ControlFindsDeviceLockedOnFirstSight(const std::string& devid) override;
  Change ControlUpdatesDisconnectTimeout(const std::string& devid, int timeout) override;
  int ControlUpdatesComportVirtualName(const std::string& nid, const std::string& devid,
                                       const std::string& name) override;
  Change ControlUpdatesConnectionParameters(const std::string& cid,
                                            const std::string& compression) override;
  bool DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                               const std::string& nid_server,
                                               std::string& name) override;

 private:
  // Passes a changed setting on to the server: a local device as changed or
  // as removed (locked), a connection's compression.
  void ReportDeviceSetting(const std::string& devid, bool removed);
  void ReportConnectionSetting(const std::string& cid, const std::string& compression);

 public:
  // ---- end of device settings.

  // ---- Multi-connection rules (session_multiconn.cpp).
  bool ControlWantsMulticonnBwlist(Json::Value& out) override;
  void ResetBwlist();
  // Installs new lists and tells the clients; nothing in this build sends
  // lists, so they stay empty.
  void SetMulticonnBwlist(const Json::Value& lists);

 private:
  multiconn::Bwlist _bwlist;

 public:
  // ---- end of multi-connection rules.

  // ---- Account model, banners, team, invites, node records (session_accounts.cpp).
  void UpdateAccounts(const Json::Value& x_accs);
  void UpdateNode(const std::string& nid, const std::string& owner_email, const Json::Value& node);
  void UpdateBanners(const Json::Value& x_banners);
  void UpdateTeamInfo(const Json::Value& team);
  void SetTeamInfo(const Json::Value& team);
  void SendInvite(const std::string& devid, const std::string& email);
  void SendDelComp();
  void ClearDeviceInvites();
  void ResendInvites();
  // The invites of own device `devid` as the server reported them, as
  // [{"invid", "to", "st"}, ...]; the local device list shows them.
  Json::Value GetDeviceInvites(const std::string& devid) const;
  bool ControlWantsBanners(Json::Value& out) override;
  // Also what "node_info" tells of the account: a team is held.
  bool ControlWantsTeamInfo(Json::Value& out) override;
  bool ControlWantsNodeInfo(const std::string& nid, Json::Value& out) override;
  void NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) override;
  void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid,
                                           bool visible) override;
  void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible,
                                         bool report) override;

 private:
  void ApplyInvites(const Json::Value& invites, std::set<std::string>& nids);
  BannerCache _banners;
  subacc::TeamInfo _team;
  DeviceInvites _dev_invites;
  std::mutex _visibility_guard;
  std::map<std::string, bool> _visibility_reports;

 public:
  // ---- end of account model.

  // ---- Connection and channel orders (session_orders.cpp; the rows in
  // master_commands_orders.cpp).
  void SendChannelInfo(const std::string& chid, const std::string& phase, const std::string& st,
                       const std::string& tcp_addr);
  // Sets the account's activity and saves the record unless the mark is
  // stored already; a failed save is made again on the next call.
  void MarkAccountActivity();
  bool StoredActivityMark() const;
  // True on the sharing node when a client locked the device.
  bool OrderFindsDeviceLocked(const std::string& devid, const std::string& nid_server);
  // The peer's endpoints that answered, for a direct link.
  Json::Value OrderVisibleEndpoints(const std::string& nid);
  // What the share and attach orders check first: the account's activity is
  // marked, the connection's device and serving node are looked up, and a
  // device locked here is refused ("Device is locked" on `log` at
  // `locked_level`). Null to go on; otherwise the order's answer.
  const char* OrderOpenConnection(const std::string& cid, Core::Logging::Logger& log,
                                  int locked_level, std::string& devid, std::string& nid_server);
  const char* OrderShareDevice(const std::string& cid, const std::string& phase,
                               const Json::Value& message);
  const char* OrderAttachDevice(const std::string& cid, const std::string& phase,
                                const Json::Value& message);
  void OrderStopConnection(const std::string& cid, const std::string& reason,
                           const std::string& phase);
  // ---- end of connection and channel orders.

  // ---- Channels and chat (session_chat.cpp; the launch in session_impl.cpp).
  void LaunchChats();
  void ChatInformsControlAboutStatus(const std::string& nid, const std::string& status) override;
  void ChatInformsControlAboutMessage(const std::string& nid,
                                      const Json::Value& message) override;
  void ChatInformsControlAboutHistory(const std::string& nid, const std::string& status,
                                      const Json::Value& history) override;
  bool ChatRequestsMaster(const Json::Value& request,
                          Session::ChatManager::OnAcknowledged on_acknowledged,
                          Session::ChatManager::OnResponse on_response,
                          Session::ChatManager::OnError on_error) override;
  std::string ChatWantsNodeStatus(const std::string& nid) override;
  bool IsDataValid() override;
  std::string ControlWantsToChat(const Json::Value& command) override;
  bool ControlSendsChatMessage(const Json::Value& command) override;
  bool ControlSendsChatAck(const Json::Value& command) override;
  bool ControlWantsChatStatusAndHistory(const std::string& nid, std::string& status,
                                        Json::Value& history) override;
  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& command,
                                         IO::Transport::Ptr transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                               int code) override;
  void DeviceConnectorUseChannelAsChat(const std::string& nid,
                                       IO::Transport::Ptr transport) override;
  // ---- end of channels and chat.

  // ---- Device connections (session_connections.cpp; the launches in session_impl.cpp).
  void LaunchDeviceConnections();
  void LaunchNodesManager();
  bool HasKnownConnections();
  void CancelIncompleteConnections();
  void SetOfflineMode();
  void OnDeviceConnectionsStatsTimer();
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& command,
                                            IO::Transport::Ptr transport) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                  const std::string& devid,
                                                  const std::string& phase, int code) override;
  void DeviceConnectionParametersUpdated(const std::string& cid, const std::string& nid_server,
                                         const std::string& devid,
                                         const Json::Value& params) override;
  void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command,
                                   int result) override;
  void DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                     const std::string& nid_server, const std::string& phase,
                                     int reason, int64_t durationSeconds) override;
  void DeviceConnectionStateChanged(const std::string& cid) override;
  void DeviceConnectionWantsDisconnect(const std::string& cid) override;
  void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nid_server,
                                           const std::string& devid, const std::string& status,
                                           bool restore) override;
  void NodesManagerUpdatedConnInfo(const std::string& cid, const Json::Value& record) override;
  bool NodesManagerGetConnectionAliveStatus(const std::string& cid) override;
  void NodesManagerUpdatedConnectedDevice(const std::string& cid,
                                          const Json::Value& device) override;
  bool ControlWantsDeviceConnectionsInfo(Json::Value& out) override;
  bool ControlWantsDeviceConnectionStats(const std::string& cid, Json::Value& out) override;
  bool ControlDisconnectsDevice(const std::string& cid) override;
  bool ControlForcesDisconnectDevice(const std::string& cid) override;
  bool ControlWantsDisconnectAll() override;
  bool ControlClosesLocalDeviceConnection(const std::string& devid) override;
  // Builds and sends "conn_info"; nothing without a server link.
  void SendConnectionInfo(const std::string& cid, const std::string& phase, const std::string& st,
                          const std::string& reason, long duration);
  bool DisconnectDevice(const std::string& cid);

  // Connections still carried (session_live_connections.cpp). After a
  // complete account record: each live connection the record did not name
  // goes back into the node model and is reported "connected" again.
  void ReenterLiveConnections();
  // The live connection by which this node attaches that device; empty when
  // there is none.
  std::string LiveClientConnection(const std::string& nid_server, const std::string& devid) const;
  bool ControlFindsDeviceAttached(const std::string& devid, const std::string& nid_server) override;
  // True, logged, when an order for connection `cid` would attach a device
  // that another live connection of this node attaches already.
  bool OrderFindsDeviceAttached(const std::string& cid, const std::string& devid,
                                const std::string& nid_server);

 private:
  // The login flag and the server link as one picture, for reports that run
  // on a connection's own loop while Deactivate may change both.
  struct LinkSnapshot {
    bool activated = false;
    JSON::Connection::Ptr master;
  };
  LinkSnapshot SnapshotLink();
  void SendConnectionInfo(const JSON::Connection::Ptr& master, const std::string& cid,
                          const std::string& phase, const std::string& st,
                          const std::string& reason, long duration);
  // An end report is acted on once per registration of a connection id.
  bool MarkEnded(const std::string& cid);
  void ForgetEnded(const std::string& cid);
  bool ServedByAnotherConnection(const std::string& cid, const std::string& devid);
  static constexpr size_t kEndedRemembered = 256;  // a duplicate comes within seconds
  std::mutex _ended_guard;
  std::unordered_set<std::string> _ended;
  std::deque<std::string> _ended_order;

 public:
  // ---- end of device connections.

  // ---- Keep-device and automatic reconnection (session_keepdev.cpp).
  void OnKeepdevReconnectAgain();
  void TerminateAutoReconnect();
  bool DeviceConnectionWantsReconnect(const std::string& cid) override;
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& symmetric_key) override;
  bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nid,
                                     const std::string& zip) override;
  Change ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nid) override;
  void NodesManagerDisablesDeviceReconnect(const std::string& devid,
                                           const std::string& nid) override;
  bool NodesManagerGetConnectionReconnectFlag(const std::string& cid) override;
  bool NodesManagerGetConnectionEnabledKeepdev(const std::string& cid) override;
  bool SendReconnectDev(const std::string& cid);
  void OnKeepdevReconnect(const std::string& cid);
  // False when nothing changed: no device record or connection to keep, or
  // the record could not be saved (memory then stays as stored).
  bool EnableAutoReconnect(const std::string& devid, const std::string& nid,
                           const std::string& zip);
  // Forgets the remembered connection in memory whatever becomes of the
  // save; false when it could not be saved, and so holds only until a restart.
  bool DisableAutoReconnect(const std::string& devid, const std::string& nid);
  // The deferred-reconnection loop: launched with each application of the
  // own account's data, terminated by deactivation.
  void LaunchAutoReconnect();
  bool AutoReconnectRunning();
  // Queue on that loop; false (nothing queued) while it does not run.
  bool PostAutoReconnect(const std::string& devid, const std::string& nid);
  bool PostDeferAutoReconnect(const std::string& devid, const std::string& nid);
  bool PostUnDeferAutoReconnect(const std::string& nid);
  // On that loop only.
  void DoAutoReconnect(const std::string& devid, const std::string& nid);
  void DoDeferAutoReconnect(const std::string& devid, const std::string& nid);
  void DoUnDeferAutoReconnect(const std::string& nid);
  using DeferredConnectionsNode = AutoReconnect::DeferredConnectionsNode;
  // A device of another node appeared in the node model: when the account
  // remembers a connection to it, an attempt is queued on the loop, at once
  // when the node can be reached directly, else deferred.
  void AutoReconnectAppearedDevice(const std::string& nid, const std::string& devid);

 private:
  // The session as the deferred-reconnection loop sees it.
  struct AutoReconnectDelegate final : AutoReconnect::Delegate {
    explicit AutoReconnectDelegate(SessionImpl& owner) : session(owner) {}
    std::string GetNodeID() const override;
    bool GetConnectionInfo(const std::string& nid, const std::string& devid,
                           Json::Value& out) override;
    bool GetClientConnectionID(const std::string& nid, const std::string& devid,
                               std::string& cid) override;
    bool SendToMaster(const Json::Value& request, JSON::Connection::OnAcknowledged onAcknowledged,
                      JSON::Connection::OnResponse onResponse,
                      JSON::Connection::OnError onError) override;
    void ForgetConnection(const std::string& devid, const std::string& nid) override;
    SessionImpl& session;
  };
  JSON::Connection::Ptr MasterIfActivated();
  AutoReconnect& AutoReconnects();
  void OnReconnectDevError(const std::string& cid, const std::string& err);
  void NotifyListDevs(const std::string& nid);
  std::mutex _auto_reconnect_guard;
  std::unique_ptr<AutoReconnectDelegate> _auto_reconnect_delegate;
  std::unique_ptr<AutoReconnect> _auto_reconnect;

 public:
  // ---- end of keep-device.

  // Status flags.
  void SetStatusFlag(StatusFlag flag, bool value);
  bool CheckStatusFlagChanges_Locked(StatusFlag flag, bool value) const;
  bool GetStatusFlag(StatusFlag flag) const;
  bool FillServiceStatus(Json::Value& out);

  // Server link and login.
  bool ConnectToMasterAsync(int64_t delay_ms);
  bool ConnectToMaster();
  void MasterConnectionChecker();
  void OnMasterConnectionFailure(const std::error_code& error);
  void LoginNode();
  void Activate(const Json::Value& answer);
  void Deactivate();
  void NotifyLogout(const std::string& reason);
  void NotifyRequiredSoftwareUpgrade();

  // Server commands.
  void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& message);
  void AcknowledgeMasterCommand(const Json::Value& message, const std::string& err);

  // Identity and renewal.
  bool SetupIdentity(const std::string& identity);
  void VerifyIdentityExpiration();
  void GetNewCertificate();
  // Days of advance before expiry at which a certificate is renewed.
  static int64_t RenewalAdvanceDays(bool readable, long begin, long end);

  // For the command handlers and the later steps.
  JSON::Connection::Ptr GetMaster() const;
  Session::Control& GetControl() { return _control; }
  Session::DeviceConnector& GetConnector() { return _connector; }
  Session::DeviceConnections& GetConnections() { return _connections; }
  Session::NodesManager& GetNodes() { return _nodes; }
  Session::ChatManager& GetChats() { return *_chats; }
  SessionSteps& GetSteps() { return *_steps; }
  const SessionTimings& GetTimings() const { return _timings; }
  bool IsActivated() const { return _activated.load(); }
  bool IsTerminating() const { return _terminating.load(); }
  std::string Email() const;
  // Queues `function` on the session's loop, holding the session.
  bool Post(std::function<void(SessionImpl&)> function, int64_t delay_ms = 0);
  // Cancels the timers Post armed; what other components queued stays.
  void CancelTimers();
  // Whether `link` is still the server link: what an earlier link queued on
  // the loop is not acted on once that link was replaced or dropped.
  bool IsCurrentMaster(const std::weak_ptr<JSON::Connection>& link) const;
  // Terminates the registry and the chat manager.
  void TerminateComponents();

  void SetPending(bool devices, bool interfaces, bool mappings);

 private:
  void LaunchLink(IO::Transport::Ptr transport);
  void ReconnectAfterLoss();
  std::string ReadIdentity() const;
  // Whether the identity only begins after `checked_at` (seconds), the time
  // read before the validation it explains: a second read could fall after
  // the begin and turn a clock that is behind into a bad certificate.
  static bool IdentityClockIsBehind(const std::string& identity, long checked_at);

  const SessionTimings _timings;
  std::mutex _state_guard;
  std::atomic<bool> _activated{false};
  std::atomic<bool> _terminating{false};
  // The self-pointer is written by make_shared after the constructor: until
  // this is set nobody reads it.
  std::atomic<bool> _owned{false};
  std::mutex _post_guard;  // orders queuing against the start of termination
  std::set<uint64_t> _timers;  // armed by Post, under _post_guard
  std::atomic<bool> _data_valid{false};
  std::atomic<bool> _devices_pending{false};
  std::atomic<bool> _interfaces_pending{false};
  std::atomic<bool> _mappings_pending{false};
  Settings::User::Ptr _user;
  // The activity mark is stored as set; cleared when a save failed or the
  // renewal cleared the mark. Orders, attaching clients and renewals run on
  // different threads.
  std::atomic<bool> _activity_saved{false};
  OnLogout _on_logout;
  std::mutex _logout_guard;
  Core::WorkLoop::Ptr _loop;
  // _ssl_context and _master are read and replaced under _link_guard only.
  mutable std::mutex _link_guard;
  SSL::Context _ssl_context;
  JSON::Connection::Ptr _master;
  mutable std::mutex _info_guard;
  std::string _node_id = "0";
  std::string _server;
  int _level = 0;
  Session::Control _control;
  Session::DeviceConnector _connector;
  Session::DeviceConnections _connections;
  Session::NodesManager _nodes;
  // Held while the node model goes offline and while it is terminated.
  std::mutex _nodes_guard;
  // Shared: its channels' receive chains hold it.
  std::shared_ptr<Session::ChatManager> _chats;
  SessionSteps::Ptr _steps;
  int _net_info_client = 0;
  int _port_mapper_client = 0;
  unsigned short _port = 0;
  std::bitset<kStatusFlags> _status;
  mutable std::recursive_mutex _status_guard;
  std::atomic<bool> _clock_behind_logged{false};
};

}  // namespace corvane
