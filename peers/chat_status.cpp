/*
 * Reduces the facts about a chat to one status word by tests in order of priority: an open, ready
 * channel wins whatever the node status says, and opener and other channel states count only for
 * an online node.
 */
#include "peers/chat_status.h"

#include "protocol/vocabulary_daemon.h"

namespace corvane::chat {

std::optional<std::string> DeriveChatStatus(bool transport_open, int channel_state,
                                            const std::string& node_status, int opener_state,
                                            const std::string& old_status) {
  namespace word = protocolv3::daemon::value::chat::node::status;
  namespace node = protocolv3::daemon::value::node_info::status;
  if (transport_open && channel_state == kChannelReady) return std::string(word::ready);
  if (node_status == node::online) {
    // Tested before the channel, so a new request hides an earlier wrong_proto result.
    if (opener_state == kOpenerRequesting || opener_state == kOpenerRetryScheduled)
      return std::string(word::connecting);
    if (channel_state == kChannelHandshake) {
      if (old_status == word::ready) return std::nullopt;
      return std::string(word::handshake);
    }
    if (channel_state == kChannelWrongProto) return std::string(word::wrong_proto);
    if (opener_state == kOpenerRefused) return std::string(word::cant_chat);
    return std::string(word::idle);
  }
  if (node_status == node::offline) return std::string(word::offline);
  // Every node status other than online and offline ends here.
  return std::string(word::deleted);
}

}  // namespace corvane::chat
