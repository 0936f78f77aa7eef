#pragma once

#include <optional>
#include <string>

namespace corvane::chat {

// Channel states of a chat.
enum ChannelState { kChannelNone = 0, kChannelHandshake = 1, kChannelReady = 2, kChannelWrongProto = 3 };
// Opener states: the chat's request to the central server.
enum OpenerState {
  kOpenerNone = 0,
  kOpenerRequesting = 1,
  kOpenerOpened = 2,
  kOpenerFailed = 3,
  kOpenerRefused = 4,
  kOpenerRetryScheduled = 5,
};

// The chat status word for the given facts; nullopt keeps the old word (a
// "ready" chat going through a new handshake).
std::optional<std::string> DeriveChatStatus(bool transport_open, int channel_state,
                                            const std::string& node_status, int opener_state,
                                            const std::string& old_status);

}  // namespace corvane::chat
