/*
 * Turns chat replies and messages into packets and writes them to a transport: each helper builds
 * its JSON command and passes it to Channel_SendJson, which encodes, logs and sends it on the
 * calling thread, so a caller can block until the write ends.
 */
#include "peers/chat_channel_io.h"

#include <new>

#include "core/logging.h"
#include "peers/chat_packet.h"

namespace corvane::chat {

bool Channel_SendJson(const IO::Transport::Ptr& transport, const Json::Value& command) {
  auto log = CV_LOGGER(0);
  std::string packet;
  // Only an allocation failure becomes a false return; other exceptions from the encoding reach
  // the caller.
  try {
    packet = EncodePacket(command);
  } catch (const std::bad_alloc&) {
    log.Warning("Failed to send JSON packet: malloc error");
    return false;
  }
  // The level is checked first so that the description is not built when debug logging is off.
  if (log.Enabled(Core::Logging::kDebug))
    log.Debug("Sending packet over chat channel: %s", DescribeForLog(command).c_str());
  const int size = static_cast<int>(packet.size());
  // The synchronous send is done with the bytes when it returns, so the local packet can be passed
  // without a copy. A null transport yields -1, as a dead one does.
  const int sent = transport ? transport->Send(packet.data(), packet.size()) : -1;
  // False does not mean that nothing went out: if 60 of 100 bytes were written, the peer may
  // already hold the start of a packet.
  if (sent != size) {
    log.Warning("Failed to properly send JSON packet: %d bytes sent (of %d).", sent, size);
    return false;
  }
  return true;
}

bool Channel_SendHelloResponse(const IO::Transport::Ptr& transport, const Json::Value& request,
                               const std::string& error) {
  return Channel_SendJson(transport, MakeHelloResponse(request, error));
}

bool Channel_SendMsgAck(const IO::Transport::Ptr& transport, const std::string& tag,
                        const std::string& mid, const std::string& status) {
  return Channel_SendJson(transport, MakeMsgAck(tag, mid, status));
}

bool Channel_SendChatMsg(const IO::Transport::Ptr& transport, const std::string& tag,
                         const std::string& from, const std::string& to, const std::string& mid,
                         const std::string& text) {
  return Channel_SendJson(transport, MakeChatMsg(tag, from, to, mid, text));
}

}  // namespace corvane::chat
