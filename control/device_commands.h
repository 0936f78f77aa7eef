/*
 * Declares the commands that turn API calls into service messages. Most derive from
 * CRecordCommand, which holds the record id and the shared answer and time-out handling, so a
 * subclass mainly supplies BuildRequest and, where needed, a longer time-out. Arguments are stored
 * as const members at construction and read when the request is built. The certificate and chat
 * commands derive directly from CCommandWithManager because they have no record to end.
 */
#pragma once

#include <string>

#include "control/command.h"
#include "control/connect_parameters.h"
#include "control/dll_controller.h"
#include "control/proxy_settings.h"

namespace corvane::control {

// The commands a client starts through the API, one class per message. Each
// carries its command record's id and ends the record with its answer or its
// time-out.

// Only "cmd", "tag", "err", "cid", "invid" and "nid" of an answer reach a
// record, under the library's names.
Json::Value RenameAnswer(const Json::Value& answer);

// Base of the commands that report to a record. The id is fixed at construction, and both ways of
// ending use it to find the record in the controller.
class CRecordCommand : public CCommandWithManager {
 public:
  CRecordCommand(CCommandManager* manager, int command_id)
      : CCommandWithManager(manager), command_id_(command_id) {}
  // An override has to call this version as well, or the record never gets its answer.
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  void OnTimeout() override;
  // One minute, used when the caller gives -1 as its time-out. Commands that need longer override
  // it.
  int DefaultTimeoutMs() const override { return 60000; }
  int CommandId() const { return command_id_; }

 private:
  const int command_id_;
};

// Renames a computer and, once the service agrees, updates the model's copy of the name.
class CSetCompNameCommand : public CRecordCommand {
 public:
  CSetCompNameCommand(CCommandManager* m, std::string nid, std::string name, int id)
      : CRecordCommand(m, id), nid_(std::move(nid)), name_(std::move(name)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;

 private:
  // name_ is still needed after sending: OnAnswer falls back to it when the answer has no name.
  const std::string nid_, name_;
};

// Gives a device a nickname; success triggers a new local device list instead of a direct change
// to the model.
class CSetDevNameCommand : public CRecordCommand {
 public:
  CSetDevNameCommand(CCommandManager* m, std::string devid, std::string nick, int id)
      : CRecordCommand(m, id), devid_(std::move(devid)), nick_(std::move(nick)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;

 private:
  const std::string devid_, nick_;
};

// Switches a device between its two access states; lock_ picks the word sent in "st".
class CSetAccessDeviceCommand : public CRecordCommand {
 public:
  CSetAccessDeviceCommand(CCommandManager* m, std::string devid, bool lock, int id)
      : CRecordCommand(m, id), devid_(std::move(devid)), lock_(lock) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  const std::string devid_;
  const bool lock_;
};

class CSetDisconnectTimeoutCommand : public CRecordCommand {
 public:
  // With seconds 30 the message carries 30, while the wait for the answer remains the base class's
  // 60000 ms.
  CSetDisconnectTimeoutCommand(CCommandManager* m, std::string devid, int seconds, int id)
      : CRecordCommand(m, id), devid_(std::move(devid)), seconds_(seconds) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  const std::string devid_;
  const int seconds_;
};

class CConnectRemoteDevCommand : public CRecordCommand {
 public:
  // The parameters are dereferenced without a check when the request is built, so they must not be
  // null, and later changes to the same object would show up in the request.
  CConnectRemoteDevCommand(CCommandManager* m, ConnectParameters::Ptr parameters, int id)
      : CRecordCommand(m, id), parameters_(std::move(parameters)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  // Five minutes, against one for ordinary commands.
  int DefaultTimeoutMs() const override { return 300000; }

 private:
  const ConnectParameters::Ptr parameters_;
};

// A command whose message is "cmd" plus string members given as pairs.
class CSimpleRecordCommand : public CRecordCommand {
 public:
  using Members = std::vector<std::pair<const char*, std::string>>;
  // cmd and the member keys are kept as bare pointers, so they must outlive the command, as string
  // literals do; the values are owned strings. A pair {"nid", "n1"} becomes the member "nid" with
  // the text "n1".
  CSimpleRecordCommand(CCommandManager* m, const char* cmd, Members members, int timeout_ms,
                       int id)
      : CRecordCommand(m, id), cmd_(cmd), members_(std::move(members)), timeout_ms_(timeout_ms) {}
  Json::Value BuildRequest(const std::string& tag) override;
  int DefaultTimeoutMs() const override { return timeout_ms_; }

