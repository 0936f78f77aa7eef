// The command manager's factories: one command object per message.
#include "control/command_manager.h"
#include "control/device_commands.h"

namespace corvane::control {

// Builds the command with the manager and the caller's id and leaves the rest to Send: a timeout
// of 5000 waits five seconds, one below 0 takes the command's own default, and 0 sets no timer.
// The returned 1 does not depend on the connection; Send simply returns when there is none.
int CCommandManager::SetCompName(const Conn& c, const std::string& nid, const std::string& name,
                                 int timeout, int id) {
  Send(c, std::make_shared<CSetCompNameCommand>(this, nid, name, id), timeout);
  return 1;
}

// devid and description are both strings, so exchanging them would still compile; their order must
// match the command's constructor.
int CCommandManager::SetDevName(const Conn& c, const std::string& devid,
                                const std::string& description, int timeout, int id) {
  Send(c, std::make_shared<CSetDevNameCommand>(this, devid, description, id), timeout);
  return 1;
}

// lock and id convert silently between bool and int, so their order needs the same care.
int CCommandManager::SetAccessDevice(const Conn& c, const std::string& devid, bool lock,
                                     int timeout, int id) {
  Send(c, std::make_shared<CSetAccessDeviceCommand>(this, devid, lock, id), timeout);
  return 1;
}

// seconds is the value to set and goes into the command, while timeout is the wait for the answer
// in milliseconds and goes to Send.
int CCommandManager::SetDisconnectTimeout(const Conn& c, const std::string& devid, int seconds,
                                          int timeout, int id) {
  Send(c, std::make_shared<CSetDisconnectTimeoutCommand>(this, devid, seconds, id), timeout);
  return 1;
}

// Moving hands over the pointer, not a copy of the parameters, so a caller that kept its own
// pointer still refers to the same object.
int CCommandManager::ConnectRemoteDev(const Conn& c, ConnectParameters::Ptr parameters,
                                      int timeout, int id) {
  Send(c, std::make_shared<CConnectRemoteDevCommand>(this, std::move(parameters), id), timeout);
  return 1;
}

int CCommandManager::DisconnectRemoteDev(const Conn& c, const std::string& cid, int timeout,
                                         int id) {
  // 120000 is the command's own time-out in milliseconds, two minutes, used when timeout is below
  // 0; a timeout of 0 or more replaces it.
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "disconnect_remote_dev", CSimpleRecordCommand::Members{{"cid", cid}}, 120000, id),
       timeout);
  return 1;
}

// params is passed on unexamined, so nothing here rejects a value that is not an object.
int CCommandManager::ChangeConnectionParameters(const Conn& c, const std::string& cid,
                                                const Json::Value& params, int timeout, int id) {
  Send(c, std::make_shared<CChangeConnectionParametersCommand>(this, cid, params, id), timeout);
  return 1;
}

// The computer's id goes under the key "nid_server" here, while DelComp and SetComportName use
// "nid".
int CCommandManager::ForgetConnection(const Conn& c, const std::string& nid,
                                      const std::string& devid, int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "forget_connection",
           CSimpleRecordCommand::Members{{"nid_server", nid}, {"devid", devid}}, 120000, id),
       timeout);
  return 1;
}

// Has a command class of its own, whereas deleting and accepting an invitation need just its invid
// and share the plain record command.
int CCommandManager::AddInvite(const Conn& c, const std::string& nid, const std::string& devid,
                               const std::string& email, int timeout, int id) {
  Send(c, std::make_shared<CAddInviteCommand>(this, nid, devid, email, id), timeout);
  return 1;
}

int CCommandManager::DelInvite(const Conn& c, const std::string& invid, int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "invite_del", CSimpleRecordCommand::Members{{"invid", invid}}, 120000, id),
       timeout);
  return 1;
}

// Differs from DelInvite in the command name alone; both identify the invitation by "invid".
int CCommandManager::AcceptInvite(const Conn& c, const std::string& invid, int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "invite_accept", CSimpleRecordCommand::Members{{"invid", invid}}, 120000, id),
       timeout);
  return 1;
}

// The message is called "node_logout", not after this method, which matters when searching for it
// in the protocol.
int CCommandManager::DelComp(const Conn& c, const std::string& nid, int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "node_logout", CSimpleRecordCommand::Members{{"nid", nid}}, 120000, id),
       timeout);
  return 1;
}

// The one factory that also takes callbacks. They are moved into the command, so whatever they
// capture must stay valid until the answer, the time-out or CancelAll has ended it.
int CCommandManager::SetCertificate(const Conn& c, const std::string& email,
                                    const std::string& certificate, int timeout, int id,
                                    std::function<void(int, const Json::Value&)> on_result,
                                    std::function<void(int)> on_timeout) {
  Send(c,
       std::make_shared<CSetCertificateCommand>(this, email, certificate, id, std::move(on_result),
                                                std::move(on_timeout)),
       timeout);
  return 1;
}

// Falls back to 60000 ms, one minute, half of what the other plain records here get.
int CCommandManager::SetComportName(const Conn& c, const std::string& nid,
                                    const std::string& devid, const std::string& name,
                                    int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "set_comport_name",
           CSimpleRecordCommand::Members{{"nid", nid}, {"devid", devid}, {"name", name}}, 60000,
           id),
       timeout);
  return 1;
}

int CCommandManager::SetProxySettings(const Conn& c, ProxySettings::Ptr settings, int timeout,
                                      int id) {
  Send(c, std::make_shared<CSetProxySettingsCommand>(this, std::move(settings), id), timeout);
  return 1;
}

// Opening a chat has an id and a time-out, unlike the chat messages and acknowledgements below.
int CCommandManager::ChatOpenNode(const Conn& c, const std::string& nid, int timeout, int id) {
  Send(c,
       std::make_shared<CSimpleRecordCommand>(
           this, "chat_open", CSimpleRecordCommand::Members{{"nid", nid}}, 120000, id),
       timeout);
  return 1;
}

// 0 is passed rather than a negative value, so no timer is set even if the command has a default.
// No id is taken, so there is no command record to report an outcome to.
int CCommandManager::ChatMessage(const Conn& c, const std::string& nid, const std::string& mid,
                                 const std::string& text) {
  Send(c, std::make_shared<CChatItemCommand>(this, "chat_msg", nid, mid, "text", text), 0);
  return 1;
}

// Uses the same command class as ChatMessage; the name and the last pair differ, with "status" in
// place of "text".
int CCommandManager::ChatMsgAck(const Conn& c, const std::string& nid, const std::string& mid,
                                const std::string& status) {
  Send(c, std::make_shared<CChatItemCommand>(this, "chat_ack", nid, mid, "status", status), 0);
  return 1;
}

// There is no timeout parameter: the -1 below makes Send use the 120000 given to the command,
// whereas 0 would set no timer at all.
int CCommandManager::DisconnectAll(const Conn& c, int id) {
  // Bounded like the other commands that wait on the service's peers, so a
  // lost answer cannot leave the record running for ever.
  Send(c,
       std::make_shared<CSimpleRecordCommand>(this, "disconnect_all",
                                              CSimpleRecordCommand::Members{}, 120000, id),
       -1);
  return 1;
}

}  // namespace corvane::control
