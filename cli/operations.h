#pragma once

#include <string>

#include <json/value.h>

namespace corvane::cli {

// What the commands run once their arguments are checked: one operation per
// command (lock and unlock share one, as do setting and clearing a
// description). Each prints its own outcome and returns the command's result,
// which becomes the exit status.
class Operations {
 public:
  virtual ~Operations() = default;

  virtual int Status() = 0;
  virtual int Login(const std::string& email) = 0;
  // scope: "local", "remote" or "other".
  virtual int ShowComputers(const std::string& scope, bool devices, bool verbose, bool invites,
                            bool online, bool offline) = 0;
  virtual int SetComputerName(const std::string& id_comp, const std::string& name) = 0;
  virtual int Logout(const std::string& id_comp) = 0;
  // compression: empty for the stored default; reconnect: -1 unset, 0 or 1.
  virtual int ConnectDevice(const std::string& id_device, const std::string& compression,
                            int reconnect) = 0;
  virtual int DisconnectDevice(const std::string& id_device) = 0;
  virtual int ShowDefaultConnectParameters() = 0;
  virtual int SetDefaultConnectParameters(const std::string& compression, int reconnect) = 0;
  // An empty description clears it.
  virtual int SetDeviceDescription(const std::string& id_device,
                                   const std::string& description) = 0;
  virtual int LockDevice(const std::string& id_device, bool lock) = 0;
  virtual int GetProxySettings() = 0;
  // {"proxy_settings": {...}, "proxy_auth": {...}}
  virtual int SetProxySettings(const Json::Value& settings) = 0;
  // {"compress": word}
  virtual int ChangeConnectionParams(const std::string& id_device,
                                     const Json::Value& parameters) = 0;
  virtual int ForgetConnection(const std::string& id_device) = 0;
  virtual int SendInvite(const std::string& id_device, const std::string& email) = 0;
  virtual int AcceptInvite(const std::string& id_invite) = 0;
  virtual int DeleteInvite(const std::string& id_invite) = 0;
  virtual int WhoAmI() = 0;
  virtual int Version() = 0;
};

}  // namespace corvane::cli