 private:
  const char* const cmd_;
  const Members members_;
  const int timeout_ms_;
};

// Addresses an existing connection by its id; params_ may hold a whole parameter object, though
// BuildRequest picks a single member from it.
class CChangeConnectionParametersCommand : public CRecordCommand {
 public:
  CChangeConnectionParametersCommand(CCommandManager* m, std::string cid, Json::Value params,
                                     int id)
      : CRecordCommand(m, id), cid_(std::move(cid)), params_(std::move(params)) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  const std::string cid_;
  const Json::Value params_;
};

class CAddInviteCommand : public CRecordCommand {
 public:
  CAddInviteCommand(CCommandManager* m, std::string nid, std::string devid, std::string to,
                    int id)
      : CRecordCommand(m, id), nid_(std::move(nid)), devid_(std::move(devid)), to_(std::move(to)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  // Two minutes, twice the base class's wait.
  int DefaultTimeoutMs() const override { return 120000; }

 private:
  const std::string nid_, devid_, to_;
};

class CSetProxySettingsCommand : public CRecordCommand {
 public:
  // The settings must not be null: BuildRequest dereferences them for both the JSON form and the
  // "dns" flag.
  CSetProxySettingsCommand(CCommandManager* m, ProxySettings::Ptr settings, int id)
      : CRecordCommand(m, id), settings_(std::move(settings)) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  const ProxySettings::Ptr settings_;
};

// The service's answer decides a login's last step; it goes to the login's
// own sinks, not to a record.
class CSetCertificateCommand : public CCommandWithManager {
 public:
  // on_result receives the id and the renamed answer, on_timeout the id alone. Either may be
  // empty, in which case that outcome is dropped.
  CSetCertificateCommand(CCommandManager* m, std::string email, std::string certificate, int id,
                         FSetCmdResult on_result, std::function<void(int)> on_timeout)
      : CCommandWithManager(m),
        email_(std::move(email)),
        certificate_(std::move(certificate)),
        id_(id),
        on_result_(std::move(on_result)),
        on_timeout_(std::move(on_timeout)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int DefaultTimeoutMs() const override { return 60000; }
  void OnTimeout() override;

 private:
  // Both are stored by value, so the login step that created the command need not keep its own
  // strings.
  const std::string email_, certificate_;
  const int id_;
  const FSetCmdResult on_result_;
  const std::function<void(int)> on_timeout_;
};

// Chat items: the service never answers them, so they are not kept.
class CChatItemCommand : public CCommandWithManager {
 public:
  // cmd and key are not copied and have to outlive the command; string literals do. key names the
  // member that takes value, next to the fixed "nid" and "mid".
  CChatItemCommand(CCommandManager* m, const char* cmd, std::string nid, std::string mid,
                   const char* key, std::string value)
      : CCommandWithManager(m),
        cmd_(cmd),
        nid_(std::move(nid)),
        mid_(std::move(mid)),
        key_(key),
        value_(std::move(value)) {}
  Json::Value BuildRequest(const std::string& tag) override;
  // With no answer to wait for, this class overrides neither OnAnswer nor OnTimeout.
  bool ExpectsAnswer() const override { return false; }

 private:
  const char* const cmd_;
  const std::string nid_, mid_;
  const char* const key_;
  const std::string value_;
};

}  // namespace corvane::control
