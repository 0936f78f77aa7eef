// The controller's command methods: each checks that it can act, writes the
// command's record and hands the command over.
#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "net/json_text.h"

namespace corvane::control {

namespace {

using Manager = std::shared_ptr<CCommandManager>;
using Conn = JSON::Connection::Ptr;

// Records reach the client in events: a token is kept only as a hint.
std::string MaskedToken(const std::string& token) { return token.substr(0, 4) + "\xE2\x80\xA6"; }

}  // namespace

// Common path of the commands that go through the service. It takes the connection and the manager
// once and gives those same pointers to `hand_over`, so a reconnect midway cannot mix two of them.
// `hand_over` runs before this method returns, which is why the callers' lambdas may capture their
// locals by reference; storing it for later would leave them dangling.
int CDllController::SendToService(
    const char* name, int timeout, Json::Value parameters,
    const std::function<bool(const Conn&, const Manager&, int)>& hand_over) {
  const Conn connection = GetConnection();
  const Manager manager = GetCommandManager();
  // The refusal comes before the record is made, so a call without connection, manager or model
  // returns 0 and leaves no record behind.
  if (!connection || !manager || !GetModel()) return 0;
  // The record comes first because its id is an argument of the hand-over. The bool from
  // `hand_over` then tells CommitCommand how the manager answered: the lambdas below turn a
  // nonzero result into true.
  const int id = CreateCommandRecord(name, timeout, std::move(parameters));
  return CommitCommand(id, hand_over(connection, manager, id));
}

int CDllController::ConnectDeviceAsync(const std::string& comp, const std::string& dev,
                                       const Json::Value& parameters, int timeout) {
  const auto model = GetModel();
  if (!model) return 0;
  // A value that is not a JSON object counts as no parameters. CV_ConnectDeviceAsync passes a null
  // value for an empty text, and JsonCpp's isMember raises an error on arrays, strings and
  // numbers, so the lookups below need a real object.
  const Json::Value given = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
  std::string compress;
  // The caller's own value wins, then a device id starting with "COM/" gets "no", then the model's
  // default applies. So "COM/3" without "compress" ends as "no", while "COM/3" with
  // {"compress":"zlib"} ends as "zlib". rfind at position 0 matches at the start alone, so
  // "USB/COM/3" takes the default.
  if (given.isMember("compress"))
    compress = Core::JsonText(given["compress"]);
  else if (dev.rfind("COM/", 0) == 0)
    compress = "no";
  else
    compress = model->GetDefaultCompress();
  const std::string reconnect = given.isMember("reconnect") ? Core::JsonText(given["reconnect"])
                                                            : model->GetDefaultReconnect();
  // The alias is resolved for the service's copy; the record below keeps the chosen name, so a
  // caller that passed "bestspeed" finds "bestspeed" in it. Encryption is not read from
  // `parameters` but fixed to "crypt_ssl".
  auto cp = ConnectParameters::Create(dev, comp, model->GetLocalNodeId(),
                                      ConvertCompressAliasToReal(compress), "crypt_ssl",
                                      reconnect);
  cp->keepdev = JSON::MaybeGetBoolFromJson(given, "keepdev", false);
  Json::Value record(Json::objectValue);
  record["id_device"] = dev;
  record["id_comp_server"] = comp;
  record["compress"] = compress;
  return SendToService("ConnectDevice", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->ConnectRemoteDev(c, cp, timeout, id) != 0;
                       });
}

// Chooses between two hand-overs by whether the model has a connection id for the pair. A standing
// connection is cut by that id; a remembered one is forgotten by computer and device. Both are
// recorded as "DisconnectDevice", so the client sees the same command name either way.
int CDllController::DisconnectDeviceAsync(const std::string& comp, const std::string& dev,
                                          int timeout) {
  const auto model = GetModel();
  if (!model) return 0;
  const std::string cid = model->GetConnectionId(comp, dev);
  Json::Value record(Json::objectValue);
  record["id_device"] = dev;
  record["id_comp_server"] = comp;
  if (cid.empty()) {
    // No connection stands, but the service would make it again (its link
    // ended under it, e.g. by a lock on the sharing computer): disconnecting
    // is forgetting it.
    if (!model->IsRememberedOnly(comp, dev)) return 0;
    return SendToService("DisconnectDevice", timeout, record,
                         [&](const Conn& c, const Manager& m, int id) {
                           return m->ForgetConnection(c, comp, dev, timeout, id) != 0;
                         });
  }
  record["id_connection"] = cid;
  return SendToService("DisconnectDevice", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->DisconnectRemoteDev(c, cid, timeout, id) != 0;
                       });
}

