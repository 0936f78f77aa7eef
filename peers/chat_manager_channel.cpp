// The chat channel: taking a transport over, the receive chain, the command
// handlers and the retirement of a failed channel.

#include <string>
#include <vector>

#include "core/logging.h"
#include "peers/chat_channel_io.h"
#include "peers/chat_manager.h"
#include "peers/chat_packet.h"
#include "peers/chat_record.h"
#include "protocol/vocabulary_chat.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane {

namespace {

namespace vocab = protocolv3::chat;

// isInt comes first because asInt raises an error for values that do not convert, such as an array
// or an out-of-range number.
bool IsInt32One(const Json::Value& value) { return value.isInt() && value.asInt() == 1; }

// Whether "proto" names version 1: the integer 1, or an array holding it
// before any element that is not an integer.
bool AcceptsProtocol(const std::string& nid, const Json::Value& command) {
  // find returns null for a missing member, which keeps it distinct from a member whose value is
  // null. A missing member is refused without the format warning below.
  const Json::Value* proto = command.find(vocab::param::protocol,
                                          vocab::param::protocol + std::char_traits<char>::length(
                                                                       vocab::param::protocol));
  if (!proto) return false;
  if (proto->isInt()) return IsInt32One(*proto);
  if (proto->isArray()) {
    // For example, [2, 1] is accepted at its second element, while ["x", 1] stops at the string
    // and is refused although 1 follows.
    for (const auto& element : *proto) {
      if (!element.isInt()) break;
      if (IsInt32One(element)) return true;
    }
  }
  CV_LOGGER(0).Warning("chat_hello from node %s has wrong format.", nid.c_str());
  return false;
}

}  // namespace

// The new transport replaces any present one and the handshake starts from nothing. The record is
// made on demand, so a peer may open a chat that this node has not used yet. False means that no
// channel was started.
bool Session::ChatManager::Channel_HasEstablished(const NodeId& nid,
                                                  IO::Transport::Ptr transport) {
  CV_LOGGER(0).Info("Chat channel with node %s is established.", nid.c_str());
  if (!transport) return false;
  const TPtrChat chat = GetOrMakeChat(nid);
  IO::Transport::Ptr old;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = chat->channel.transport;
    chat->channel.transport = transport;
    chat->channel.hello = 0;
    chat->channel.state = chat::kChannelHandshake;
    // The time in the prefix separates the tags of successive channels between the same nodes:
    // nodes a and b at second 1700000000 give "a-b-1700000000-".
    chat->channel.tag_prefix =
        GetMyNodeId() + "-" + nid + "-" + std::to_string(Now()) + "-";
    tag = chat->channel.GetTag();
  }
  // The old transport is closed only after it has been replaced, so when its receive chain fails,
  // Channel_HasBroken sees a different transport in the record and leaves the new channel alone.
  // The inequality test covers the same transport being handed in twice.
  if (old && old != transport && old->IsOpen()) old->Shutdown();
  // Reading starts before the hello goes out, so a receiver is already waiting when the peer's
  // answer comes.
  if (!Channel_LaunchRecv(nid, transport)) {
    Channel_HasBroken(nid, transport, true);
    return false;
  }
  UpdateChat(chat);
  chat::Channel_SendJson(transport, chat::MakeHelloRequest(tag));
  return true;
}

// Starts one link of the receive chain: a single header read. Whoever finishes a packet calls this
// again for the next, so one read at a time is queued. The callback holds the transport strongly
// and the manager weakly, which lets the manager go away while a read is waiting.
bool Session::ChatManager::Channel_LaunchRecv(const NodeId& nid,
                                              const IO::Transport::Ptr& transport) {
  if (!transport) return false;
  std::weak_ptr<ChatManager> weak = weak_from_this();
  return transport->RecvExact(chat::kHeaderSize, [weak, nid, transport](const uint8_t* data,
                                                                        size_t size, int error) {
    if (auto self = weak.lock()) self->Channel_RecvHeader(nid, transport, data, size, error);
  });
}

