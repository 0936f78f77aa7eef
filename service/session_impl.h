#pragma once

// The session of one account with the central server: its work loop, the
// node identity, the server link and login, the status flags, the control
// clients and the link connector.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "core/work_loop.h"
#include "net/json_connection.h"
#include "net/ssl_context.h"
#include "peers/device_connector.h"
#include "service/session.h"
#include "service/session_control.h"
#include "service/session_steps.h"
#include "service/session_timings.h"

namespace corvane {

class SessionImpl : public Session,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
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
    std::function<bool()> usb_driver_started;
    std::function<bool()> com_driver_started;
  };
  static void SetSeams(Seams seams);
  static Seams GetSeams();

  SessionImpl(Settings::User::Ptr user, OnLogout onLogout);
  ~SessionImpl() override;

  // Session.
  void Terminate() override;
  Settings::User::Ptr GetUser() const override { return _user; }
  void UpdateDevices(const Devices& devices) override;
  bool AddControlClient(JSON::Connection::Ptr connection) override;

  // Session::Info.
  Data GetInfo() override;
  Core::WorkLoop::Ptr GetWorkLoop() override { return _loop; }
  SSL::Context GetSSLContext() override;
  std::string GetNodeID() const override;
  std::string GetUserTitle() const override { return _user->title; }
  Settings::User::Ptr GetUserSettings() const override { return _user; }

  // Session::Control::Delegate.
  bool ControlRequestsMaster(const Json::Value& message,
                             JSON::Connection::OnAcknowledged onAcknowledged,
                             JSON::Connection::OnResponse onResponse,
                             JSON::Connection::OnError onError) override;
  bool ControlWantsServerLoginStatus() override;
  bool ControlWantsServiceStatus(Json::Value& out) override;

  // Session::DeviceConnector::Delegate: the device-connection and channel
  // parts take these over; until then each is logged and dropped.
  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& command,
                                         IO::Transport::Ptr transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& command,
                                            IO::Transport::Ptr transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                               int code) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                  const std::string& devid,
                                                  const std::string& phase, int code) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, IPv4 address, unsigned short port,
                                        bool connection) override;
  void DeviceConnectorUseChannelAsChat(const std::string& nid,
                                       IO::Transport::Ptr transport) override;
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& symmetric_key) override;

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
  SessionSteps& GetSteps() { return *_steps; }
  const SessionTimings& GetTimings() const { return _timings; }
  bool IsActivated() const { return _activated.load(); }
  bool IsTerminating() const { return _terminating.load(); }
  std::string Email() const;
  // Queues `function` on the session's loop, holding the session.
  bool Post(std::function<void(SessionImpl&)> function, int64_t delay_ms = 0);

  void SetPending(bool devices, bool interfaces, bool mappings);

 private:
  void LaunchLink(IO::Transport::Ptr transport);
  void ReconnectAfterLoss();
  std::string ReadIdentity() const;
  bool IdentityClockIsBehind(const std::string& identity) const;

  const SessionTimings _timings;
  std::mutex _state_guard;
  std::atomic<bool> _activated{false};
  std::atomic<bool> _terminating{false};
  std::mutex _post_guard;  // orders queuing against the start of termination
  std::atomic<bool> _data_valid{false};
  std::atomic<bool> _devices_pending{false};
  std::atomic<bool> _interfaces_pending{false};
  std::atomic<bool> _mappings_pending{false};
  Settings::User::Ptr _user;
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
  SessionSteps::Ptr _steps;
  int _net_info_client = 0;
  int _port_mapper_client = 0;
  unsigned short _port = 0;
  std::bitset<kStatusFlags> _status;
  mutable std::recursive_mutex _status_guard;
  std::atomic<bool> _clock_behind_logged{false};
};

}  // namespace corvane
