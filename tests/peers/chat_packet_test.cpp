/*
 * Fixes the wire form of chat packets byte by byte, and how received bodies are sorted and read.
 * Two helpers build the expected packets independently of the encoder, so an encoding error can't
 * hide on both sides. Decoding runs on hand-made bytes, broken ones included, and the last cases
 * cover reading members of a command and its log form.
 */
#include <gtest/gtest.h>

#include <string>

#include "peers/chat_packet.h"

namespace corvane::chat {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The header's length counts three bytes beyond the JSON: the leading payload type, the line feed
// and the final NUL. The NULs are built as one-character strings because a "\0" literal would
// append nothing.
std::string Packet(const std::string& header, const std::string& json) {
  return header + std::string(1, '\0') + json + "\n" + std::string(1, '\0');
}

// Members come out sorted by name, as jsoncpp stores them, whatever order a builder sets them in.
// An empty tag is left out altogether. The acknowledgement has 41 bytes of JSON; 3 more make 44,
// the 0x2C in its header.
TEST(ChatPacket, EncodesCommandsToTheirExactBytes) {
  struct Case {
    const char* name;
    Json::Value command;
    std::string expected;
  } cases[] = {
      {"ack without tag", MakeMsgAck("", "m1", "recv"),
       Packet(Bytes({8, 0, 0, 0, 0x2C, 0, 0, 0}), R"({"cmd":"chat_ack","mid":"m1","st":"recv"})")},
      {"hello request", MakeHelloRequest("7-42-1700000000-1"),
       Packet(Bytes({8, 0, 0, 0, 0x4A, 0, 0, 0}),
              R"({"cmd":"chat_hello","proto":1,"supported":[],"tag":"7-42-1700000000-1"})")},
      {"hello response", MakeHelloResponse(MakeHelloRequest("7-42-1700000000-1"), "OK"),
       Packet(Bytes({8, 0, 0, 0, 0x3C, 0, 0, 0}),
              R"({"cmd":"chat_hello","err":"OK","tag":"7-42-1700000000-1"})")},
      {"message", MakeChatMsg("7-42-1700000000-2", "7", "42", "m1", "hi"),
       Packet(Bytes({8, 0, 0, 0, 0x74, 0, 0, 0}),
              R"({"body":{"text":"hi"},"cmd":"chat_msg","from":{"nid":"7"},"mid":"m1",)"
              R"("tag":"7-42-1700000000-2","to":{"nid":"42"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodePacket(c.command), c.expected);
  }
  EXPECT_EQ(EncodePacket(MakeMsgAck("", "m1", "recv")).size(), 52u);
  EXPECT_EQ(EncodePacket(MakeHelloRequest("7-42-1700000000-1")).size(), 82u);
}

TEST(ChatPacket, HelloResponseEchoesOnlyATextTag) {
  Json::Value untagged(Json::objectValue);
  EXPECT_FALSE(MakeHelloResponse(untagged, "OK").isMember("tag"));
  Json::Value numeric(Json::objectValue);
  numeric["tag"] = 5;
  EXPECT_FALSE(MakeHelloResponse(numeric, "not_supported").isMember("tag"));
}

// Bytes 00 00 20 00 read lowest first give 0x00200000, or 2 MiB; the opposite order would give
// 8192.
TEST(ChatPacket, DecodesHeaderLittleEndian) {
  const std::string header = Bytes({8, 0, 0, 0, 0x00, 0x00, 0x20, 0x00});
  const PacketHeader decoded = DecodeHeader(reinterpret_cast<const uint8_t*>(header.data()));
  EXPECT_EQ(decoded.type, 8u);
  EXPECT_EQ(decoded.body_length, 2u << 20);
}

// The first byte decides before any text is parsed: an empty body has no type and counts as
// unsupported, while a lone type byte leaves no JSON. 5000 open brackets must come back as
// kNotJson like other bad text, without an exception reaching the caller.
TEST(ChatPacket, DecodesBodiesByKind) {
  struct Case {
    const char* name;
    std::string body;
    BodyKind kind;
    const char* cmd;
  } cases[] = {
      {"member order free, trailing bytes ignored",
       std::string(1, '\0') + R"({"st":"recv","mid":"m1","cmd":"chat_ack"})" + "\n" +
           std::string(1, '\0'),
       BodyKind::kCommand, "chat_ack"},
      {"garbage after the value", std::string(1, '\0') + R"({"cmd":"x"} trailing junk)",
       BodyKind::kCommand, "x"},
      {"payload type 1", std::string(1, '\1') + R"({"cmd":"chat_ack"})", BodyKind::kUnsupportedPayload,
       ""},
      {"empty body", "", BodyKind::kUnsupportedPayload, ""},
      {"not JSON", std::string(1, '\0') + "hello there", BodyKind::kNotJson, ""},
      {"only the payload type", std::string(1, '\0'), BodyKind::kNotJson, ""},
      {"array", std::string(1, '\0') + "[1,2]\n", BodyKind::kNotObject, ""},
      {"deep nesting", std::string(1, '\0') + std::string(5000, '['), BodyKind::kNotJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedBody decoded =
        DecodeBody(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(decoded.kind, c.kind);
    if (c.kind == BodyKind::kCommand) {
      EXPECT_EQ(TextMember(decoded.command, "cmd"), c.cmd);
    }
  }
}

TEST(ChatPacket, MembersOfTheWrongTypeReadAsAbsent) {
  Json::Value command(Json::objectValue);
  command["mid"] = 12;
  command["body"] = Json::Value(Json::arrayValue);
  command["st"] = "recv";
  EXPECT_EQ(TextMember(command, "mid"), "");
  EXPECT_FALSE(HasTextMember(command, "mid"));
  // jsoncpp does not allow a lookup by name in an array, so TextMember has to check for an object
  // first. The plain string below tests the same.
  EXPECT_EQ(TextMember(command["body"], "text"), "");
  EXPECT_EQ(TextMember(command, "st"), "recv");
  EXPECT_EQ(TextMember(Json::Value("text"), "st"), "");
}

TEST(ChatPacket, LogFormLeavesTheTextOut) {
  const std::string shown = DescribeForLog(MakeChatMsg("t", "7", "42", "m1", "secret words"));
  EXPECT_EQ(shown.find("secret words"), std::string::npos);
  EXPECT_NE(shown.find("m1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::chat
