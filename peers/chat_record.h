#pragma once

// The chat record, shared by the chat manager's sources only.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "peers/chat_manager.h"
#include "peers/chat_status.h"

namespace corvane {

struct Session::ChatManager::Chat {
  struct Opener {
    bool need_chat = false;
    int attempts = 0;
    int state = chat::kOpenerNone;
    std::atomic<int> req_id{0};
    uint64_t task = 0;
  };

  struct Channel {
    IO::Transport::Ptr transport;
    int state = chat::kChannelNone;
    unsigned hello = 0;  // 1: own request answered "OK"; 2: peer's request accepted
    std::string tag_prefix;
    uint64_t tag_counter = 0;

    std::string GetTag() { return tag_prefix + std::to_string(++tag_counter); }
    bool IsReady() const { return transport && transport->IsOpen() && state == chat::kChannelReady; }
  };

  explicit Chat(NodeId node) : nid(std::move(node)) {}

  bool IsActive(int64_t now) const;
  bool HasPendingMessages() const;

  const NodeId nid;
  std::string status = "idle";
  std::string node_status;
  Opener opener;
  Channel channel;
  std::list<chat::Message::Ptr> history;
  std::map<std::string, chat::Message::Ptr> messages;
  size_t history_text = 0;  // bytes of text held by the history
};

}  // namespace corvane
