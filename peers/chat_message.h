#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

namespace corvane::chat {

// One chat message, own or received. Fields are guarded by the chat manager's
// mutex.
struct Message {
  using Ptr = std::shared_ptr<Message>;

  std::string id;
  int64_t time = 0;  // seconds since the epoch, when this node stored it
  bool mine = false;
  std::string text;
  // Empty until acknowledged; "recv" once the peer stored it, then the word a
  // client of the receiving node acknowledged it with.
  std::string st;

  bool IsPending() const { return mine && st.empty(); }
};

// The clients' form: "id", "mine", "time", "text", and "st" when set.
Json::Value MessageToJson(const Message& message);

}  // namespace corvane::chat
