// The bytes of the node handshake and the relay request, and the peer
// certificate texts; the golden bytes are also read back by an independent
// Python reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/json_text.h"
#include "peers/node_handshake.h"
#include "peers/peer_certificate.h"
#include "peers/relay_wire.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

using namespace Peers;

// Stops at the shorter of `count` and the size of `bytes`, so a message that is cut short gives a
// shorter text and fails the comparison instead of reading past the end. Each byte leaves a space
// behind it, which is why the expected texts end in one.
std::string Hex(const std::string& bytes, size_t count) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    // The cast keeps a byte from 0x80 up from being sign-extended: 0xd2 as a negative char would
    // print as ffffffd2, cut to fit the buffer. `two` has room for two digits, the space and the
    // NUL.
    std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(bytes[i]));
    out += two;
  }
  return out;
}

Json::Value GoldenCommand() {
  Json::Value command;
  command["cid"] = "1234";
  command["devid"] = "dev-7";
  command["nid_client"] = "17";
  command["nid_server"] = "42";
  command["restore"] = false;
  command["zip"] = "lz4";
  command["ssl_crt_other"] = "7";  // not part of the handshake
  return command;
}

// The members stand in sorted order, as jsoncpp writes an object. `nid` and `phase` come from the
// arguments of ConnectionBody, not from the command, and `restore` stays a JSON boolean while the
// ids are texts.
const char kGoldenText[] =
    "{\"cid\":\"1234\",\"devid\":\"dev-7\",\"nid\":\"17\",\"nid_client\":\"17\","
    "\"nid_server\":\"42\",\"phase\":\"ph1\",\"restore\":false,\"zip\":\"lz4\"}";

TEST(HandshakeCodec, ConnectionAndChannelGoldenBytes) {
  const std::string connection =
      Handshake::Encode(Handshake::ConnectionBody(GoldenCommand(), "17", "ph1"));
  // sizeof counts the literal's closing NUL, hence the minus one. The body adds LF and NUL to
  // these 119 bytes, which makes 121, or 0x79: the length that the header carries in its second
  // little-endian word.
  ASSERT_EQ(sizeof kGoldenText - 1, 119u);
  EXPECT_EQ(Hex(connection, 8), "01 00 00 00 79 00 00 00 ");
  EXPECT_EQ(connection.substr(8), std::string(kGoldenText) + "\n" + std::string(1, '\0'));

  const std::string channel = Handshake::Encode(Handshake::ChannelBody("77", "17", "ph2"));
  // The same sum for the channel: 38 bytes of JSON plus LF and NUL are 40, or 0x28.
  EXPECT_EQ(Hex(channel, 8), "01 00 00 00 28 00 00 00 ");
  EXPECT_EQ(channel.substr(8), std::string("{\"chid\":\"77\",\"nid\":\"17\",\"phase\":\"ph2\"}\n") +
                                   std::string(1, '\0'));

  // Numbers in the order are sent as text; a missing member as "".
  Json::Value numeric = GoldenCommand();
  // An integer in place of the text must come out as "1234" all the same, so the receiver sees one
  // type whichever way the order was written.
  numeric["cid"] = 1234;
  numeric.removeMember("zip");
  const Json::Value body = Handshake::ConnectionBody(numeric, "17", "ph1");
  EXPECT_EQ(body["cid"], "1234");
  EXPECT_EQ(body["zip"], "");
}

TEST(HandshakeCodec, IndependentReaderAgrees) {
  testing::TempRoot root;
  const std::string path = (root.Path() / "golden.bin").string();
  {
    // The inner block closes the stream before the reader starts; without it the last bytes could
    // still sit in the stream's buffer. The two handshake messages and the relay request follow
    // each other with nothing between them, so the reader must find each boundary from the bytes
    // themselves.
    std::ofstream out(path, std::ios::binary);
    out << Handshake::Encode(Handshake::ConnectionBody(GoldenCommand(), "17", "ph1"));
    out << Handshake::Encode(Handshake::ChannelBody("77", "17", "ph2"));
    const auto request = Relay::EncodeRequest("17", "42", "1234");
    out.write(reinterpret_cast<const char*>(request.data()), request.size());
  }
  // Standard error joins the pipe, so a traceback from the reader shows up in the failure messages
  // below.
  const std::string command =
      std::string("/usr/bin/python3 ") + CORVANE_GOLDEN_READER + " " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The loop above has read up to the end of the output, so the child cannot be stuck on a full
  // pipe while pclose waits for it. A result of 0 means that it exited normally with status 0.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("ok"), std::string::npos) << output;
}

