// The commands a control client sends to its session after login: one row
// per command word, each handler asking the session through one delegate
// operation and turning its result into the reply word.

#include <json/value.h>

#include "core/administrators.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "net/proxy_config.h"
#include "protocol/vocabulary_daemon.h"
#include "protocol/vocabulary_node.h"
#include "service/session_control.h"

namespace corvane {

namespace daemon = protocolv3::daemon;
namespace node = protocolv3::node;

namespace {

using Change = Session::Control::Delegate::Change;

// The reply body for handlers that have nothing to add beyond the word. It is an object and not
// null, so it can also stand in for a missing "devs" in the local device list.
const Json::Value kEmpty(Json::objectValue);

// A missing key adds nothing to `message`: the const operator[] of JsonCpp gives a shared null
// value, and JsonText turns that into text. `message` has to be an object or null, since JsonCpp
// refuses a lookup by key on other types.
std::string Text(const Json::Value& message, const char* key) {
  return Core::JsonText(message[key]);
}

// Matches whole words in lower case only, so "LZ4" and an empty text are refused. A connect
// request therefore has to name its compression, "no" included.
bool IsCompression(const std::string& zip) {
  return zip == "no" || zip == "lz4" || zip == "zlib";
}

// "timeout": whole seconds up to 30 days, as a number or a text of digits;
// missing is 0. False for anything else.
bool ReadTimeout(const Json::Value& message, int& seconds) {
  const Json::Value& value = message["timeout"];
  // An explicit null cannot be told from a missing member here; both read as 0.
  if (value.isNull()) {
    seconds = 0;
    return true;
  }
  // JsonCpp counts a boolean as convertible to a number (true as 1), so it is turned away before
  // the value is read as one.
  if (value.isBool()) return false;
  // The fallback of -1 lies outside the accepted range of 0 to 2592000 (30 × 86400), so a negative
  // result can only mean a refusal. On that path `seconds` keeps the value the caller gave it.
  const int64_t read = Core::JsonInt(value, -1, 0, Session::Control::kMaxDisconnectTimeout);
  if (read < 0) return false;
  seconds = static_cast<int>(read);
  return true;
}

// The reply word of a change kept in the account record: `not_done` when
// there was nothing to change, "error" when it could not be saved.
const char* Word(Change change, const char* not_done) {
  // The caller picks the word for kNotDone because its meaning differs by command: for
  // set_dev_name an unchanged name is "ok", while forget_connection answers the same result with
  // bad_parameter. The switch has no default, so a compiler can point out a Change value added
  // later without a case.
  switch (change) {
    case Change::kDone: return daemon::error::ok;
    case Change::kNotDone: return not_done;
    case Change::kNotSaved: break;
  }
  return daemon::error::error;
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the reference stays
// valid; C++ makes that first construction thread-safe. A new command needs a row here and a
// handler with the Handler signature. Several words may share one handler, as those passed to the
// server unread do.
const std::vector<Session::Control::Command>& Session::Control::Commands() {
  static const std::vector<Command> table = {
      {daemon::cmd::get_local_list_dev, &Control::OnCommand_GetLocalListDev},
      {daemon::cmd::change_connection_parameters, &Control::OnCommand_ChangeConnParams},
      {daemon::cmd::set_dev_name, &Control::OnCommand_SetDevName},
      {daemon::cmd::set_access_device, &Control::OnCommand_SetAccessDevice},
      {daemon::cmd::set_disconnect_timeout, &Control::OnCommand_SetDisconnectTimeout},
      {daemon::cmd::set_comport_name, &Control::OnCommand_SetComportName},
      {daemon::cmd::set_proxy_settings, &Control::OnCommand_SetProxySettings},
      {daemon::cmd::get_proxy_settings, &Control::OnCommand_GetProxySettings},
      {daemon::cmd::connect_remote_dev, &Control::OnCommand_ConnectRemoteDev},
      {daemon::cmd::disconnect_remote_dev, &Control::OnCommand_DisconnectRemoteDev},
      {daemon::cmd::forget_connection, &Control::OnCommand_ForgetConnection},
      {daemon::cmd::disconnect_all, &Control::OnCommand_DisconnectAll},
      {daemon::cmd::node_set_name, &Control::OnCommand_GenericForward},
      {daemon::cmd::node_logout, &Control::OnCommand_GenericForward},
      {daemon::cmd::invite_add, &Control::OnCommand_GenericForward},
      {daemon::cmd::invite_del, &Control::OnCommand_GenericForward},
      {daemon::cmd::invite_accept, &Control::OnCommand_GenericForward},
      {daemon::cmd::chat_open, &Control::OnCommand_ChatOpen},
      {daemon::cmd::chat_msg, &Control::OnCommand_ChatMsg},
      {daemon::cmd::chat_ack, &Control::OnCommand_ChatAck},
  };
  return table;
}

void Session::Control::OnCommand_GetLocalListDev(const JSON::Connection::Ptr& c,
                                                 const Json::Value& message) {
  // GetDelegate gives null once Terminate has forgotten the delegate. The clients are forgotten
  // and their connections ended along with it, so a handler that finds none returns without a
  // reply.
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  std::string nid, name;
  Json::Value devs(Json::objectValue);
  // The result is not looked at: when the delegate fills in nothing, the client still gets "ok",
  // with an empty nid and name and an empty device object.
  delegate->ControlWantsLocalDevices(nid, name, devs);
  Json::Value result(Json::objectValue);
  result["nid"] = nid;
  result["name"] = name;
  // Keeps "devs" an object for the client even if the delegate replaced it with another type.
  result["devs"] = devs.isObject() ? devs : kEmpty;
  Respond(c, message, daemon::error::ok, result);
}

void Session::Control::OnCommand_ChangeConnParams(const JSON::Connection::Ptr& c,
                                                  const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // Tests for presence only: a "zip" that is there but empty or null goes on to the delegate,
  // whose kNotDone becomes bad_parameter below. Only a message without the member is answered
  // not_supported.
  if (!message.isMember("zip")) {
    Respond(c, message, daemon::error::not_supported, kEmpty);
    return;
  }
  const Change change =
      delegate->ControlUpdatesConnectionParameters(Text(message, "cid"), Text(message, "zip"));
  Respond(c, message, Word(change, daemon::error::bad_parameter), kEmpty);
}

void Session::Control::OnCommand_SetDevName(const JSON::Connection::Ptr& c,
                                            const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // An unchanged name is no failure for the client.
  const Change change =
      delegate->ControlUpdatesDeviceDescription(Text(message, "devid"), Text(message, "nick"));
  Respond(c, message, Word(change, daemon::error::ok), kEmpty);
}

// "onl" lifts the lock, "lok" sets it, and any other text is refused without touching the device.
// Each branch has its own order of steps: the rights check comes before unlocking, the saved lock
// before the connection is closed.
void Session::Control::OnCommand_SetAccessDevice(const JSON::Connection::Ptr& c,
                                                 const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const std::string st = Text(message, "st");
  const std::string devid = Text(message, "devid");
  Change change = Change::kNotDone;
  if (st == "onl") {
    // The lock a keyboard or mouse gets when first seen keeps its keystrokes
    // from remote parties; only an administrator may lift it.
    if (delegate->ControlFindsDeviceLockedOnFirstSight(devid) &&
        !Core::CheckAdministrator(OwnerOf(c), "Unlocking device '" + devid + "'")) {
      Respond(c, message, daemon::error::access_denied, kEmpty);
      return;
    }
    change = delegate->ControlUpdatesDeviceStatus(devid, false);
  } else if (st == "lok") {
    // The lock first: one that cannot be saved is undone, and must not have
    // cost the user the connection.
    change = delegate->ControlUpdatesDeviceStatus(devid, true);
    // The connection is closed on kNotDone too, so asking for a lock that is already set still
    // ends a connection that is open. Only a lock that was not saved leaves it alone.
    if (change != Change::kNotSaved) delegate->ControlClosesLocalDeviceConnection(devid);
  } else {
    CV_LOGGER(0).Warning("set_access_device command: wrong access value: %s", st.c_str());
    Respond(c, message, daemon::error::bad_parameter, kEmpty);
    return;
  }
  Respond(c, message, Word(change, daemon::error::ok), kEmpty);
}

void Session::Control::OnCommand_SetDisconnectTimeout(const JSON::Connection::Ptr& c,
                                                      const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  int seconds = 0;
  if (!ReadTimeout(message, seconds)) {
    CV_LOGGER(0).Warning("set_disconnect_timeout command: wrong time-out: %s",
                         Core::JsonText(message["timeout"]).c_str());
    Respond(c, message, daemon::error::bad_parameter, kEmpty);
    return;
  }
  // `seconds` is between 0 and 2592000 here; a message without "timeout" arrives as 0. A delegate
  // that finds nothing to change is answered "ok", as for the device name.
  const Change change = delegate->ControlUpdatesDisconnectTimeout(Text(message, "devid"), seconds);
  Respond(c, message, Word(change, daemon::error::ok), kEmpty);
}

void Session::Control::OnCommand_SetComportName(const JSON::Connection::Ptr& c,
                                                const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const std::string nid = Text(message, "nid");
  // The node's own nid is refused before the delegate is asked, with a word of its own, so the
  // client can tell this case from a bad device or name.
  if (nid == delegate->GetInfo().nid) {
    Respond(c, message, daemon::error::bad_node, kEmpty);
    return;
  }
  const int result =
      delegate->ControlUpdatesComportVirtualName(nid, Text(message, "devid"), Text(message, "name"));
  // Turns the operation's number into a reply word: 0 gives ok, 16 device_busy, 5 (kNameNotSaved)
  // error, and anything else, say 3, bad_parameter. A new code with a meaning of its own needs a
  // branch here, or clients will see it as a bad parameter.
  const char* word = result == 0                        ? daemon::error::ok
                     : result == 16                     ? daemon::error::device_busy
                     : result == Delegate::kNameNotSaved ? daemon::error::error
                                                        : daemon::error::bad_parameter;
  Respond(c, message, word, kEmpty);
}

void Session::Control::OnCommand_SetProxySettings(const JSON::Connection::Ptr& c,
                                                  const Json::Value& message) {
  // The delegate is not used in this handler; its presence only shows that the session has not
  // been terminated.
  if (!GetDelegate()) return;
  const bool allowed = Core::CheckAdministrator(OwnerOf(c), daemon::cmd::set_proxy_settings);
  // The conditional evaluates just one side, so SetProxySettings runs only for an administrator.
  // Its return value is the reply word.
  Respond(c, message, allowed ? Net::SetProxySettings(message) : daemon::error::access_denied,
          kEmpty);
}

// Unlike setting them, reading the settings is refused to nobody. Whether the client's user is an
// administrator is handed to GetProxySettings, and the word is "ok" either way.
void Session::Control::OnCommand_GetProxySettings(const JSON::Connection::Ptr& c,
                                                  const Json::Value& message) {
  if (!GetDelegate()) return;
  Respond(c, message, daemon::error::ok,
          Net::GetProxySettings(Core::IsAdministrator(OwnerOf(c))));
}

// Checks the request, refuses a device that is already attached, then lets the server make the
// connection. Whether the device is to be reconnected later is recorded only in the callback that
// runs on the server's answer, so a request that fails leaves the earlier choice as it was.
void Session::Control::OnCommand_ConnectRemoteDev(const JSON::Connection::Ptr& c,
                                                  const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const std::string devid = Text(message, "devid");
  const std::string nid_server = Text(message, "nid_server");
  const std::string zip = Text(message, "zip");
  const Json::Value& restore_value = message["restore"];
  // "restore" may be missing, null or a boolean; 1 or "true" is refused rather than guessed at.
  // The three ids must not be empty.
  if (devid.empty() || nid_server.empty() || Text(message, "nid_client").empty() ||
      !IsCompression(zip) || !(restore_value.isNull() || restore_value.isBool())) {
    Respond(c, message, daemon::error::bad_parameter, kEmpty);
    return;
  }
  // A second connection would take the device from the one that carries it.
  if (delegate->ControlFindsDeviceAttached(devid, nid_server)) {
    Respond(c, message, daemon::error::already_connected, kEmpty);
    return;
  }
  const bool restore = restore_value.isBool() && restore_value.asBool();
  // The server never restores by itself: the session keeps the device once
  // the server has connected it.
  Json::Value request = message;
  // Only the copy is changed. It keeps the client's "cmd" and "tag", under which Forward relays
  // the answer, and the untouched `message` still serves for the offline reply.
  request["restore"] = false;
  // Runs after this handler has returned, so the texts are captured by value. The delegate is
  // fetched again inside because the session may have been terminated while the server was
  // answering.
  auto connected = [this, devid, nid_server, zip, restore](const Json::Value&) {
    Delegate* delegate = GetDelegate();
    if (!delegate) return;
    // Connecting without "restore" is an instruction as well: it drops a reconnect kept earlier
    // for the same device and server node.
    if (restore)
      delegate->ControlEnablesDeviceReconnect(devid, nid_server, zip);
    else
      delegate->ControlDisablesDeviceReconnect(devid, nid_server);
  };
  // False means the request did not go out and no answer will be relayed, so the handler replies
  // itself. After true it must stay silent, or the client would get two replies to one command.
  if (!Forward(c, request, nullptr, connected, nullptr)) {
    CV_LOGGER(0).Debug("unable to send connect request to master, it seems we're offline.");
    Respond(c, message, daemon::error::offline, kEmpty);
  }
}

// Tells the session first, then asks the server, and falls back to ending the connection on this
// node when the server cannot do it. Both fallbacks, the refused answer and the missing link, go
// through BreakConnection.
void Session::Control::OnCommand_DisconnectRemoteDev(const JSON::Connection::Ptr& c,
                                                     const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const std::string cid = Text(message, "cid");
  // The result is ignored: the server is asked whatever the delegate returns.
  delegate->ControlDisconnectsDevice(cid);
  // A server that does not know the connection (one that lost its table),
  // or a server link that ended before the answer, would otherwise leave the
  // user no way to let the device go: it ends here, as while offline.
  auto refused = [this, cid](const std::string& word, const Json::Value&) -> std::string {
    // Only these two words lead to a local break; any other refusal reaches the client as the
    // server gave it. With connection_not_found, a connection this node still holds is ended and
    // answered "ok", while one it does not hold keeps connection_not_found.
    if (word != node::error::connection_not_found && word != JSON::kTransportIsDead) return word;
    return BreakConnection(cid) ? daemon::error::ok : word;
  };
  if (Forward(c, message, nullptr, nullptr, refused)) return;
  CV_LOGGER(0).Debug("unable to send disconnect request to master, it seems we're offline.");
  Respond(c, message, BreakConnection(cid) ? daemon::error::ok : daemon::error::offline, kEmpty);
}

// May run from the server's answer, long after the command came in, so it fetches the delegate
// itself. A session already terminated counts as "nothing broken", and the caller then keeps its
// failure word.
bool Session::Control::BreakConnection(const std::string& cid) {
  Delegate* delegate = GetDelegate();
  if (!delegate || !delegate->ControlForcesDisconnectDevice(cid)) return false;
  CV_LOGGER(0).Debug("Break connection %s", cid.c_str());
  return true;
}

void Session::Control::OnCommand_ForgetConnection(const JSON::Connection::Ptr& c,
                                                  const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // kNotSaved is answered "error" although the device has been forgotten for now: the client
  // learns that this will not outlast a restart of the service. When there was nothing to forget,
  // the word is bad_parameter.
  const Change change =
      delegate->ControlDisablesDeviceReconnect(Text(message, "devid"), Text(message, "nid_server"));
  Respond(c, message, Word(change, daemon::error::bad_parameter), kEmpty);
}

void Session::Control::OnCommand_DisconnectAll(const JSON::Connection::Ptr& c,
                                               const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // The delegate's result is dropped, so "ok" tells the client that the request was passed on, not
  // that the connections have ended.
  delegate->ControlWantsDisconnectAll();
  Respond(c, message, daemon::error::ok, kEmpty);
}

// Without callbacks of its own, Forward relays the server's answer as it is. The one word made
// here is offline, for a command that could not be sent.
void Session::Control::OnCommand_GenericForward(const JSON::Connection::Ptr& c,
                                                const Json::Value& message) {
  if (Forward(c, message, nullptr, nullptr, nullptr)) return;
  CV_LOGGER(0).Debug("unable to forward %s request to master, it seems we're offline.",
                     Text(message, "cmd").c_str());
  Respond(c, message, daemon::error::offline, kEmpty);
}

// The reply word is the delegate's text itself. It must not be empty for a failure: Respond takes
// an empty word as a request to use the message's own "err".
void Session::Control::OnCommand_ChatOpen(const JSON::Connection::Ptr& c,
                                          const Json::Value& message) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // Answered, so that a client's command ends with the outcome instead of
  // waiting out its time-out.
  Respond(c, message, delegate->ControlWantsToChat(message), kEmpty);
}

// Sends no reply and drops the delegate's result, so a client cannot wait for an outcome as it can
// with opening a chat.
void Session::Control::OnCommand_ChatMsg(const JSON::Connection::Ptr&,
                                         const Json::Value& message) {
  if (Delegate* delegate = GetDelegate()) delegate->ControlSendsChatMessage(message);
}

// Like a chat message, an acknowledgement is passed on whole and gets no reply.
void Session::Control::OnCommand_ChatAck(const JSON::Connection::Ptr&,
                                         const Json::Value& message) {
  if (Delegate* delegate = GetDelegate()) delegate->ControlSendsChatAck(message);
}

}  // namespace corvane
