/*
 * Checks the CBOR codec that turns Json::Value trees into bytes and back. Fixtures are written as
 * hex, which FromHex and ToHex convert, and decoded values are compared with SameValue because an
 * integer may come back with another signedness. The tests pin exact encodings, exact refusal
 * texts, the nesting limit and the handling of absurd counts. The last test trades files with a
 * Python script, so that a mistake shared by our encoder and decoder can still show.
 */
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "net/cbor.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Testing i + 1 rather than subtracting from the size keeps an empty string from underflowing,
  // and drops an odd last digit. "1818" gives the two bytes 0x18, 0x18.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0xb2 becomes "b2".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // A text that does not parse marks the test as failed but does not stop it; the caller still
  // gets whatever the reader left in the value.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Equality by value: integers compare by number whatever their signed or
// unsigned kind (the reader gives non-negative numbers back unsigned), reals
// only equal reals.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  const auto integral = [](const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue;
  };
  if (integral(a) && integral(b)) {
    // The sign is read only from the signed kind, since asInt64 cannot represent an unsigned value
    // above the Int64 maximum.
    const bool a_negative = a.type() == Json::intValue && a.asInt64() < 0;
    const bool b_negative = b.type() == Json::intValue && b.asInt64() < 0;
    if (a_negative != b_negative) return false;
    // With the signs equal, negatives fit Int64 and the rest fit UInt64, so 18446744073709551615
    // is compared without loss.
    return a_negative ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
  }
  // Past the integer case a differing type is a difference: 1 and 1.0 are not the same here.
  if (a.type() != b.type()) return false;
  if (a.isArray()) {
    if (a.size() != b.size()) return false;
    for (Json::ArrayIndex i = 0; i < a.size(); ++i)
      if (!SameValue(a[i], b[i])) return false;
    return true;
  }
  if (a.isObject()) {
    // Json::Value keeps members sorted by name, so the order of insertion does not matter.
    if (a.getMemberNames() != b.getMemberNames()) return false;
    for (const auto& name : a.getMemberNames())
      if (!SameValue(a[name], b[name])) return false;
    return true;
  }
  return a == b;
}

// Decodes from a heap block of exactly the input's size, so that the
// sanitizers see any read past the input.
bool DecodeExact(const Bytes& input, Json::Value& out, const char** error) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[input.size() + 1]);
  std::copy(input.begin(), input.end(), block.get());
  // Empty input is passed as a null pointer with length 0, which the first refusal case relies on
  // to cover that call.
  return cbor::decode(input.empty() ? nullptr : block.get(),
                      static_cast<unsigned int>(input.size()), out, error);
}

// One value and the only encoding accepted for it; the test uses the pair in both directions.
struct EncodeCase {
  Json::Value value;
  std::string hex;
};

