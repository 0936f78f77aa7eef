/*
 * Declares an Operations for tests that does no work of its own and keeps no state. What it
 * records lives in the fake C API, so calls from several objects land in one list, in the order
 * they were made, next to direct calls of that API.
 */
#pragma once

#include "cli/operations.h"

namespace corvane::testing {

// Records each operation among the fake C API's calls ({"call": name,
// "args": [...]}) and returns the scenario's "result" for it, 0 without one.
class RecordingOperations : public cli::Operations {
 public:
  int Status() override;
  int Login(const std::string& email) override;
  // The five flags share one type, so a swapped pair still compiles; only their places in the
  // recorded "args" show it.
  int ShowComputers(const std::string& scope, bool devices, bool verbose, bool invites, bool online,
                    bool offline) override;
  int SetComputerName(const std::string& id_comp, const std::string& name) override;
  int Logout(const std::string& id_comp) override;
  int ConnectDevice(const std::string& id_device, const std::string& compression,
                    int reconnect) override;
  int DisconnectDevice(const std::string& id_device) override;
  int ShowDefaultConnectParameters() override;
  int SetDefaultConnectParameters(const std::string& compression, int reconnect) override;
  int SetDeviceDescription(const std::string& id_device, const std::string& description) override;
  int LockDevice(const std::string& id_device, bool lock) override;
  int GetProxySettings() override;
  // Takes the settings as one JSON object, so a test can compare the complete object at once.
  int SetProxySettings(const Json::Value& settings) override;
  int ChangeConnectionParams(const std::string& id_device, const Json::Value& parameters) override;
  int ForgetConnection(const std::string& id_device) override;
  int SendInvite(const std::string& id_device, const std::string& email) override;
  int AcceptInvite(const std::string& id_invite) override;
  int DeleteInvite(const std::string& id_invite) override;
  int WhoAmI() override;
  int Version() override;
};

}  // namespace corvane::testing
