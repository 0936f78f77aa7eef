/*
 * Frames are checked here as plain byte vectors, with no connection involved. A message goes
 * through Build, its first four bytes are read back with ReadHeader, and the bytes from offset 4,
 * which begin with the payload type, go to DecodeBody. The zlib decoder is also called directly,
 * on payloads that carry no type byte. Refusals are checked by their error text as well as by the
 * returned flag.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "net/cbor.h"
#include "net/json_frame.h"
#include "tests/net/json_link_support.h"

namespace {

using namespace corvane;
using Bytes = std::vector<uint8_t>;
using corvane::testing::Compress;

// {"p": "xxx..."} whose CBOR form is exactly `size` bytes long.
Json::Value MessageOfCborSize(size_t size) {
  // Shortest-form CBOR spends one byte on the map, two on "p" and one to five on the text's own
  // header, so the text is at most 8 bytes shorter than the whole. For 2048 the search starts at
  // 2040 and ends at 2042, where the header takes three bytes. Sizes skipped when the header
  // grows, such as 28, end in the failure below.
  Json::Value message(Json::objectValue);
  for (size_t text = size > 8 ? size - 8 : 0; text < size; ++text) {
    message["p"] = std::string(text, 'x');
    if (cbor::encode(message).size() == size) return message;
  }
  ADD_FAILURE() << "no message of " << size << " CBOR bytes";
  return message;
}

uint32_t LengthWord(const Bytes& frame) {
  uint32_t length = 0;
  JSON::Frame::ReadHeader(frame.data(), length);
  return length;
}

TEST(JsonFrame, CompressesOnlyCborFormsLongerThan2048Bytes) {
  // A null value is a single CBOR byte, the smallest message there is; 2048 and 2049 sit on either
  // side of the compression threshold.
  for (size_t size : {size_t{1}, size_t{2048}, size_t{2049}, size_t{300000}}) {
    const Json::Value message = size == 1 ? Json::Value() : MessageOfCborSize(size);
    const Bytes frame = JSON::Frame::Build(message);
    ASSERT_GT(frame.size(), 5u);
    // The length word counts the type byte but not itself: the null message makes a 6-byte frame
    // whose length word is 2.
    EXPECT_EQ(LengthWord(frame), frame.size() - 4) << size;
    EXPECT_EQ(frame[4], size > 2048 ? JSON::Frame::kZbor : JSON::Frame::kCbor) << size;
    Json::Value back;
    std::string error;
    ASSERT_TRUE(JSON::DecodeBody(frame.data() + 4, frame.size() - 4, back, error)) << error;
    EXPECT_EQ(back, message) << size;
  }
}

TEST(JsonFrame, LengthWordsAboveTheLimitAreRefusedBeforeTheBody) {
  // Length words are little-endian, so {0, 0, 0, 1} is 1 << 24, which equals 16 << 20 and is the
  // largest length still taken as a body.
  struct {
    Bytes header;
    JSON::Frame::Header kind;
    uint32_t length;
  } cases[] = {
      {{0, 0, 0, 0}, JSON::Frame::Header::kKeepAlive, 0},
      {{1, 0, 0, 0}, JSON::Frame::Header::kBody, 1},
      {{0, 0, 0, 1}, JSON::Frame::Header::kBody, 16u << 20},
      {{1, 0, 0, 1}, JSON::Frame::Header::kTooLong, (16u << 20) + 1},
      {{0xF0, 0xFF, 0xFF, 0xFF}, JSON::Frame::Header::kTooLong, 0xFFFFFFF0u},
  };
  for (const auto& c : cases) {
    // No case expects 7, so a call that left the length unwritten would show, even for keep-alives
    // and refused lengths.
    uint32_t length = 7;
    EXPECT_EQ(JSON::Frame::ReadHeader(c.header.data(), length), c.kind) << c.length;
    EXPECT_EQ(length, c.length);
  }
}

TEST(JsonFrame, PayloadTypesOtherThanCborAreJsonText) {
  for (uint8_t type : {0, 1, 2, 5, 123, 255}) {
    Bytes body{type};
    const std::string text = R"({"cmd":"x","n":[1,2]})";
    body.insert(body.end(), text.begin(), text.end());
    Json::Value message;
    std::string error;
    ASSERT_TRUE(JSON::DecodeBody(body.data(), body.size(), message, error)) << int(type);
    EXPECT_EQ(message["n"][1].asInt(), 2);
    // Five bytes keep the type and the four characters {"cm, which is broken JSON.
    body.resize(5);
    EXPECT_FALSE(JSON::DecodeBody(body.data(), body.size(), message, error));
    EXPECT_EQ(error, "JSON parsing error");
  }
}

struct ZborCase {
  const char* name;
  Bytes payload;
  bool ok;
  std::string error;  // when not ok; "*" for any text zlib gives
};

TEST(JsonFrame, InflatesWithinTheCeilingAndRefusesBrokenStreams) {
  Json::Value big(Json::arrayValue);
  for (int i = 0; i < 200000; ++i) big.append(i % 7);  // inflates past 3x of 2x the input
  const Bytes big_packed = Compress(cbor::encode(big));
  Bytes truncated = big_packed;
  truncated.resize(truncated.size() / 2);
  Bytes corrupt = Compress(cbor::encode(Json::Value("text")));
  // Flipping the first byte spoils the zlib header itself, so inflation fails before any data
  // comes out.
  corrupt[0] ^= 0xFF;
  // The last case inflates without trouble, but 0x82 announces an array of two items and only one
  // follows, so the error comes from the CBOR step.
  const ZborCase cases[] = {
      {"grows", big_packed, true, ""},
      {"bomb", Compress(Bytes(65u << 20, 0)), false, "inflated payload too big"},
      {"truncated", truncated, false, "truncated stream"},
      {"corrupt header", corrupt, false, "*"},
      {"empty", {}, false, "empty payload"},
      {"not cbor inside", Compress(Bytes{0x82, 0x01}), false, "incomplete data"},
  };
  for (const auto& c : cases) {
    Json::Value out;
    std::string error;
    EXPECT_EQ(JSON::ZborDecoder(c.payload.data(), c.payload.size(), out, error,
                                JSON::Budget::Accounts()),
              c.ok)
        << c.name;
    if (c.ok) {
      EXPECT_EQ(out.size(), big.size()) << c.name;
    } else if (c.error == "*") {
      EXPECT_FALSE(error.empty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

}  // namespace
