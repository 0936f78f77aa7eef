/*
 * Builds and reads the length-prefixed messages of the handshake, and assembles the JSON objects
 * sent in them. For sending, ConnectionBody or ChannelBody makes the object and Encode turns it
 * into bytes. For receiving, ReadHeader classifies the first eight bytes, and its length is what
 * ReadBody then expects. No state is kept between calls.
 */
#include "peers/node_handshake.h"

#include "core/json_text.h"

namespace corvane::Peers::Handshake {

namespace {

void PutLE32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t GetLE32(const uint8_t* data) {
  // Each byte is widened before its shift: a plain uint8_t promotes to int, where a top byte of
  // 0x80 or more would not fit after << 24.
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

}  // namespace

std::string Encode(const Json::Value& body) {
  const std::string text = Core::JsonCompact(body) + "\n";
  std::string message;
  message.reserve(kHeaderSize + text.size() + 1);
  PutLE32(message, kTypeHandshake);
  // The length counts the line feed and the NUL: 7 characters of JSON give length 9 and a message
  // of 17 bytes.
  PutLE32(message, static_cast<uint32_t>(text.size() + 1));
  message += text;
  message.push_back('\0');
  return message;
}

Header ReadHeader(const uint8_t* data, uint32_t& type, uint32_t& length) {
  // Needs kHeaderSize readable bytes; both outputs are set even when the answer is kBad.
  type = GetLE32(data);
  length = GetLE32(data + 4);
  if (type == kTypeSkip) return Header::kSkip;
  if (type != kTypeHandshake || length == 0 || length > kMaxBody) return Header::kBad;
  return Header::kBody;
}

bool ReadBody(const uint8_t* data, size_t length, Json::Value& body) {
  if (!data || length == 0 || length > kMaxBody) return false;
  std::string text(reinterpret_cast<const char*>(data), length);
  // The text ends at the terminating NUL; a NUL inside it ends it early.
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  return Core::ParseJson(text, body) && body.isObject();
}

Json::Value ConnectionBody(const Json::Value& command, const std::string& own_node,
                           const std::string& phase) {
  Json::Value body(Json::objectValue);
  // All five keys end up in the body, whether or not the command has them.
  for (const char* key : {"cid", "devid", "nid_client", "nid_server", "zip"})
    body[key] = Core::JsonText(command[key]);
  body["nid"] = own_node;
  body["phase"] = phase;
  body["restore"] = Core::JsonBool(command["restore"]);
  return body;
}

Json::Value ChannelBody(const std::string& chid, const std::string& own_node,
                        const std::string& phase) {
  Json::Value body(Json::objectValue);
  body["chid"] = chid;
  body["nid"] = own_node;
  body["phase"] = phase;
  return body;
}

}  // namespace corvane::Peers::Handshake
