/*
 * Turns one chat message into the JSON object given to clients, leaving out the status member as
 * long as the message's st is empty.
 */
#include "peers/chat_message.h"

#include "protocol/vocabulary_daemon.h"

namespace corvane::chat {

Json::Value MessageToJson(const Message& message) {
  namespace key = protocolv3::daemon::obj::chat::msg;
  Json::Value out(Json::objectValue);
  out[key::id_] = message.id;
  out[key::mine] = message.mine;
  out[key::timestamp] = static_cast<Json::Int64>(message.time);
  out[key::text] = message.text;
  if (!message.st.empty()) out[key::status] = message.st;
  return out;
}

}  // namespace corvane::chat
