// The server's connection and channel orders: rows of the server command
// table. Each handler answers with an error word, or null when the answer is
// already sent or comes later.

#include <cstdint>

#include "core/json_text.h"
#include "core/logging.h"
#include "net/json_passwords.h"
#include "protocol/vocabulary_node.h"
#include "service/master_commands.h"
#include "service/order_endpoints.h"
#include "service/session_impl.h"

namespace corvane {

namespace node = protocolv3::node;

namespace {

// Looks a member up without throwing on a message that is not an object. A missing key yields the
// shared static null, so the returned reference stays valid; a found one points into `message` and
// must not outlive it.
const Json::Value& Member(const Json::Value& message, const char* key) {
  static const Json::Value null;
  if (!message.isObject()) return null;
  const Json::Value* found = message.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : null;
}

// A missing member goes through JsonText as a null value, so the handlers can read optional fields
// without checking for them first.
std::string Text(const Json::Value& message, const char* key) {
  return Core::JsonText(Member(message, key));
}

// The order as a log line, with its secrets masked.
std::string Logged(const Json::Value& message) {
  // Masking edits the value in place, so it works on a copy; the order itself is const and belongs
  // to the caller.
  Json::Value copy = message;
  JSON::MaskPasswords(copy);
  return Core::JsonCompact(copy);
}

// Runs both conn_accept (`connect` false) and conn_tcp (`connect` true). Either way the device is
// checked and the connection registered under `cid`; conn_tcp then builds an endpoint list and
// hands it to the connector.
const char* do_connect(SessionImpl& session, const Json::Value& message, bool connect) {
  auto log = CV_LOGGER(0);
  const std::string cid = Text(message, "cid");
  const std::string devid = Text(message, "devid");
  const std::string nid_client = Text(message, "nid_client");
  const std::string nid_server = Text(message, "nid_server");
  const std::string redid = Text(message, "redid");
  session.MarkAccountActivity();
  // Both device checks come before RegisterConnection, so a refused order returns without having
  // registered anything.
  if (session.OrderFindsDeviceLocked(devid, nid_server)) {
    log.Error("Device is locked '%s'", devid.c_str());
    return node::error::access_denied;
  }
  if (session.OrderFindsDeviceAttached(cid, devid, nid_server))
    return node::error::already_connected;
  if (!session.GetConnector().RegisterConnection(cid, message)) {
    log.Error("Unable to register connection '%s'", cid.c_str());
    return node::error::error;
  }
  // conn_accept ends with the registration; the steps below open a link from this side.
  if (!connect) return node::error::ok;
  Json::Value visible(Json::arrayValue);
  // Without `redid` the link is direct, and the peer is whichever end this node is not: on node B,
  // an order with nid_client A and nid_server B gives peer A, and on node A the same order gives
  // peer B. With a `redid`, `visible` stays an empty array and the list holds nothing but
  // "tcp_addr" entries.
  if (redid.empty()) {
    const std::string peer = session.GetNodeID() == nid_server ? nid_client : nid_server;
    visible = session.OrderVisibleEndpoints(peer);
  }
  const Json::Value list = ConnectionEndpoints(visible, Member(message, "tcp_addr"));
  return session.GetConnector().ConnectWithTCP(cid, list, redid) ? node::error::ok
                                                                   : node::error::tcp_error;
}

// The channel counterpart of do_connect, shared by chan_accept and chan_tcp. It has no device to
// check, and the order names the peer directly in `peer_nid`.
const char* do_connect_channel(SessionImpl& session, const Json::Value& message, bool connect) {
  auto log = CV_LOGGER(0);
  const std::string chid = Text(message, "chid");
  const std::string peer_nid = Text(message, "peer_nid");
  session.MarkAccountActivity();
  // An order that names this node as its own peer is refused before the channel is registered.
  if (peer_nid == session.GetNodeID()) return node::error::bad_node;
  if (!session.GetConnector().RegisterChannel(chid, message)) {
    log.Error("Unable to register channel '%s'", chid.c_str());
    return node::error::error;
  }
  if (!connect) return node::error::ok;
  const std::string redid = Text(message, "redid");
  Json::Value visible(Json::arrayValue);
  // As for connections, the peer's visible endpoints are used for a direct link and left out when
  // `redid` is set.
  if (redid.empty()) visible = session.OrderVisibleEndpoints(peer_nid);
  const Json::Value list = ChannelEndpoints(visible, Member(message, "tcp_addr"));
  return session.GetConnector().ConnectWithTCP(chid, list, redid) ? node::error::ok
                                                                    : node::error::tcp_error;
}

const char* OnMaster_conn_accept(SessionImpl& session, const Json::Value& message) {
  return do_connect(session, message, false);
}

const char* OnMaster_conn_tcp(SessionImpl& session, const Json::Value& message) {
  return do_connect(session, message, true);
}

// Handles two forms of the order. With "udp_addr" it takes the peer's endpoint and starts
// connecting to it; without, it registers the connection and prepares a local UDP endpoint. The
// device checks apply to both forms, so a device locked or attached between the two orders still
// stops the second.
const char* OnMaster_conn_udp(SessionImpl& session, const Json::Value& message) {
  auto log = CV_LOGGER(0);
  const std::string cid = Text(message, "cid");
  const std::string devid = Text(message, "devid");
  const std::string nid_server = Text(message, "nid_server");
  const std::string phase = Text(message, "phase");
  if (session.OrderFindsDeviceLocked(devid, nid_server)) {
    log.Error("Device is locked '%s'", devid.c_str());
    return node::error::access_denied;
  }
  if (session.OrderFindsDeviceAttached(cid, devid, nid_server))
    return node::error::already_connected;
  // The presence of the member picks the form, not its value: a malformed "udp_addr" is an error
  // and does not fall through to the prepare step. isObject is tested first because isMember may
  // not be called on a text or a number.
  if (message.isObject() && message.isMember("udp_addr")) {
    uint32_t address = 0;
    unsigned short port = 0;
    if (!ParseOrderUDPEndpoint(Text(message, "udp_addr"), address, port)) {
      // The whole order is logged here, so it goes through Logged to keep passwords out of the
      // log.
      log.Error("Bad addresses in packet: '%s'", Logged(message).c_str());
      return node::error::error;
    }
    if (!session.GetConnector().ConnectWithUDP(cid, address, port)) {
      log.Error("Connector's ConnectWithUDP failed");
      return node::error::error;
    }
    return node::error::ok;
  }
  // Zero means that the local address is not known yet. It is checked before RegisterConnection so
  // that this failure leaves no registration.
  const uint32_t local = session.GetLocalUDPAddress();
  if (local == 0) {
    log.Warning(
        "Won't perform any UDP connections until local UDP address will be defined by Net::Info.");
    return node::error::error;
  }
  if (!session.GetConnector().RegisterConnection(cid, message)) {
    log.Error("Unable to register connection '%s'", cid.c_str());
    return node::error::error;
  }
  log.Debug("Performing connect with peer connection '%s' with UDP", cid.c_str());
  // The server gets the "OK" before the bound endpoint, which the prepare
  // step reports before it returns.
  session.AcknowledgeMasterCommand(message, node::error::ok);
  // The command is already acknowledged with "OK" by now, so a failure can no longer be its answer
  // and is reported as a "disconnected" connection state with the order's phase.
  if (!session.GetConnector().PrepareUDP2(cid, local, true)) {
    log.Error("Failed to prepare UDP for connection '%s'", cid.c_str());
    session.SendConnectionInfo(cid, phase, "disconnected", node::error::tcp_error, 0);
  }
  // Null on both paths, since an error word here would acknowledge the command a second time.
  return nullptr;
}

// The session's result is returned unchanged, so OrderShareDevice has to keep the handler
// contract: an error word to send at once, or null.
const char* OnMaster_conn_share(SessionImpl& session, const Json::Value& message) {
  return session.OrderShareDevice(Text(message, "cid"), Text(message, "phase"), message);
}

const char* OnMaster_conn_add_remote(SessionImpl& session, const Json::Value& message) {
  return session.OrderAttachDevice(Text(message, "cid"), Text(message, "phase"), message);
}

// The answer is "ok" whatever the session finds under this `cid`; no result of the stop is looked
// at.
const char* OnMaster_conn_stop(SessionImpl& session, const Json::Value& message) {
  session.OrderStopConnection(Text(message, "cid"), Text(message, "reason"),
                              Text(message, "phase"));
  return node::error::ok;
}

const char* OnMaster_chan_accept(SessionImpl& session, const Json::Value& message) {
  return do_connect_channel(session, message, false);
}

const char* OnMaster_chan_tcp(SessionImpl& session, const Json::Value& message) {
  return do_connect_channel(session, message, true);
}

// The first UDP step of a channel: it registers the channel, acknowledges the order and prepares
// the local endpoint. The peer and address checks come before the registration, so an order they
// refuse registers nothing.
const char* OnMaster_chan_udp_start(SessionImpl& session, const Json::Value& message) {
  auto log = CV_LOGGER(0);
  const std::string chid = Text(message, "chid");
  const std::string peer_nid = Text(message, "peer_nid");
  session.MarkAccountActivity();
  if (peer_nid == session.GetNodeID()) return node::error::bad_node;
  const uint32_t local = session.GetLocalUDPAddress();
  if (local == 0) {
    log.Warning("Unable to start UDP connections: no local UDP address is known yet.");
    return node::error::error;
  }
  if (!session.GetConnector().RegisterChannel(chid, message)) {
    log.Error("Unable to register channel '%s' (UDP)", chid.c_str());
    return node::error::error;
  }
  // Acknowledged before PrepareUDP2, as in conn_udp, so the "OK" goes out ahead of what the
  // prepare step reports. From here on the handler must return null.
  session.AcknowledgeMasterCommand(message, node::error::ok);
  log.Debug("Starting new UDP channel %s ...", chid.c_str());
  if (!session.GetConnector().PrepareUDP2(chid, local, false)) {
    log.Error("Failed to prepare UDP for channel '%s'", chid.c_str());
    // The acknowledgement is gone, so the failure travels as channel info.
    session.SendChannelInfo(chid, Text(message, "phase"), "disconnected", "");
  }
  return nullptr;
}

// The later UDP step of a channel, carrying the peer's endpoint. It does not register `chid`
// itself, unlike chan_udp_start, and answers with the result of starting the connection.
const char* OnMaster_chan_udp(SessionImpl& session, const Json::Value& message) {
  auto log = CV_LOGGER(0);
  const std::string chid = Text(message, "chid");
  uint32_t address = 0;
  unsigned short port = 0;
  if (!ParseOrderUDPEndpoint(Text(message, "udp_addr"), address, port)) {
    log.Warning("Bad UDP address in cmd: '%s'", Logged(message).c_str());
    return node::error::error;
  }
  if (!session.GetConnector().ConnectWithUDP(chid, address, port)) {
    log.Error("Connect via UPD cannot be started");
    return node::error::error;
  }
  return node::error::ok;
}

// Stops a channel in one of two ways, so that the server hears of its end either way: a registered
// one is cancelled, an unknown one is reported as "aborted" from here.
const char* OnMaster_chan_stop(SessionImpl& session, const Json::Value& message) {
  const std::string chid = Text(message, "chid");
  const std::string phase = Text(message, "phase");
  std::string kept;
  if (session.GetConnector().IsRegistered(chid, kept)) {
    // A phase mismatch is logged but does not stop the cancel: with "2" kept and "1" in the order,
    // the channel still ends, and the report carries "2".
    if (phase != kept)
      CV_LOGGER(0).Warning("bad channel phase (expected '%s', got '%s')", kept.c_str(),
                           phase.c_str());
    // The connector's failure report sends "disconnected" with the kept phase.
    session.GetConnector().Cancel(chid);
  } else {
    // With no registration there is no kept phase, so the report echoes the one from the order.
    session.SendChannelInfo(chid, phase, "aborted", "");
  }
  return node::error::ok;
}

const char* OnMaster_chan_use(SessionImpl& session, const Json::Value& message) {
  // A new link for a kept connection this node no longer has would only be
  // dropped, and the peer's transport would ask for the next one at once:
  // refused, the peer learns that the connection is gone.
  const Json::Value& params = message["params"];
  // An empty `cid` or any other "use" skips this check and goes straight to UseChannel.
  if (Text(message, "use") == "reconnect_dev" && params.isObject()) {
    const std::string cid = Text(params, "cid");
    if (!cid.empty() && !session.GetConnections().IsActive(cid)) {
      CV_LOGGER(0).Warning("A new link for connection #%s, which is not here", cid.c_str());
      const Json::Value& chid = message["chid"];
      // The channel was meant for the missing connection, so it is cancelled as well. The type
      // test keeps asString from throwing on an array or object.
      if (chid.isString()) session.GetConnector().Cancel(chid.asString());
      return node::error::connection_not_found;
    }
  }
  return session.GetConnector().UseChannel(message) ? node::error::ok : node::error::error;
}

}  // namespace

// The rows are built on the first call, and every call returns the same map. A new order needs its
// handler above and a row here; without the row its name is not found in this table.
const std::map<std::string, MasterCommandHandler>& ConnectionOrderCommands() {
  static const std::map<std::string, MasterCommandHandler> rows = {
      {node::cmd::conn_accept, &OnMaster_conn_accept},
      {node::cmd::conn_tcp, &OnMaster_conn_tcp},
      {node::cmd::conn_udp, &OnMaster_conn_udp},
      {node::cmd::conn_share, &OnMaster_conn_share},
      {node::cmd::conn_add_remote, &OnMaster_conn_add_remote},
      {node::cmd::conn_stop, &OnMaster_conn_stop},
      {node::cmd::chan_accept, &OnMaster_chan_accept},
      {node::cmd::chan_tcp, &OnMaster_chan_tcp},
      {node::cmd::chan_udp_start, &OnMaster_chan_udp_start},
      {node::cmd::chan_udp, &OnMaster_chan_udp},
      {node::cmd::chan_stop, &OnMaster_chan_stop},
      {node::cmd::chan_use, &OnMaster_chan_use},
  };
  return rows;
}

}  // namespace corvane