TEST(HandshakeCodec, HeaderTable) {
  struct Case {
    const char* name;
    uint8_t bytes[8];
    // Only this verdict is compared; the type and length that ReadHeader hands back are not looked
    // at here. The length limit is inclusive: bytes 0, 0, 1, 0 are 65536 and give kBody, while 1,
    // 0, 1, 0 are 65537 and give kBad.
    Handshake::Header expected;
  } cases[] = {
      {"handshake", {1, 0, 0, 0, 0x79, 0, 0, 0}, Handshake::Header::kBody},
      {"zero header is skipped", {0, 0, 0, 0, 0, 0, 0, 0}, Handshake::Header::kSkip},
      {"type 2", {2, 0, 0, 0, 0x79, 0, 0, 0}, Handshake::Header::kBad},
      {"zero length", {1, 0, 0, 0, 0, 0, 0, 0}, Handshake::Header::kBad},
      {"64 KiB", {1, 0, 0, 0, 0, 0, 1, 0}, Handshake::Header::kBody},
      {"64 KiB + 1", {1, 0, 0, 0, 1, 0, 1, 0}, Handshake::Header::kBad},
      {"4 GiB - 1", {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, Handshake::Header::kBad},
  };
  for (const auto& c : cases) {
    uint32_t type = 0, length = 0;
    EXPECT_EQ(Handshake::ReadHeader(c.bytes, type, length), c.expected) << c.name;
  }
}

TEST(HandshakeCodec, BodyTable) {
  struct Case {
    const char* name;
    // A std::string, so that an appended NUL counts in size() and reaches ReadBody; a plain C
    // string would lose it.
    std::string bytes;
    bool parses;
  } cases[] = {
      {"object, LF, NUL", std::string("{\"cid\":\"1\"}\n") + '\0', true},
      {"without NUL", "{\"cid\":\"1\"}\n", true},
      {"empty", std::string(1, '\0'), false},
      {"white space", std::string("  \n") + '\0', false},
      {"not JSON", std::string("hello\n") + '\0', false},
      {"an array", std::string("[1]\n") + '\0', false},
      {"truncated", std::string("{\"cid\":") + '\0', false},
  };
  for (const auto& c : cases) {
    Json::Value body;
    EXPECT_EQ(Handshake::ReadBody(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                  c.bytes.size(), body),
              c.parses)
        << c.name;
  }
}

TEST(RelayWire, RequestAndReplies) {
  // Four little-endian 64-bit words, 32 bytes in all: 1, then 17 (0x11), 42 (0x2a) and 1234
  // (0x04d2).
  const auto request = Relay::EncodeRequest("17", "42", "1234");
  const std::string bytes(request.begin(), request.end());
  EXPECT_EQ(Hex(bytes, 32),
            "01 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 2a 00 00 00 00 00 00 00 "
            "d2 04 00 00 00 00 00 00 ");
  // Ids read like strtoll: leading digits only, 0 without any.
  const auto odd = Relay::EncodeRequest("17x", "", "9223372036854775807");
  EXPECT_EQ(odd[8], 17);
  EXPECT_EQ(odd[16], 0);
  // The largest signed 64-bit value is 0x7fffffffffffffff. Its top byte is the last of the
  // request, so 0x7f here shows that the id was not cut to 32 bits.
  EXPECT_EQ(odd[31], 0x7f);

  // Of the first four bytes only the third is set, and it must read as `master` with status 0. The
  // rest of the array is zero, so the 7 bytes copied in below, which bring no NUL of their own,
  // still end at one.
  uint8_t reply[32] = {0, 0, 1, 0};
  std::memcpy(reply + 4, "node 42", 7);
  Relay::Reply parsed;
  ASSERT_TRUE(Relay::ParseReply(reply, sizeof reply, parsed));
  EXPECT_EQ(parsed.status, 0);
  EXPECT_TRUE(parsed.master);
  EXPECT_EQ(parsed.peer, "node 42");
  // A peer text filling all 28 bytes without a NUL is taken whole.
  std::memset(reply + 4, 'x', 28);
  reply[0] = 1;
  ASSERT_TRUE(Relay::ParseReply(reply, sizeof reply, parsed));
  EXPECT_EQ(parsed.peer, std::string(28, 'x'));
  EXPECT_EQ(parsed.status, 1);
  // One byte short of a whole reply is refused.
  EXPECT_FALSE(Relay::ParseReply(reply, 31, parsed));
}

// The rows pin the comparison as one of hex numbers: case and leading zeros do not matter, but an
// empty text, other characters or a trailing space never match, not even "" against "". The sign
// counts too. The last two rows use a 20-byte serial, and equal low 11 bytes are not enough, so
// the whole length has to be compared.
TEST(PeerCertificate, SerialTexts) {
  struct Case {
    const char* expected;
    const char* actual;
    bool matches;
  } cases[] = {
      {"1a2b", "1A2B", true},
      {"1A2B", "1A2B", true},
      {"001a2b", "1A2B", true},
      {"1a2b", "1A2C", false},
      {"", "0", false},
      {"", "", false},
      {"xyz", "0", false},
      {"1a2b ", "1A2B", false},
      {"7FFFFFFF", "7FFFFFFF", true},
      {"80000000", "80000000", true},
      {"80000000", "-80000000", false},
      {"0102030405060708090A0B0C0D0E0F1011121314", "102030405060708090A0B0C0D0E0F1011121314",
       true},
      {"0A0B0C0D0E0F1011121314", "102030405060708090A0B0C0D0E0F1011121314", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SerialMatches(c.expected, c.actual), c.matches) << c.expected << " vs " << c.actual;
  // 0x1a2b is 4096 + 2560 + 32 + 11 = 6699; the case of the digits makes no difference, and an
  // empty text gives 0.
  EXPECT_EQ(SerialAsLong("1a2b"), 6699);
  EXPECT_EQ(SerialAsLong("1A2B"), 6699);
  EXPECT_EQ(SerialAsLong(""), 0);
  EXPECT_TRUE(NodeMatches("42", 42));
  EXPECT_FALSE(NodeMatches("42", 43));
  // Unlike a serial, a node id must be the exact decimal text: a leading zero is a mismatch, and
  // an empty text does not stand for node 0.
  EXPECT_FALSE(NodeMatches("042", 42));
  EXPECT_FALSE(NodeMatches("", 0));
}

}  // namespace
}  // namespace corvane
