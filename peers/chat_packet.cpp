/*
 * Translates between JSON chat commands and packet bytes, and builds the commands themselves. On
 * the way out a Make function fills an object and EncodePacket wraps it. On the way in
 * DecodeHeader returns type and length unchecked, and DecodeBody sorts the body into a command or
 * one of the refusals. The functions share no state.
 */
#include "peers/chat_packet.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "core/json_text.h"
#include "protocol/vocabulary_chat.h"

namespace corvane::chat {

namespace vocab = protocolv3::chat;

namespace {

// Each byte is cast before its shift, since a byte promoted to int and shifted by 24 could reach
// the sign bit. The bytes 08 00 00 00 give 8 on any host.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Overwrites bytes that already exist, so out must be at least offset + 4 long.
void WriteU32(std::string& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

PacketHeader DecodeHeader(const uint8_t* data) { return {ReadU32(data), ReadU32(data + 4)}; }

std::string EncodePacket(const Json::Value& command) {
  const std::string text = Core::JsonCompact(command) + "\n";
  std::string packet(kHeaderSize + 1, '\0');
  WriteU32(packet, 0, kPacketType);
  // The 2 counts the payload type before the text and the NUL after it. A text of 3 bytes, line
  // feed included, gives a body length of 5 and a packet of 13 bytes.
  WriteU32(packet, 4, static_cast<uint32_t>(text.size() + 2));
  packet[kHeaderSize] = static_cast<char>(kPayloadJson);
  packet += text;
  packet.push_back('\0');
  return packet;
}

DecodedBody DecodeBody(const uint8_t* data, size_t size) {
  DecodedBody out;
  // An empty body has no type byte to read; 0xFF keeps the reported type different from
  // kPayloadJson.
  if (size == 0) {
    out.kind = BodyKind::kUnsupportedPayload;
    out.payload_type = 0xFF;
    return out;
  }
  out.payload_type = data[0];
  if (out.payload_type != kPayloadJson) {
    out.kind = BodyKind::kUnsupportedPayload;
    return out;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  // Lets the line feed and NUL that EncodePacket puts after the value pass.
  builder["failIfExtra"] = false;
  builder["rejectDupKeys"] = false;
  // jsoncpp throws when nesting goes beyond this limit, which is why the parse below sits in a try
  // block.
  builder["stackLimit"] = 200;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = reinterpret_cast<const char*>(data + 1);
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    // size is at least 1 here, so the subtraction cannot wrap. A body of just the type byte is
    // parsed as empty text and ends as kNotJson.
    parsed = reader->parse(begin, begin + (size - 1), &value, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    out.kind = BodyKind::kNotJson;
    return out;
  }
  if (!value.isObject()) {
    out.kind = BodyKind::kNotObject;
    return out;
  }
  out.kind = BodyKind::kCommand;
  out.command = std::move(value);
  return out;
}

Json::Value MakeHelloRequest(const std::string& tag) {
  Json::Value command(Json::objectValue);
  command[vocab::meta::command] = vocab::cmd::chat_hello;
  command[vocab::meta::tag] = tag;
  command[vocab::param::protocol] = vocab::value::protocol::v1;
  command[vocab::param::supported] = Json::Value(Json::arrayValue);
  return command;
}

Json::Value MakeHelloResponse(const Json::Value& request, const std::string& error) {
  Json::Value command(Json::objectValue);
  command[vocab::meta::command] = vocab::cmd::chat_hello;
  if (HasTextMember(request, vocab::meta::tag))
    command[vocab::meta::tag] = request[vocab::meta::tag];
  command[vocab::meta::error] = error;
  return command;
}

Json::Value MakeMsgAck(const std::string& tag, const std::string& mid, const std::string& status) {
  Json::Value command(Json::objectValue);
  command[vocab::meta::command] = vocab::cmd::chat_ack;
  if (!tag.empty()) command[vocab::meta::tag] = tag;
  command[vocab::param::msg_id] = mid;
  command[vocab::param::status] = status;
  return command;
}

Json::Value MakeChatMsg(const std::string& tag, const std::string& from, const std::string& to,
                        const std::string& mid, const std::string& text) {
  Json::Value command(Json::objectValue);
  command[vocab::meta::command] = vocab::cmd::chat_msg;
  command[vocab::meta::tag] = tag;
  // The first index adds a null member, which the second turns into an object holding the node id.
  command[vocab::param::msg_from][vocab::obj::who::node_id] = from;
  command[vocab::param::msg_to][vocab::obj::who::node_id] = to;
  command[vocab::param::msg_id] = mid;
  command[vocab::param::body][vocab::obj::body::text] = text;
  return command;
}

bool HasTextMember(const Json::Value& object, const char* key) {
  // find accepts only objects and null values, so other types have to be turned away first.
  if (!object.isObject()) return false;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member && member->isString();
}

std::string TextMember(const Json::Value& object, const char* key) {
  return HasTextMember(object, key) ? object[key].asString() : std::string();
}

std::string DescribeForLog(const Json::Value& command) {
  // Masking works on a copy, so the command itself keeps its body.
  Json::Value shown = command;
  if (shown.isObject() && shown.isMember(vocab::param::body))
    shown[vocab::param::body] = "(left out)";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return Json::writeString(writer, shown);
}

}  // namespace corvane::chat
