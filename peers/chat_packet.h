#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

namespace corvane::chat {

// A chat packet: 8-byte header (type, body length; unsigned 32-bit
// little-endian), then the body: payload type 0, one compact JSON command
// ending in a line feed, and a NUL.
inline constexpr uint32_t kPacketType = 8;
inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kPayloadJson = 0;
// A peer's header announcing more is refused before anything is allocated.
inline constexpr uint32_t kMaxBodyLength = 1u << 20;
// The longest message text accepted from a client or a peer.
inline constexpr size_t kMaxTextLength = 64u * 1024u;

struct PacketHeader {
  uint32_t type = 0;
  uint32_t body_length = 0;
};

// Reads the header from exactly kHeaderSize bytes.
PacketHeader DecodeHeader(const uint8_t* data);

// The whole packet carrying `command`.
std::string EncodePacket(const Json::Value& command);

enum class BodyKind {
  kCommand,             // `command` holds a JSON object
  kUnsupportedPayload,  // payload type other than JSON (or an empty body)
  kNotJson,
  kNotObject,
};

struct DecodedBody {
  BodyKind kind = BodyKind::kNotJson;
  uint8_t payload_type = 0;
  Json::Value command;
};

// Decodes one body. The JSON value is read from the bytes after the payload
// type; what follows the value is ignored. Never throws.
DecodedBody DecodeBody(const uint8_t* data, size_t size);

// Builders of the three commands.
Json::Value MakeHelloRequest(const std::string& tag);
// Echoes the request's "tag" when it has a text one.
Json::Value MakeHelloResponse(const Json::Value& request, const std::string& error);
// "tag" only when not empty.
Json::Value MakeMsgAck(const std::string& tag, const std::string& mid, const std::string& status);
Json::Value MakeChatMsg(const std::string& tag, const std::string& from, const std::string& to,
                        const std::string& mid, const std::string& text);

// A member read as text: a string member, else empty (a member of another
// type counts as absent).
std::string TextMember(const Json::Value& object, const char* key);
bool HasTextMember(const Json::Value& object, const char* key);

// The command in indented form for debug lines, with message text left out.
std::string DescribeForLog(const Json::Value& command);

}  // namespace corvane::chat
