/*
 * Turns a Json::Value into CBOR bytes, appended to a vector. encodeValue picks the form from the
 * value's type and calls itself for array elements and object members, so its stack use grows with
 * the nesting. Integers, lengths and counts go through head, which has to run before the content
 * it announces. The free encode functions wrap a temporary Encoder around a new vector or one the
 * caller supplies.
 */
#include <cstring>

#include "net/cbor.h"

namespace cbor {

namespace {

enum Major : unsigned {
  kUnsigned = 0,
  kNegative = 1,
  kText = 3,
  kArray = 4,
  kMap = 5,
};

}  // namespace

Encoder::Encoder() : out_(&own_) {}

Encoder::Encoder(std::vector<unsigned char>& out) : out_(&out) {}

// The top three bits of the first byte hold the major type. The low five hold the argument itself
// when it is below 24, or else 24 to 27, announcing 1, 2, 4 or 8 argument bytes. An array of 500
// elements (0x01F4) starts 0x99 0x01 0xF4.
void Encoder::head(unsigned major, uint64_t argument) {
  const unsigned char type = static_cast<unsigned char>(major << 5);
  std::vector<unsigned char>& out = *out_;
  if (argument < 24) {
    out.push_back(static_cast<unsigned char>(type | argument));
    return;
  }
  int bytes;
  if (argument <= 0xFF) {
    out.push_back(type | 24);
    bytes = 1;
  } else if (argument <= 0xFFFF) {
    out.push_back(type | 25);
    bytes = 2;
  } else if (argument <= 0xFFFFFFFFu) {
    out.push_back(type | 26);
    bytes = 4;
  } else {
    out.push_back(type | 27);
    bytes = 8;
  }
  // Most significant byte first, whatever the byte order of the host.
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<unsigned char>(argument >> (8 * i)));
}

void Encoder::encodeValue(const Json::Value& value) {
  std::vector<unsigned char>& out = *out_;
  switch (value.type()) {
    case Json::nullValue:
      out.push_back(0xF6);
      break;
    case Json::booleanValue:
      out.push_back(value.asBool() ? 0xF5 : 0xF4);
      break;
    // A negative number n travels as -1 - n: -500 becomes 499 (0x01F3) and is written 0x39 0x01
    // 0xF3.
    case Json::intValue: {
      const int64_t number = value.asInt64();
      if (number >= 0)
        head(kUnsigned, static_cast<uint64_t>(number));
      else
        // -1 - number cannot overflow for any negative 64-bit value.
        head(kNegative, static_cast<uint64_t>(-1 - number));
      break;
    }
    case Json::uintValue:
      head(kUnsigned, value.asUInt64());
      break;
    // Doubles are not shortened: 1.5 takes nine bytes, 0xFB 0x3F 0xF8 and six zeros.
    case Json::realValue: {
      const double real = value.asDouble();
      uint64_t bits;
      std::memcpy(&bits, &real, sizeof bits);
      out.push_back(0xFB);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      // An empty string is the bare head 0x60.
      const size_t length = begin ? static_cast<size_t>(end - begin) : 0;
      head(kText, length);
      if (length) out.insert(out.end(), begin, end);
      break;
    }
    case Json::arrayValue:
      head(kArray, value.size());
      // Iterators walk the elements in index order without a lookup each.
      for (const Json::Value& element : value) encodeValue(element);
      break;
    case Json::objectValue:
      // Members come out of the value in ascending byte order of their names.
      head(kMap, value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        const size_t length = static_cast<size_t>(name_end - name);
        head(kText, length);
        out.insert(out.end(), name, name_end);
        encodeValue(*it);
      }
      break;
  }
}

std::vector<unsigned char> encode(const Json::Value& value) {
  std::vector<unsigned char> out;
  Encoder(out).encodeValue(value);
  return out;
}

// Appends: what the vector already holds stays in front.
void encode(const Json::Value& value, std::vector<unsigned char>& out) {
  Encoder(out).encodeValue(value);
}

}  // namespace cbor
