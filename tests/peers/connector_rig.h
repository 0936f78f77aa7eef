#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "peers/device_connector.h"
#include "tests/support/capture_writer.h"

namespace corvane::testing {

// One report of the connector to its session.
struct Report {
  std::string kind;  // "conn_ok", "chan_ok", "conn_fail", "chan_fail", "chat", "reconnect"
  std::string id;
  std::string devid;
  std::string phase;
  int code = 0;
  Json::Value command;
  IO::Transport::Ptr transport;
  std::string key;
};

// A session stand-in: records every report on its own one-thread loop.
class RecordingDelegate : public Session::DeviceConnector::Delegate {
 public:
  explicit RecordingDelegate(std::string node);
  ~RecordingDelegate() override;

  Data GetInfo() override;
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override;
  std::string GetUserTitle() const override { return "test"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& command,
                                         IO::Transport::Ptr transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& command,
                                            IO::Transport::Ptr transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                               int code) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                  const std::string& devid,
                                                  const std::string& phase, int code) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, Session::DeviceConnector::IPv4 address,
                                        unsigned short port, bool connection) override;
  void DeviceConnectorUseChannelAsChat(const std::string& nid,
                                       IO::Transport::Ptr transport) override;
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& symmetric_key) override;

  // One endpoint bound for hole punching, as reported for the server.
  struct Bound {
    std::string id;
    Session::DeviceConnector::IPv4 address = 0;
    unsigned short port = 0;
    bool connection = false;
  };
  std::vector<Bound> BoundEndpoints();
  bool WaitBound(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void SetNodeID(const std::string& node);
  std::vector<Report> Reports();
  // Waits until at least `count` reports arrived.
  bool WaitReports(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs on the loop and waits, so everything queued before has run.
  void Drain();

 private:
  void Add(Report report);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string node_;
  std::vector<Report> reports_;
  std::vector<Bound> bound_;
  Core::WorkLoop::Ptr loop_;
};

// A node identity under the test authority: "CN=node <node>" with the serial.
std::string NodeIdentity(const std::string& common_name, const std::string& serial_hex);

// A connector with its recording session and node identity.
struct Node {
  Node(const std::string& node, const std::string& serial_hex,
       Session::DeviceConnector::Options options = ShortLimits(),
       const std::string& common_name = "");
  ~Node();
  static Session::DeviceConnector::Options ShortLimits();

  bool Launch();
  // Terminates the connector on the session's loop, as the session would.
  void Terminate();

  std::string node;
  std::string serial;
  RecordingDelegate delegate;
  SSL::Context context;
  Session::DeviceConnector connector;
  unsigned short port = 0;
};

// Connection "1234" between 17 (attaching) and 42 (sharing), as the server
// orders it; `other_serial` is the peer's serial text.
Json::Value ConnectionCommand(const std::string& other_serial);
Json::Value ChannelCommand(const std::string& chid, const std::string& peer,
                           const std::string& peer_serial);

// The process-wide capture of channel 0 at debug level.
CaptureWriter& Log();
// Waits until a captured line holds one of the texts.
bool WaitLog(const std::vector<std::string>& texts,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until `count` captured lines hold the text.
bool WaitLogCount(const std::string& text, int count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace corvane::testing