// Needs a standing connection: without an id there is nothing to change, and one that the model
// counts neither as ours nor as connected here is refused too. Both cases return 0 before a record
// is made.
int CDllController::ChangeConnectionParametersAsync(const std::string& comp,
                                                    const std::string& dev,
                                                    const Json::Value& parameters, int timeout) {
  const auto model = GetModel();
  if (!model) return 0;
  const std::string cid = model->GetConnectionId(comp, dev);
  if (cid.empty() || !model->IsMineOrConnectedHere(comp, dev)) return 0;
  // A copy, since the alias is replaced in place; other members pass through as given, and a value
  // that is not an object is left alone. Here the record gets the translated compression, unlike
  // ConnectDeviceAsync, which records the alias.
  Json::Value params = parameters;
  if (params.isObject() && params.isMember("compress"))
    params["compress"] = ConvertCompressAliasToReal(Core::JsonText(params["compress"]));
  Json::Value record(Json::objectValue);
  record["id_connection"] = cid;
  record["params"] = params;
  return SendToService("ChangeConnectionParameters", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->ChangeConnectionParameters(c, cid, params, timeout, id) != 0;
                       });
}

int CDllController::ForgetConnectionAsync(const std::string& comp, const std::string& dev,
                                          int timeout) {
  Json::Value record(Json::objectValue);
  record["id_comp_server"] = comp;
  record["id_device"] = dev;
  return SendToService("ForgetConnection", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->ForgetConnection(c, comp, dev, timeout, id) != 0;
                       });
}

namespace {
// Turns the alias "local" into this node's id and leaves other names as they are. The result is
// empty without a model, for an empty `comp`, or when the local id itself is empty, and the
// callers treat that as a refusal.
std::string Resolve(const std::shared_ptr<CDllModel>& model, const std::string& comp) {
  if (!model) return {};
  return comp == "local" ? model->GetLocalNodeId() : comp;
}
}  // namespace

// The record keeps `comp` as the caller wrote it, "local" included, while the manager gets the
// resolved node id. SetComputerNameAsync and LogoutComputerAsync split the two in the same way.
int CDllController::AddInviteAsync(const std::string& comp, const std::string& dev,
                                   const std::string& email, int timeout) {
  const std::string nid = Resolve(GetModel(), comp);
  if (nid.empty()) return 0;
  Json::Value record(Json::objectValue);
  record["id_comp"] = comp;
  record["id_device"] = dev;
  record["email"] = email;
  return SendToService("AddInvite", timeout, record, [&](const Conn& c, const Manager& m, int id) {
    return m->AddInvite(c, nid, dev, email, timeout, id) != 0;
  });
}

int CDllController::DelInviteAsync(const std::string& invite, int timeout) {
  Json::Value record(Json::objectValue);
  record["id_invite"] = invite;
  return SendToService("DelInvite", timeout, record, [&](const Conn& c, const Manager& m, int id) {
    return m->DelInvite(c, invite, timeout, id) != 0;
  });
}

int CDllController::AcceptInviteAsync(const std::string& invite, int timeout) {
  Json::Value record(Json::objectValue);
  record["id_invite"] = invite;
  return SendToService("AcceptInvite", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->AcceptInvite(c, invite, timeout, id) != 0;
                       });
}

// There is no computer argument because the device belongs to this node;
// CV_SetDeviceDescriptionAsync refuses other nodes before it calls. The same holds for
// LockDeviceAsync and SetDisconnectTimeoutAsync, so a new caller must make that check itself.
int CDllController::SetDeviceDescriptionAsync(const std::string& dev,
                                              const std::string& description, int timeout) {
  Json::Value record(Json::objectValue);
  record["id_device"] = dev;
  record["description"] = description;
  return SendToService("SetDeviceDescription", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->SetDevName(c, dev, description, timeout, id) != 0;
                       });
}

