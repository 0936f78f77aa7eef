#pragma once

#include <cstdio>

#include "cli/operations.h"

namespace corvane::cli {

// The commands run over the client control library's C API. Everything,
// errors included, goes to `out`; passwords are read from `in_fd`.
class LibraryOperations : public Operations {
 public:
  explicit LibraryOperations(std::FILE* out = stdout, int in_fd = 0);

  // Account and status.
  int Status() override;
  int Login(const std::string& email) override;
  int SetComputerName(const std::string& id_comp, const std::string& name) override;
  int Logout(const std::string& id_comp) override;
  int WhoAmI() override;
  int Version() override;

  int ShowComputers(const std::string& scope, bool devices, bool verbose, bool invites, bool online,
                    bool offline) override;

  // Devices, invites and settings.
  int ConnectDevice(const std::string& id_device, const std::string& compression,
                    int reconnect) override;
  int DisconnectDevice(const std::string& id_device) override;
  int ShowDefaultConnectParameters() override;
  int SetDefaultConnectParameters(const std::string& compression, int reconnect) override;
  int SetDeviceDescription(const std::string& id_device, const std::string& description) override;
  int LockDevice(const std::string& id_device, bool lock) override;
  int GetProxySettings() override;
  // A "proxy_passwd" of "-" is read from the terminal as login reads it.
  int SetProxySettings(const Json::Value& settings) override;
  int ChangeConnectionParams(const std::string& id_device, const Json::Value& parameters) override;
  int ForgetConnection(const std::string& id_device) override;
  int SendInvite(const std::string& id_device, const std::string& email) override;
  int AcceptInvite(const std::string& id_invite) override;
  int DeleteInvite(const std::string& id_invite) override;

 private:
  std::FILE* out_;
  int in_fd_;
};

// Whether the device is in a connection: its record says "shared" and holds
// "connect_info".
bool IsDeviceConnected(const std::string& id_comp, const std::string& id_device);
// Whether this computer's virtual drivers are in place.
bool LocalDriversOk();

}  // namespace corvane::cli
