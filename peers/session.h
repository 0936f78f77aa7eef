#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/settings_user.h"
#include "net/json_connection.h"
#include "usb/devices/devices.h"

namespace corvane {

// An account session of the service. Its components are nested classes, each
// defined in a header of its own; they are declared here so that every header
// can name its siblings. The operations are what the daemon needs of it: its
// record, the local device map, its control clients and its end.
class Session {
 public:
  class Info;
  class DeviceConnector;
  class DeviceConnections;
  class NodesManager;
  class ChatManager;
  class Control;

  using Ptr = std::shared_ptr<Session>;
  // Runs on the main loop once the account's login has ended for good.
  using OnLogout = std::function<void(Settings::User::Ptr user, const std::string& reason)>;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stops the session for good.
  virtual void Terminate() = 0;
  virtual Settings::User::Ptr GetUser() const = 0;
  // Both run on the session's work loop and return when done there.
  virtual void UpdateDevices(const Devices& devices) = 0;
  // `os_user`: the local user who owns the client's connection.
  virtual bool AddControlClient(JSON::Connection::Ptr connection, const std::string& os_user) = 0;
  virtual ~Session() = default;

  // Null when no session can be made for the record (defined by the service).
  static Ptr Create(Settings::User::Ptr user, OnLogout onLogout);
};

}  // namespace corvane