int CDllController::LockDeviceAsync(const std::string& dev, bool lock, int timeout) {
  Json::Value record(Json::objectValue);
  record["id_device"] = dev;
  record["locked"] = lock;
  return SendToService("LockDevice", timeout, record, [&](const Conn& c, const Manager& m, int id) {
    return m->SetAccessDevice(c, dev, lock, timeout, id) != 0;
  });
}

int CDllController::SetDisconnectTimeoutAsync(const std::string& dev, int disconnect_timeout,
                                              int timeout) {
  Json::Value record(Json::objectValue);
  record["id_device"] = dev;
  return SendToService("SetDisconnectTimeout", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->SetDisconnectTimeout(c, dev, disconnect_timeout, timeout, id) !=
                                0;
                       });
}

// `comp` is not resolved here, so "local" would reach the manager literally.
// CV_SetComportNameAsync turns this node away first, under its alias and its real id.
int CDllController::SetComportNameAsync(const std::string& comp, const std::string& dev,
                                        const std::string& name, int timeout) {
  Json::Value record(Json::objectValue);
  record["id_comp"] = comp;
  record["id_device"] = dev;
  record["name"] = name;
  return SendToService("SetComportName", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->SetComportName(c, comp, dev, name, timeout, id) != 0;
                       });
}

int CDllController::SetComputerNameAsync(const std::string& comp, const std::string& name,
                                         int timeout) {
  const std::string nid = Resolve(GetModel(), comp);
  if (nid.empty()) return 0;
  Json::Value record(Json::objectValue);
  record["id_comp"] = comp;
  record["comp_name"] = name;
  return SendToService("SetComputerName", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->SetCompName(c, nid, name, timeout, id) != 0;
                       });
}

int CDllController::LogoutComputerAsync(const std::string& comp, int timeout) {
  const std::string nid = Resolve(GetModel(), comp);
  if (nid.empty()) return 0;
  Json::Value record(Json::objectValue);
  record["id_comp"] = comp;
  return SendToService("LogoutComputer", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->DelComp(c, nid, timeout, id) != 0;
                       });
}

int CDllController::SetProxySettingsAsync(const Json::Value& settings, int timeout) {
  // Parsed once, up front: the password check below looks at the same object that is later handed
  // to the manager.
  const ProxySettings::Ptr proxy = ProxySettings::FromJson(settings);
  // A password goes only to a service of root or of this user; the
  // placeholder of a stored one reveals nothing.
  if (!proxy->proxy_passwd.empty() && proxy->proxy_passwd != "*****" && GetConnection() &&
      !ServiceIsTrusted())
    return 0;
  return SendToService("SetProxySettings", timeout, settings,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->SetProxySettings(c, proxy, timeout, id) != 0;
                       });
}

int CDllController::ChatOpenToNodeAsync(const std::string& comp, int timeout) {
  if (comp == "local") return 0;
  Json::Value record(Json::objectValue);
  record["id_comp"] = comp;
  return SendToService("ChatOpenToNode", timeout, record,
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->ChatOpenNode(c, comp, timeout, id) != 0;
                       });
}

int CDllController::DisconnectAllAsync() {
  return SendToService("DisconnectAll", 0, Json::Value(Json::objectValue),
                       [&](const Conn& c, const Manager& m, int id) {
                         return m->DisconnectAll(c, id) != 0;
                       });
}

// Chat messages bypass SendToService: there is no record and no CommitCommand, and the manager's
// own result is returned. The same three objects must be present, the texts must not be empty, and
// "local" is refused. ChatSendAck below follows the same pattern with a status.
int CDllController::ChatSendMessage(const std::string& comp, const std::string& msg_id,
                                    const std::string& text) {
  const Conn connection = GetConnection();
  const Manager manager = GetCommandManager();
  if (!connection || !manager || !GetModel()) return 0;
  if (comp == "local" || comp.empty() || msg_id.empty() || text.empty()) return 0;
  return manager->ChatMessage(connection, comp, msg_id, text);
}

int CDllController::ChatSendAck(const std::string& comp, const std::string& msg_id,
                                const std::string& status) {
  const Conn connection = GetConnection();
  const Manager manager = GetCommandManager();
  if (!connection || !manager || !GetModel()) return 0;
  if (comp == "local" || comp.empty() || msg_id.empty() || status.empty()) return 0;
  return manager->ChatMsgAck(connection, comp, msg_id, status);
}