// Each path either queues the next read, retires the channel through Channel_HasBroken, or stops
// because the packet's handler returned false. Adding a path that does none of these would leave
// the channel silent but still recorded as live.
void Session::ChatManager::Channel_RecvHeader(const NodeId& nid,
                                              const IO::Transport::Ptr& transport,
                                              const uint8_t* data, size_t size, int error) {
  auto log = CV_LOGGER(0);
  if (error != 0 || size == 0) {
    log.Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
    return;
  }
  // A header of the wrong length means the packet boundaries are lost, so the transport is shut
  // down, not read any further.
  if (size != chat::kHeaderSize) {
    log.Warning("Wrong data received from node %s. Let's restart the channel.", nid.c_str());
    Channel_HasBroken(nid, transport, true);
    return;
  }
  const chat::PacketHeader header = chat::DecodeHeader(data);
  const bool known = header.type == chat::kPacketType;
  // The length is chosen by the peer, so it is checked before that many bytes are requested from
  // the transport.
  if (header.body_length > chat::kMaxBodyLength) {
    log.Warning("Packet body of %u bytes from node %s is over the limit. Let's restart the channel.",
                header.body_length, nid.c_str());
    Channel_HasBroken(nid, transport, true);
    return;
  }
  log.Verbose("expecting %d bytes of body from node %s. (%s packet)",
              static_cast<int>(header.body_length), nid.c_str(), known ? "known" : "unknown");
  if (header.body_length == 0) {
    // Nothing to read: an empty chat packet decodes as an unsupported one.
    if (known && !Channel_DecodeDataPacket(nid, transport, nullptr, 0)) return;
    // With no body to wait for, the next header is requested at once; a body read of zero bytes
    // would look like a broken channel to Channel_RecvDataEx.
    if (!Channel_LaunchRecv(nid, transport)) {
      log.Info("Chat channel with node %s is broken.", nid.c_str());
      Channel_HasBroken(nid, transport, false);
    }
    return;
  }
  std::weak_ptr<ChatManager> weak = weak_from_this();
  // The body of an unknown packet type is read as well, to keep the stream aligned. If such a
  // header announces 10 bytes, those 10 are consumed and dropped, and the next read starts at a
  // header.
  const bool queued = transport->RecvExact(
      header.body_length,
      [weak, nid, transport, known](const uint8_t* body, size_t got, int failure) {
        if (auto self = weak.lock())
          self->Channel_RecvDataEx(nid, transport, body, got, failure, known);
      });
  if (!queued) {
    log.Info("unable to recv data, perhaps we're terminated.");
    Channel_HasBroken(nid, transport, false);
  }
}

void Session::ChatManager::Channel_RecvDataEx(const NodeId& nid,
                                              const IO::Transport::Ptr& transport,
                                              const uint8_t* data, size_t size, int error,
                                              bool known) {
  if (error != 0 || size == 0) {
    CV_LOGGER(0).Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
    return;
  }
  // False from a handler ends the chain without retiring the channel here, because the record is
  // gone, belongs to another transport or has already been given its new state.
  if (known && !Channel_DecodeDataPacket(nid, transport, data, size)) return;
  if (!Channel_LaunchRecv(nid, transport)) {
    CV_LOGGER(0).Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
  }
}

// Content that cannot be understood is logged and skipped with true: the header gave the exact
// length, so the next packet can still be found. Only the command handlers can end the chain.
bool Session::ChatManager::Channel_DecodeDataPacket(const NodeId& nid,
                                                    const IO::Transport::Ptr& transport,
                                                    const uint8_t* data, size_t size) {
  auto log = CV_LOGGER(0);
  const chat::DecodedBody body = chat::DecodeBody(data, size);
  switch (body.kind) {
    case chat::BodyKind::kUnsupportedPayload:
      log.Warning("ignored unsupported data type %x from node %s", body.payload_type,
                  nid.c_str());
      return true;
    case chat::BodyKind::kNotJson:
      log.Warning("failed to parse JSON from node %s", nid.c_str());
      return true;
    case chat::BodyKind::kNotObject:
      log.Warning("received JSON is not JSON object (from node %s)", nid.c_str());
      return true;
    case chat::BodyKind::kCommand:
      break;
  }
  const std::string cmd = chat::TextMember(body.command, vocab::meta::command);
  if (cmd == vocab::cmd::chat_hello) return Channel_OnHello(nid, transport, body.command);
  if (cmd == vocab::cmd::chat_msg) return Channel_OnChatMessage(nid, transport, body.command);
  if (cmd == vocab::cmd::chat_ack) return Channel_OnAckMessage(nid, transport, body.command);
  log.Warning("received unknown command %s from node %s", cmd.c_str(), nid.c_str());
  return true;
}

bool Session::ChatManager::Channel_OnHello(const NodeId& nid, const IO::Transport::Ptr& transport,
                                           const Json::Value& command) {
  auto log = CV_LOGGER(0);
  // The level is tested first so that the text of the command is not built when it would not be
  // logged.
  if (log.Enabled(Core::Logging::kDebug))
    log.Debug("chat hello received from %s:\n%s", nid.c_str(),
              chat::DescribeForLog(command).c_str());
  // Request and answer share one command word; the presence of a text error member marks the
  // answer, even when that text reports success.
  if (chat::HasTextMember(command, vocab::meta::error))
    return Channel_OnHelloResponse(nid, transport, command,
                                   chat::TextMember(command, vocab::meta::error));
  return Channel_OnHelloRequest(nid, transport, command);
}

