/*
 * Turns each operation into one call on the fake C API, under the method's own name and with its
 * arguments in order, and hands back the scripted number. Every override goes through Record and
 * does nothing else, so a test sees exactly what a command asked for, without any service wait or
 * output.
 */
#include "tests/cli/recording_operations.h"

#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::testing {

namespace {

// Takes any mix of types a Json::Value can be built from. The fold appends them left to right, so
// a position in "args" is the position in the method's parameter list.
template <typename... Arguments>
int Record(const char* name, const Arguments&... arguments) {
  // Made an array from the start, so that an operation without arguments records [] and not null.
  Json::Value list(Json::arrayValue);
  (list.append(Json::Value(arguments)), ...);
  const Json::Value answer = fake_cv_api::Call(name, list);
  // The object check comes first because JsonCpp refuses a lookup by name on, say, an array.
  // {"result": 1} returns 1; a missing result or one given as text returns 0.
  return answer.isObject() && answer["result"].isInt() ? answer["result"].asInt() : 0;
}

}  // namespace

int RecordingOperations::Status() { return Record("Status"); }
int RecordingOperations::Login(const std::string& email) { return Record("Login", email); }
// The flags are recorded as JSON booleans: scope "local" with only devices and online set gives
// ["local", true, false, false, true, false].
int RecordingOperations::ShowComputers(const std::string& scope, bool devices, bool verbose,
                                       bool invites, bool online, bool offline) {
  return Record("ShowComputers", scope, devices, verbose, invites, online, offline);
}
int RecordingOperations::SetComputerName(const std::string& id_comp, const std::string& name) {
  return Record("SetComputerName", id_comp, name);
}
int RecordingOperations::Logout(const std::string& id_comp) { return Record("Logout", id_comp); }
int RecordingOperations::ConnectDevice(const std::string& id_device, const std::string& compression,
                                       int reconnect) {
  return Record("ConnectDevice", id_device, compression, reconnect);
}
int RecordingOperations::DisconnectDevice(const std::string& id_device) {
  return Record("DisconnectDevice", id_device);
}
int RecordingOperations::ShowDefaultConnectParameters() {
  return Record("ShowDefaultConnectParameters");
}
int RecordingOperations::SetDefaultConnectParameters(const std::string& compression,
                                                     int reconnect) {
  return Record("SetDefaultConnectParameters", compression, reconnect);
}
int RecordingOperations::SetDeviceDescription(const std::string& id_device,
                                              const std::string& description) {
  return Record("SetDeviceDescription", id_device, description);
}
int RecordingOperations::LockDevice(const std::string& id_device, bool lock) {
  return Record("LockDevice", id_device, lock);
}
int RecordingOperations::GetProxySettings() { return Record("GetProxySettings"); }
// The whole object becomes one element, so "args" is [settings] and its members are found under
// args[0].
int RecordingOperations::SetProxySettings(const Json::Value& settings) {
  return Record("SetProxySettings", settings);
}
int RecordingOperations::ChangeConnectionParams(const std::string& id_device,
                                                const Json::Value& parameters) {
  return Record("ChangeConnectionParams", id_device, parameters);
}
int RecordingOperations::ForgetConnection(const std::string& id_device) {
  return Record("ForgetConnection", id_device);
}
int RecordingOperations::SendInvite(const std::string& id_device, const std::string& email) {
  return Record("SendInvite", id_device, email);
}
int RecordingOperations::AcceptInvite(const std::string& id_invite) {
  return Record("AcceptInvite", id_invite);
}
int RecordingOperations::DeleteInvite(const std::string& id_invite) {
  return Record("DeleteInvite", id_invite);
}
int RecordingOperations::WhoAmI() { return Record("WhoAmI"); }
int RecordingOperations::Version() { return Record("Version"); }

}  // namespace corvane::testing