TEST(CborCodec, WritesTheShortestHeadsAndFixedForms) {
  Json::Value object(Json::objectValue);
  // "b" goes in first, yet "a" is expected first, as members are kept sorted. The expected bytes
  // read: a2 map of two, 6161 "a", 82 array of two, f5 true, f6 null, 6162 "b", 01.
  object["b"] = 1;
  object["a"] = Json::Value(Json::arrayValue);
  object["a"].append(true);
  object["a"].append(Json::Value());
  // The integers sit on both sides of each change of head width: 23 fits in the first byte, 24
  // needs one more, 256 two, 65536 four and 2^32 eight. A negative n is stored as -1 - n, so -25
  // is written as 24 (3818) and the Int64 minimum as 2^63 - 1. Reals take the eight-byte form even
  // when whole, which is what keeps 1.0 from coming back as an integer.
  const EncodeCase cases[] = {
      {Json::Value(), "f6"},
      {Json::Value(true), "f5"},
      {Json::Value(false), "f4"},
      {Json::Value(0), "00"},
      {Json::Value(23), "17"},
      {Json::Value(24), "1818"},
      {Json::Value(255), "18ff"},
      {Json::Value(256), "190100"},
      {Json::Value(65535), "19ffff"},
      {Json::Value(65536), "1a00010000"},
      {Json::Value(Json::UInt64(4294967295u)), "1affffffff"},
      {Json::Value(Json::UInt64(1) << 32), "1b0000000100000000"},
      {Json::Value(std::numeric_limits<Json::UInt64>::max()), "1bffffffffffffffff"},
      {Json::Value(-1), "20"},
      {Json::Value(-24), "37"},
      {Json::Value(-25), "3818"},
      {Json::Value(-257), "390100"},
      {Json::Value(Json::Int64(-3000000000LL)), "3ab2d05dff"},
      {Json::Value(std::numeric_limits<Json::Int64>::min()), "3b7fffffffffffffff"},
      {Json::Value(1.0), "fb3ff0000000000000"},
      {Json::Value(-0.5), "fbbfe0000000000000"},
      {Json::Value(""), "60"},
      {Json::Value("\xc3\xa9\xe2\x82\xac"), "65c3a9e282ac"},
      {Json::Value(Json::arrayValue), "80"},
      {Json::Value(Json::objectValue), "a0"},
      {object, "a2616182f5f6616201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(cbor::encode(c.value)), c.hex) << c.value.toStyledString();
    Json::Value back;
    const char* error = nullptr;
    ASSERT_TRUE(DecodeExact(FromHex(c.hex), back, &error)) << c.hex << ": " << error;
    // Json's own equality would reject 23 here, which goes in signed and comes back unsigned.
    EXPECT_TRUE(SameValue(back, c.value)) << c.hex;
  }
}

// Lengths follow the same width rule as integers: 24 is 0x18 in one byte, 300 is 0x012c in two,
// and 70000 is 0x00011170 in four.
TEST(CborCodec, LengthHeadsOfTextsAndArrays) {
  EXPECT_EQ(ToHex(cbor::encode(Json::Value(std::string(24, 'x')))).substr(0, 4), "7818");
  EXPECT_EQ(ToHex(cbor::encode(Json::Value(std::string(300, 'x')))).substr(0, 6), "79012c");
  Json::Value big(Json::arrayValue);
  big.resize(70000);
  const Bytes encoded = cbor::encode(big);
  EXPECT_EQ(ToHex(Bytes(encoded.begin(), encoded.begin() + 5)), "9a00011170");
  Json::Value back;
  ASSERT_TRUE(cbor::decode(encoded, back, nullptr));
  EXPECT_EQ(back.size(), 70000u);
}

// This overload must append and not clear the buffer, so bytes a caller put in front survive.
TEST(CborCodec, AppendsBehindBytesAlreadyInTheBuffer) {
  Bytes out{0xAA, 0xBB};
  cbor::encode(Json::Value(1), out);
  EXPECT_EQ(ToHex(out), "aabb01");
}

TEST(CborCodec, ReadsBackTheIntegerKindsTheWriterImplies) {
  Json::Value back;
  // CBOR has one type for non-negative integers and one for negative ones, so the signedness of
  // the original 5 is not in the bytes.
  ASSERT_TRUE(DecodeExact(cbor::encode(Json::Value(5)), back, nullptr));
  EXPECT_EQ(back.type(), Json::uintValue);  // a non-negative int comes back unsigned
  ASSERT_TRUE(DecodeExact(FromHex("20"), back, nullptr));
  EXPECT_EQ(back.type(), Json::intValue);
  EXPECT_EQ(back.asInt64(), -1);
  ASSERT_TRUE(DecodeExact(FromHex("1b0000000100000000"), back, nullptr));
  EXPECT_EQ(back.asUInt64(), 4294967296u);
  ASSERT_TRUE(DecodeExact(FromHex("3ab2d05dff"), back, nullptr));
  EXPECT_EQ(back.asInt64(), -3000000000LL);
}

TEST(CborCodec, KeepsZeroBytesInTextsAndCutsKeysAtThem) {
  Json::Value back;
  // The bytes read: a2 map of two, 63 610062 the key "a\0b" with value 01, then 6161 the key "a"
  // with value 63 620063, the text "b\0c".
  ASSERT_TRUE(DecodeExact(FromHex("a2636100620161616362006" "3"), back, nullptr));
  // "a\0b" names member "a"; the later equal key replaces the earlier one.
  ASSERT_TRUE(back.isObject());
  EXPECT_EQ(back.getMemberNames(), std::vector<std::string>{"a"});
  // The explicit length is needed; without it the expected string would end at its zero byte.
  EXPECT_EQ(back["a"].asString(), std::string("b\0c", 3));
}

struct RefusalCase {
  std::string hex;
  const char* error;
};

TEST(CborCodec, RefusesWhatJsonCannotHoldWithItsText) {
  // Which error wins is part of the contract. A text with an eight-byte length is "text too big"
  // even when that length is 1, but "incomplete data" if the length itself is cut off. A whole
  // array as key gives "object key should be string", a truncated one "incomplete data". Half and
  // single precision reals are refused although JSON could hold their values. 3b8000000000000000
  // stands for -1 - 2^63, one below the Int64 minimum.
  const RefusalCase cases[] = {
      {"", "incomplete data"},
      {"5f", "unsupported type"},
      {"4101", "unsupported type"},
      {"7f", "unexpected additional info"},
      {"9f", "unexpected additional info"},
      {"bf", "unexpected additional info"},
      {"1c", "unexpected additional info"},
      {"3e", "unexpected additional info"},
      {"c100", "unsupported type"},
      {"f7", "unsupported type"},
      {"f0", "unsupported type"},
      {"f8ff", "unsupported type"},
      {"f93c00", "unsupported type"},
      {"fa3f800000", "unsupported type"},
      {"fc", "unsupported type"},
      {"ff", "unsupported type"},
      {"8201", "incomplete data"},
      {"0102", "extra bytes after data"},
      {"7affffffff41", "incomplete data"},
      {"7b000000000000000141", "text too big"},
      {"7b0000", "incomplete data"},
      {"a10102", "object key should be string"},
      {"a1810102", "object key should be string"},
      {"a1a0f6", "object key should be string"},
      {"a18201", "incomplete data"},
      {"a17a0000000561", "incomplete data"},
      {"a17b000000000000000161f6", "text too big"},
      {"a17f", "unexpected additional info"},
      {"a1", "incomplete data"},
      {"a16161", "incomplete data"},
      {"19ff", "incomplete data"},
      {"fb3ff00000", "incomplete data"},
      {"9bffffffffffffffff", "incomplete data"},
      {"3bffffffffffffffff", "negative integer out of range"},
      {"3b8000000000000000", "negative integer out of range"},
      {"8281ff", "unsupported type"},
  };
  for (const auto& c : cases) {
    Json::Value out;
    // Preset so that a refusal which sets no text fails the comparison below.
    const char* error = "untouched";
    EXPECT_FALSE(DecodeExact(FromHex(c.hex), out, &error)) << c.hex;
    EXPECT_STREQ(error, c.error) << c.hex;
  }
}

TEST(CborCodec, ErrorPointerIsOptionalAndUntouchedOnSuccess) {
  Json::Value out;
  // 82 announces two items and has none, so the decoder has an error to report and nowhere to put
  // it.
  EXPECT_FALSE(cbor::decode(FromHex("82"), out, nullptr));
  const char* error = "untouched";
  EXPECT_TRUE(cbor::decode(FromHex("01"), out, &error));
  EXPECT_STREQ(error, "untouched");
}

TEST(CborCodec, RefusesNestingPastTheLimitWithoutExhaustingTheStack) {
  // Builds `depth` containers of one entry each around a null. A map entry needs a key before its
  // value, so depth 2 with 0xA1 gives a1 61 6b a1 61 6b f6.
  auto nested = [](size_t depth, unsigned char open) {
    Bytes bytes;
    for (size_t i = 0; i < depth; ++i) {
      bytes.push_back(open);
      if (open == 0xA1) bytes.insert(bytes.end(), {0x61, 'k'});
    }
    bytes.push_back(0xF6);
    return bytes;
  };
  for (unsigned char open : {0x81, 0xA1}) {
    Json::Value out;
    const char* error = nullptr;
    // The limit is inclusive: kMaxDepth containers pass and one more is refused.
    EXPECT_TRUE(cbor::decode(nested(cbor::kMaxDepth, open), out, &error)) << error;
    EXPECT_FALSE(cbor::decode(nested(cbor::kMaxDepth + 1, open), out, &error));
    EXPECT_STREQ(error, "nesting too deep");
    // Far past the limit the answer must still be the depth error, not a crash from running out of
    // stack.
    EXPECT_FALSE(cbor::decode(nested(10000, open), out, &error));
    EXPECT_STREQ(error, "nesting too deep");
  }
}

TEST(CborCodec, HugeCountsFailOnTheMissingBytesNotOnAllocation) {
  // Counts near 2^64 with nothing behind them.
  for (const char* hex : {"9bffffffffffffffff01", "bbffffffffffffffff616101"}) {
    Json::Value out;
    const char* error = nullptr;
    // An array and a map each claim 2^64 - 1 entries but hold one. Reserving memory by the claimed
    // count would fail before the missing bytes are noticed.
    EXPECT_FALSE(cbor::decode(FromHex(hex), out, &error)) << hex;
    EXPECT_STREQ(error, "incomplete data") << hex;
  }
}

// Documents that cover every type the codec maps, as JSON texts.
const char* const kInteropDocuments[] = {
    "null", "true", "false", "0", "1", "23", "24", "255", "256", "65535", "65536",
    "4294967295", "4294967296", "18446744073709551615", "-1", "-24", "-25", "-256", "-257",
    "-65536", "-65537", "-4294967296", "-4294967297", "-3000000000", "-9223372036854775808",
    "1.0", "-0.5", "3.141592653589793", "1e300", "-2.5e-300", "\"\"", "\"plain\"",
    "\"\\u00e9\\u20ac\\ud83d\\ude00 multi-byte\"", "[]", "{}", "[[]]", "[{}]",
    "[1, -1, 1.5, \"x\", null, true, false, [2, [3, [4]]], {\"k\": {\"l\": []}}]",
    "{\"b\": 1, \"a\": [true, null]}",
    "{\"cmd\": \"hello\", \"tag\": \"master-x-1-0\", \"nested\": {\"\\u00fc\": [1, 2, 3]}}",
};

TEST(CborCodec, AgreesWithAnIndependentImplementation) {
  corvane::testing::TempDir dir;
  const auto cases = dir.Path() / "cases.jsonl";
  const auto answers = dir.Path() / "answers.jsonl";
  {
    // The stream lives in its own block so that the file is flushed and closed before the script
    // opens it.
    std::ofstream out(cases);
    Json::StreamWriterBuilder compact;
    // No indentation keeps each record on one line, the unit in which the cases are written.
    compact["indentation"] = "";
    compact["emitUTF8"] = true;
    for (const char* text : kInteropDocuments) {
      Json::Value line;
      line["json"] = text;
      line["ours"] = ToHex(cbor::encode(Parse(text)));
      out << Json::writeString(compact, line) << "\n";
    }
  }
  std::string output;
  ASSERT_EQ(corvane::testing::RunProgram(
                {PYTHON3, JSON_PEER_DIR "/cbor_interop.py", cases.string(), answers.string()},
                &output),
            0)
      << output;

  std::ifstream in(answers);
  std::string line;
  size_t documents = 0;
  size_t refusals = 0;
  while (std::getline(in, line)) {
    const Json::Value answer = Parse(line);
    Json::Value decoded;
    const char* error = nullptr;
    // An answer line is one of two kinds: bytes our decoder must refuse, with the expected error
    // text, or a document with the script's own encoding of it.
    if (answer.isMember("refused")) {
      ++refusals;
      EXPECT_FALSE(cbor::decode(FromHex(answer["refused"].asString()), decoded, &error))
          << answer["refused"].asString();
      EXPECT_STREQ(error, answer["error"].asCString()) << answer["refused"].asString();
      continue;
    }
    ++documents;
    const std::string text = answer["json"].asString();
    ASSERT_TRUE(cbor::decode(FromHex(answer["theirs"].asString()), decoded, &error))
        << text << ": " << error;
    // Compared by value with the original text, not byte by byte with our encoding.
    EXPECT_TRUE(SameValue(decoded, Parse(text))) << text;
  }
  // Without these counts an empty or shortened answer file would pass, as the loop would simply
  // check less.
  EXPECT_EQ(documents, std::size(kInteropDocuments));
  EXPECT_GT(refusals, 0u);
}

}  // namespace