bool Session::ChatManager::Channel_OnHelloRequest(const NodeId& nid,
                                                  const IO::Transport::Ptr& transport,
                                                  const Json::Value& command) {
  auto log = CV_LOGGER(0);
  const bool accepted = AcceptsProtocol(nid, command);
  // The refusal is sent before the record is looked up, so the peer learns the reason even if the
  // chat no longer exists here.
  if (!accepted) {
    log.Warning("chat_hello from node %s - we don't support its protocol.", nid.c_str());
    chat::Channel_SendHelloResponse(transport, command,
                                    protocolv3::daemon::error::not_supported);
  }
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return false;
  bool complete = false;
  // False here means another transport has taken over, and the old one must neither change the
  // record nor receive an ok.
  if (!Channel_MarkHello(chat, transport, 2, accepted, complete)) return false;
  UpdateChat(chat);
  // The refused transport stays in the record with state kChannelWrongProto. As that state is not
  // kChannelNone, CheckChatStatus does not try to restore the chat, which avoids a loop of
  // reconnecting to a peer that would be refused again.
  if (!accepted) return false;
  chat::Channel_SendHelloResponse(transport, command, protocolv3::daemon::error::ok);
  if (!complete) return true;
  log.Debug("chat hadshake with node %s complete.", nid.c_str());
  return Channel_SendPendingMessages(nid, transport);
}

// The transport comparison and the state change share one lock, so a replacement cannot slip in
// between them.
bool Session::ChatManager::Channel_MarkHello(const TPtrChat& chat,
                                             const IO::Transport::Ptr& transport, int side,
                                             bool accepted, bool& complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport != chat->channel.transport) return false;
  if (accepted) {
    // The two halves may arrive in either order: 0 | 2 gives 2, then 2 | 1 gives 3 and the channel
    // is ready. The state test keeps a refused channel refused even when the other half is
    // accepted later.
    chat->channel.hello |= side;
    if (chat->channel.hello == 3 && chat->channel.state == chat::kChannelHandshake)
      chat->channel.state = chat::kChannelReady;
    // Set whenever the channel is ready after this step, so a repeated hello on a ready channel
    // also yields true.
    complete = chat->channel.IsReady();
  } else {
    CV_LOGGER(0).Debug("wrong proto");
    chat->channel.state = chat::kChannelWrongProto;
  }
  return true;
}

bool Session::ChatManager::Channel_OnHelloResponse(const NodeId& nid,
                                                   const IO::Transport::Ptr& transport,
                                                   const Json::Value& /*command*/,
                                                   const std::string& error) {
  auto log = CV_LOGGER(0);
  // Anything but the ok word counts as refusal, and the chain then ends as it does for an
  // unsupported hello.
  const bool ok = error == protocolv3::daemon::error::ok;
  if (!ok) log.Warning("chat hadnshake with node %s is not ok (%s).", nid.c_str(), error.c_str());
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return false;
  bool complete = false;
  if (!Channel_MarkHello(chat, transport, 1, ok, complete)) return false;
  UpdateChat(chat);
  if (!ok) return false;
  if (!complete) return true;
  log.Debug("chat hadshake with node %s complete.", nid.c_str());
  return Channel_SendPendingMessages(nid, transport);
}

