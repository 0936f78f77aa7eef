#pragma once

// What the daemon needs of the session that serves one account: its record,
// the local device map, its control clients and its end.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/settings_user.h"
#include "net/json_connection.h"
#include "usb/devices/devices.h"

namespace corvane {

class Session {
 public:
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
  virtual bool AddControlClient(JSON::Connection::Ptr connection) = 0;
  virtual ~Session();

  // Null when no session can be made for the record.
  static Ptr Create(Settings::User::Ptr user, OnLogout onLogout);
};

}  // namespace corvane
