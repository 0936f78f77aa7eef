#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/base_device.h"
#include "core/work_loop.h"
#include "net/io_transport.h"
#include "peers/session_info.h"
#include "usb/devices/usb_transport.h"

namespace corvane {

class TransportReportGate;

// The device connections of one session: every device link the link
// connector established, with the USB transport that carries the device over
// it. Runs on the session's work loop, except the transport reports that the
// transport makes on its own loop (UTTerminated, UTReconnecting,
// UTDisconnect). Connections made with "keepdev" keep their device across a
// link loss: the registry asks the session to have the link re-made and hands
// the new link to the waiting transport.
class Session::DeviceConnections final : public USB::Transport::Delegate {
 public:
  class Delegate : public Session::Info {
   public:
    virtual void DeviceConnectionParametersUpdated(const std::string& cid,
                                                   const std::string& nid_server,
                                                   const std::string& devid,
                                                   const Json::Value& params) = 0;
    virtual void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command,
                                             int code) = 0;
    virtual void DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                               const std::string& nid_server,
                                               const std::string& phase, int reason,
                                               int64_t durationSeconds) = 0;
    virtual void DeviceConnectionStateChanged(const std::string& cid) = 0;
    virtual void DeviceConnectionWantsDisconnect(const std::string& cid) = 0;
    virtual bool DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                                         const std::string& nid_server,
                                                         std::string& name) = 0;
    virtual bool DeviceConnectionWantsReconnect(const std::string& cid) = 0;
  };

  // One connection. The registry's mutex guards the JSON fields and `closed`;
  // the ids and the transport do not change after `Add`.
  struct Connection {
    std::string id;
    std::string devid;
    std::string peer;  // the node at the other end
    Json::Value params{Json::objectValue};
    Json::Value command{Json::objectValue};  // the order that started the device end
    Json::Value master;                      // the server's record, validated
    Json::Value device;                      // the device's record from the peer's list
    std::shared_ptr<USB::Transport> transport;
    bool closed = false;
    boost::posix_time::ptime registered;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  using TransportFactory = std::function<std::shared_ptr<USB::Transport>(
      unsigned id, int compression, bool keepdev, IO::Transport::Ptr link,
      std::shared_ptr<USB::Transport::Delegate> delegate, Core::WorkLoop::Ptr loop)>;

  // Seams; the defaults are what the service uses.
  struct Options {
    // Default: USB::Transport::Create.
    TransportFactory make_transport;
    // Reports the local device list again. Default: USB::Notifications::TriggerCallback.
    std::function<void()> refresh_devices;
    // How long Terminate waits for the transports to report their end.
    int64_t terminate_wait_ms = 30000;
  };

  DeviceConnections();
  explicit DeviceConnections(Options options);
  // Terminates what is left.
  ~DeviceConnections() override;
  DeviceConnections(const DeviceConnections&) = delete;
  DeviceConnections& operator=(const DeviceConnections&) = delete;

  // Lifecycle.
  bool Launch(Delegate* delegate);
  void Terminate();
  void CancelIncomplete();

  // Registration.
  bool Add(const std::string& cid, const Json::Value& params, IO::Transport::Ptr link);
  bool Close(const std::string& cid);
  bool RemoveConnection(const std::string& cid);

  // Starting the device end: 0 started, 16 virtual serial-port name taken,
  // 19 not registered, 22 refused, 125 not launched.
  int StartDeviceServer(const std::string& cid, const std::string& phase,
                        std::shared_ptr<BaseDevice> device, int idleSeconds,
                        const Json::Value& command);
  int StartDeviceClient(const std::string& cid, const std::string& phase, int idleSeconds,
                        const Json::Value& command);

  // Changes.
  bool SetCompression(const std::string& cid, const std::string& word);
  bool SetComportName(const std::string& nid_server, const std::string& devid,
                      const std::string& name);
  bool SetMasterInfo(const std::string& cid, const Json::Value& info);
  void SetDeviceInfo(const std::string& cid, const Json::Value& record);
  void UpdateDevicesInfoByNode(const std::string& nid, const std::map<std::string, Json::Value>& devices);

  // Queries.
  ConnectionPtr GetConnection(const std::string& cid) const;
  bool IsActive(const std::string& cid) const;
  std::string GetPeerNodeId(const std::string& cid) const;
  bool GetServedConnectionID(const std::string& nid_server, const std::string& devid,
                             std::string& cid) const;
  bool GetClientConnectionID(const std::string& nid_server, const std::string& devid,
                             std::string& cid) const;
  // The parameters, without the link's key: the copy may reach control clients.
  bool GetConnectionInfo(const std::string& cid, Json::Value& out) const;
  bool GetConnectionStats(const std::string& cid, Json::Value& out) const;
  Json::Value GetMasterInfo(const std::string& cid) const;
  std::unordered_set<std::string> GetKnownConnectionIDs() const;
  std::unordered_set<std::string> GetActiveConnectionIDs() const;

  // Keep-device reconnection.
  bool DoReconnect(const std::string& cid);
  void OnKeepdevReconnectAgain();
  void OnKeepdevReconnectToNode(const std::string& nid);
  bool SetIoTransport(const std::string& cid, IO::Transport::Ptr link, const std::string& key);
  bool DisableKeepdev(const std::string& cid);
  bool IsWaitingReconnect(const std::string& cid) const;
  bool IsKeepdevEnabled(const std::string& cid) const;
  std::map<std::string, Json::Value> GetKeepdevConnectionsByNode(const std::string& nid) const;

  // USB::Transport::Delegate
  void UTLaunched(unsigned id, int code) override;
  void UTUpdated(unsigned id, const Json::Value& params) override;
  void UTClosed(unsigned id, int code) override;
  void UTTerminated(unsigned id, int reason) override;
  bool UTReconnecting(unsigned id) override;
  void UTDisconnect(unsigned id) override;

  // The transport number of a connection id: plain decimal below 2^32, no
  // sign, no leading zeros; false for anything else.
  static bool ParseConnectionId(const std::string& cid, unsigned& number);
  // A copy with the values of secret members ("symmetric_key", "passwd", ...)
  // replaced, at any depth, for log lines.
  static Json::Value Masked(const Json::Value& value);

 private:
  ConnectionPtr Find(const std::string& cid) const;  // takes the mutex
  ConnectionPtr FindLocked(const std::string& cid) const;
  // Removes the record and wakes Terminate under one hold of the mutex: once
  // it is free, Terminate may return and the registry go. Hands the record
  // out, to be released by the caller.
  ConnectionPtr Take(const std::string& cid);
  void RefreshDevices();
  void Reconnect(const std::string& collectingLine, const std::string* nid);

  Options options_;
  std::atomic<bool> launched_{false};
  std::atomic<Delegate*> delegate_{nullptr};
  mutable std::mutex mutex_;
  std::condition_variable removed_;
  std::map<std::string, ConnectionPtr> connections_;
  // What the transports report to, held by each of them and by each report
  // on its way; closed by Terminate, whose wait for them is bounded.
  std::shared_ptr<TransportReportGate> gate_;
};

}  // namespace corvane