bool Session::ChatManager::Channel_OnChatMessage(const NodeId& nid,
                                                 const IO::Transport::Ptr& transport,
                                                 const Json::Value& command) {
  auto log = CV_LOGGER(0);
  // The message is stamped with this node's clock on arrival; a time given by the peer is not
  // consulted.
  const int64_t now = Now();
  const std::string mid = chat::TextMember(command, vocab::param::msg_id);
  const Json::Value& body = command[vocab::param::body];
  const std::string text =
      body.isObject() ? chat::TextMember(body, vocab::obj::body::text) : std::string();
  // An invalid message is dropped alone, with true, so that one bad packet does not cost the
  // channel. The length limit is the one Gui_SendMsg applies to outgoing text.
  if (mid.empty() || text.empty() || text.size() > chat::kMaxTextLength) {
    log.Warning("Got invalid message from node %s", nid.c_str());
    return true;
  }
  // A message must come from the channel's node and be meant for this one.
  const Json::Value& from = command[vocab::param::msg_from];
  const Json::Value& to = command[vocab::param::msg_to];
  // Only a node id that is present and different counts as wrong; a message that leaves out its
  // sender or receiver passes both tests.
  const bool wrong_sender = chat::HasTextMember(from, vocab::obj::who::node_id) &&
                            from[vocab::obj::who::node_id].asString() != nid;
  const bool wrong_receiver = chat::HasTextMember(to, vocab::obj::who::node_id) &&
                              to[vocab::obj::who::node_id].asString() != GetMyNodeId();
  if (wrong_sender || wrong_receiver) {
    log.Warning("Dropped message %s on the channel with node %s: wrong %s.", mid.c_str(),
                nid.c_str(), wrong_sender ? "sender" : "receiver");
    return true;
  }
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) {
    log.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  auto message = std::make_shared<chat::Message>();
  message->id = mid;
  message->time = now;
  message->text = text;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message is stored before it is acknowledged, so the peer is not told of a message that
    // this node does not hold. An id already in the index is dropped here and not reported a
    // second time.
    if (!Chat_AddMessage_Locked(*chat, message)) {
      log.Warning("Failed to add message %s from node %s.", mid.c_str(), nid.c_str());
      return true;
    }
    tag = chat->channel.GetTag();
  }
  // Sent with the mutex released, so a slow transport does not hold up other chats.
  const bool acknowledged = chat::Channel_SendMsgAck(
      transport, tag, mid, protocolv3::daemon::value::chat::msg::status::got);
  Json::Value json;
  {
    // The lock is taken again to set the status and build the report from it. The shared pointer
    // keeps the message valid even if another thread trimmed it from the history in between.
    std::lock_guard<std::mutex> lock(mutex_);
    if (acknowledged) message->st = protocolv3::daemon::value::chat::msg::status::got;
    json = chat::MessageToJson(*message);
  }
  InformChatMessage(nid, std::move(json));
  return true;
}

bool Session::ChatManager::Channel_OnAckMessage(const NodeId& nid,
                                                const IO::Transport::Ptr& /*transport*/,
                                                const Json::Value& command) {
  auto log = CV_LOGGER(0);
  const std::string mid = chat::TextMember(command, vocab::param::msg_id);
  const std::string st = chat::TextMember(command, vocab::param::status);
  if (mid.empty() || st.empty()) {
    log.Warning("Got invalid message ack from node %s", nid.c_str());
    return true;
  }
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) {
    log.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  // Stays null unless a status really changed, so a repeated acknowledgement or one for an unknown
  // id causes no report.
  Json::Value changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chat->messages.find(mid);
    // A peer acknowledges only what this node wrote.
    if (found != chat->messages.end() && found->second->mine && found->second->st != st) {
      found->second->st = st;
      changed = chat::MessageToJson(*found->second);
    }
  }
  if (!changed.isNull()) InformChatMessage(nid, std::move(changed));
  return true;
}

// Runs when a handshake completes. The messages are copied under the lock and sent after it is
// released, as the history may change meanwhile. False, which ends the receive chain, means the
// chat is gone or the channel is no longer ready.
bool Session::ChatManager::Channel_SendPendingMessages(const NodeId& nid,
                                                       const IO::Transport::Ptr& transport) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return false;
  struct Outgoing {
    std::string tag;
    std::string mid;
    std::string text;
  };
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!chat->channel.IsReady()) return false;
    for (const auto& message : chat->history)
      if (message->IsPending())
        outgoing.push_back({chat->channel.GetTag(), message->id, message->text});
  }
  const std::string me = GetMyNodeId();
  // Messages go out oldest first, and the first failure stops the rest so that a later message
  // does not overtake an earlier one. The result is still true, because a failed transport is left
  // for the next read to discover.
  for (const auto& item : outgoing)
    if (!chat::Channel_SendChatMsg(transport, item.tag, me, nid, item.mid, item.text)) break;
  return true;
}

// The transport argument must be the caller's own pointer, not a reference to the one in the
// record: clearing the record would null it before Shutdown. A true shutdown is for a link that
// may still be open but whose channel is being given up.
void Session::ChatManager::Channel_HasBroken(const NodeId& nid,
                                             const IO::Transport::Ptr& transport,
                                             bool shutdown) {
  const TPtrChat chat = GetExistingChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the current transport may reset the channel, so a late failure of a replaced one leaves
    // its successor as it is.
    if (transport && transport == chat->channel.transport) {
      chat->channel.transport = nullptr;
      chat->channel.hello = 0;
      chat->channel.state = chat::kChannelNone;
    }
    CV_LOGGER(0).Debug("channel state=%d", chat->channel.state);
  }
  if (shutdown && transport) transport->Shutdown();
  UpdateChat(chat);
  // The channel is not reopened here; after 3 seconds CheckChatStatus decides from the peer's
  // status and the recent use of the chat.
  ScheduleCheckStatus(nid, 3);
}

}  // namespace corvane
