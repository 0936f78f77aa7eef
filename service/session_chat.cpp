// Channels that the link connector established or gave up, and the chat
// relay between the control clients, the chat manager and the server.
#include "service/session_impl.h"

#include "core/json_text.h"
#include "core/logging.h"
#include "protocol/vocabulary.h"

namespace corvane {

namespace {

// The direction of the end that ran TLS as server.
constexpr IO::Transport::Direction kTLSServerEnd = 1;

// Gives an empty string for a record that is not an object as well as for a missing key. The check
// comes first because find accepts only an object or null; find also never adds the key, which
// operator[] on a mutable value would.
std::string Text(const Json::Value& record, const char* key) {
  if (!record.isObject()) return {};
  const Json::Value* found = record.find(key, key + std::char_traits<char>::length(key));
  return found ? Core::JsonText(*found) : std::string();
}

}  // namespace

// ---- Channels.

void SessionImpl::DeviceConnectorEstablishedChannel(const std::string& chid,
                                                    const Json::Value& command,
                                                    IO::Transport::Ptr transport) {
  const std::string phase = Text(command, "phase");
  const std::string redid = Text(command, "redid");
  // A null transport counts as the client end, so such a channel is still reported, with an empty
  // description.
  const bool server = transport && transport->GetDirection() == kTLSServerEnd;
  CV_LOGGER(0).Info("P2P: Channel #%s established (node is %s).", chid.c_str(),
                    server ? "SSL Server" : "SSL Client");
  // The accepting end of a direct link leaves the report to the other end.
  if (!server || !redid.empty())
    SendChannelInfo(chid, phase, "connected", transport ? transport->GetDescription() : "");
}

// Unlike the established case, the failure is reported whichever end this node was. The code goes
// to the log only; the server learns just the phase and "disconnected".
void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string& chid,
                                                          const std::string& phase, int code) {
  CV_LOGGER(0).Error("P2P: Device connector failed to establish channel #%s: %d", chid.c_str(),
                     code);
  SendChannelInfo(chid, phase, "disconnected", "");
}

void SessionImpl::DeviceConnectorUseChannelAsChat(const std::string& nid,
                                                  IO::Transport::Ptr transport) {
  // The transport is moved into the chat manager, so it must not be used here afterwards. A
  // refusal is only logged; nothing is reported to the server.
  if (!_chats->Channel_HasEstablished(nid, std::move(transport)))
    CV_LOGGER(0).Warning("Chat with node %s did not take its channel", nid.c_str());
}

// ---- Chat manager to session.

void SessionImpl::ChatInformsControlAboutStatus(const std::string& nid,
                                                const std::string& status) {
  _control.BroadcastChatStatus(nid, status);
}

void SessionImpl::ChatInformsControlAboutMessage(const std::string& nid,
                                                 const Json::Value& message) {
  _control.BroadcastChatMessage(nid, message);
}

void SessionImpl::ChatInformsControlAboutHistory(const std::string& nid, const std::string& status,
                                                 const Json::Value& history) {
  _control.BroadcastChatHistory(nid, status, history);
}

// A false result means the request was not sent and none of the three callbacks was handed on, so
// the caller has to deal with the failure itself. True only says that the request went to the
// link; the outcome arrives through the callbacks.
bool SessionImpl::ChatRequestsMaster(const Json::Value& request,
                                     Session::ChatManager::OnAcknowledged on_acknowledged,
                                     Session::ChatManager::OnResponse on_response,
                                     Session::ChatManager::OnError on_error) {
  auto log = CV_LOGGER(0);
  log.Info("Chat sends '%s {%s}' command to Master Server.", Text(request, "cmd").c_str(),
           Text(request, "tag").c_str());
  // One copy serves both the check and the call, so the link cannot turn null between them.
  JSON::Connection::Ptr master = GetMaster();
  // Deactivation clears the flag before the link, so a link that is still there does not prove
  // that the session is active.
  if (!_activated.load() || !master) {
    log.Warning("There is no connection to Master or we're inactive.");
    return false;
  }
  master->Request(request, std::move(on_acknowledged), std::move(on_response),
                  std::move(on_error));
  return true;
}

// Also the gate for ControlWantsToChat, which tells an unknown node (empty) and a withdrawn one
// ("del") from a node that has a status.
std::string SessionImpl::ChatWantsNodeStatus(const std::string& nid) {
  CV_LOGGER(0).Debug("Chat wants status of node #%s", nid.c_str());
  Json::Value record;
  if (!_nodes.GetNodeInfo(nid, record)) return {};
  // A node of another account that no longer offers this one a device.
  const Json::Value& devs = record["devs"];
  // A missing "devs" reads as null and counts as no device. With a non-empty "email", "st" of
  // "onl" and "devs" of {}, the result is "del"; without the "email" the same record gives "onl".
  if (!Text(record, "email").empty() && (!devs.isObject() || devs.empty())) return "del";
  return Text(record, "st");
}

// ---- Control clients to session.

std::string SessionImpl::ControlWantsToChat(const Json::Value& command) {
  namespace chat_status = protocolv3::daemon::value::chat::node::status;
  const std::string nid = Text(command, "nid");
  CV_LOGGER(0).Debug("GUI needs chat channel with node %s", nid.c_str());
  // The checks run from the request itself to the link and then to the node, and the first that
  // fails names the error. A request for this very node thus gets bad_node even while offline.
  if (nid.empty()) return protocolv3::daemon::error::bad_parameter;
  if (nid == GetNodeID()) return protocolv3::daemon::error::bad_node;
  if (!_activated.load() || !GetMaster()) return protocolv3::daemon::error::offline;
  const std::string node = ChatWantsNodeStatus(nid);
  if (node.empty() || node == "del") return protocolv3::node::error::node_not_found;
  // Whatever status other than "onl" the node model holds is answered as offline.
  if (node != "onl") return protocolv3::node::error::node_offline;
  if (_chats->Gui_OpenChat(nid)) return protocolv3::daemon::error::ok;
  // Not started because the chat is not idle: open or opening already,
  // unless the peer cannot chat with us.
  std::string status;
  // Fetched only because the status comes with it; the history is dropped. If the lookup fails,
  // the client still gets ok.
  Json::Value history;
  if (_chats->Gui_GetChatHistory(nid, status, history) &&
      (status == chat_status::cant_chat || status == chat_status::wrong_proto))
    return protocolv3::node::error::node_cant_chat;
  return protocolv3::daemon::error::ok;
}

// Empty fields are passed on as they are, so the chat manager decides about them;
// ControlSendsChatAck refuses them itself.
bool SessionImpl::ControlSendsChatMessage(const Json::Value& command) {
  const std::string nid = Text(command, "nid");
  CV_LOGGER(0).Debug("GUI sends a chat message to node %s", nid.c_str());
  return _chats->Gui_SendMsg(nid, Text(command, "mid"), Text(command, "text"));
}

bool SessionImpl::ControlSendsChatAck(const Json::Value& command) {
  const std::string nid = Text(command, "nid");
  const std::string mid = Text(command, "mid");
  const std::string status = Text(command, "status");
  // False therefore means either an incomplete acknowledgement, which never reaches the chat
  // manager, or one that the manager turned down.
  if (nid.empty() || mid.empty() || status.empty()) return false;
  return _chats->Gui_OnMsgAck(nid, mid, status);
}

bool SessionImpl::ControlWantsChatStatusAndHistory(const std::string& nid, std::string& status,
                                                   Json::Value& history) {
  return _chats->Gui_GetChatHistory(nid, status, history);
}

}  // namespace corvane