// Shared by the two commands that take an e-mail and a password. The e-mail is tested for spaces
// at its ends, so " a@b" fails but "a b@c" passes; the password may hold no space at all. The
// empty tests must stay first, because front() and back() on an empty string are undefined.
bool CDllController::CheckEmailPasswd(const std::string& email, const std::string& password) {
  if (email.empty() || email.front() == ' ' || email.back() == ' ') {
    CV_LOGGER(0).Info("invalid email: `%s`", email.c_str());
    return false;
  }
  if (password.empty() || password.find(' ') != std::string::npos) {
    CV_LOGGER(0).Info("invalid passwd");
    return false;
  }
  return true;
}

// Does not use SendToService, since login_fsm_ takes the command over instead of a single manager
// call. The refusals all come before the record is created, so a refused login leaves none.
int CDllController::LoginComputerAsync(const std::string& email, const std::string& password,
                                       int timeout) {
  if (!CheckEmailPasswd(email, password)) return 0;
  if (!GetConnection() || !GetCommandManager() || !GetModel()) return 0;
  // The certificate request came from the service: it must be the real one.
  if (!ServiceIsTrusted()) return 0;
  Json::Value record(Json::objectValue);
  // The password goes to login_fsm_ alone and must stay out of this record, which travels on in
  // events.
  record["email"] = email;
  const int id = CreateCommandRecord("LoginComputer", timeout, record);
  return CommitCommand(id, login_fsm_->LoginByEmail(email, password, timeout, id));
}

int CDllController::LoginComputerByTokenAsync(const std::string& token, int timeout) {
  if (!GetConnection() || !GetCommandManager() || !GetModel()) return 0;
  if (!ServiceIsTrusted()) return 0;
  Json::Value record(Json::objectValue);
  record["key"] = MaskedToken(token);
  const int id = CreateCommandRecord("LoginComputerByToken", timeout, record);
  return CommitCommand(id, login_fsm_->LoginByKey(token, timeout, id));
}

// Posts to the account server instead of the service, so neither connection nor manager is needed
// or checked. `timeout` enters the record but not the request. The return value concerns the
// command; the server's answer goes to CommandResultSink.
int CDllController::ResetAllComputersAsync(const std::string& email, const std::string& password,
                                           int timeout) {
  if (!CheckEmailPasswd(email, password)) return 0;
  Net::HTTPS::Fields form{{"ver", "1"}, {"email", email}, {"password", password},
                          {"timestamp", Net::HTTPS::GetTimestamp()}};
  // Signing comes last so that it sees the finished form; a field added afterwards would not be
  // covered.
  Net::HTTPS::AddSignature(form);
  Json::Value record(Json::objectValue);
  record["email"] = email;
  const int id = CreateCommandRecord("ResetAllComputers", timeout, record);
  return CommitCommand(id, PostToAccountServer("/nodes/deleteall", form, id, CommandResultSink()));
}

// The form needs the whole token, while the record gets the masked one: "abcdefgh" is recorded as
// "abcd…". Emptiness and length are tested earlier, by TokenArgument in the C API.
int CDllController::ResetAllComputersByTokenAsync(const std::string& token, int timeout) {
  Net::HTTPS::Fields form{{"ver", "1"}, {"key", token}, {"timestamp", Net::HTTPS::GetTimestamp()}};
  Net::HTTPS::AddSignature(form);
  Json::Value record(Json::objectValue);
  record["key"] = MaskedToken(token);
  const int id = CreateCommandRecord("ResetAllComputersByToken", timeout, record);
  return CommitCommand(id,
                       PostToAccountServer("/nodes/deleteallbykey", form, id, CommandResultSink()));
}

int CDllController::GetServerVersionAsync(int timeout) {
  if (!GetModel()) return 0;
  Net::HTTPS::Fields form{{"ver", "1"}, {"timestamp", Net::HTTPS::GetTimestamp()}};
  Net::HTTPS::AddSignature(form);
  const int id = CreateCommandRecord("GetServerVersion", timeout, Json::Value(Json::objectValue));
  return CommitCommand(id, PostToAccountServer("/version/info", form, id, CommandResultSink()));
}

}  // namespace corvane::control
