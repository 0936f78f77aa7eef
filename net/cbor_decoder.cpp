/*
 * Reads a byte buffer into a JSON value by recursive descent. decodeItem splits an initial byte
 * into type and additional information, gets the number or length through argument, and calls
 * itself for elements and members, while decodeKey reads the names. They share one position that
 * only moves forward, one item count and one error text. A fault returns false through all levels
 * at once, so the first text is kept.
 */
#include <cstring>
#include <limits>
#include <string>

#include "net/cbor.h"

namespace cbor {

const char* const kIncompleteData = "incomplete data";
const char* const kUnexpectedInfo = "unexpected additional info";
const char* const kTextTooBig = "text too big";
const char* const kKeyNotString = "object key should be string";
const char* const kUnsupportedType = "unsupported type";
const char* const kExtraBytes = "extra bytes after data";
const char* const kNestingTooDeep = "nesting too deep";
const char* const kNegativeOutOfRange = "negative integer out of range";
const char* const kInputTooBig = "input too big";
const char* const kTooManyItems = "too many items";

// Keeps the pointer without copying the bytes, so the buffer must outlive the decoder.
Decoder::Decoder(const unsigned char* data, uint32_t size, Limits limits)
    : data_(data), size_(size), limits_(limits) {}

// Reads the argument of an item whose initial byte had the additional
// information `ai`; every length is checked against the bytes that remain.
bool Decoder::argument(unsigned ai, uint64_t& value) {
  if (ai < 24) {
    value = ai;
    return true;
  }
  // Values 28 to 31 are refused, and with them the indefinite lengths of CBOR, which use 31.
  if (ai > 27) return fail(kUnexpectedInfo);
  // 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, highest first: with 25, the bytes 01 F4 give 500.
  const uint32_t bytes = 1u << (ai - 24);
  if (remaining() < bytes) return fail(kIncompleteData);
  value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = (value << 8) | data_[position_ + i];
  position_ += bytes;
  return true;
}

// Leaves the bytes after the item unread, so a further call reads the next one; the item count
// runs on across calls.
bool Decoder::decodeOneValue(Json::Value& out) { return decodeItem(out, 0); }

bool Decoder::decodeItem(Json::Value& out, unsigned depth) {
  if (remaining() == 0) return fail(kIncompleteData);
  if (items_ >= limits_.items) return fail(kTooManyItems);
  ++items_;
  const unsigned char initial = data_[position_++];
  const unsigned major = initial >> 5;
  const unsigned ai = initial & 0x1F;

  if (major == 2 || major == 6) return fail(kUnsupportedType);
  if (major == 7) {
    // Matches the whole byte, so among floats just the 8-byte form passes.
    switch (initial) {
      case 0xF4:
        out = false;
        return true;
      case 0xF5:
        out = true;
        return true;
      case 0xF6:
        out = Json::Value();
        return true;
      case 0xFB: {
        if (remaining() < 8) return fail(kIncompleteData);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[position_ + i];
        position_ += 8;
        double real;
        std::memcpy(&real, &bits, sizeof real);
        out = real;
        return true;
      }
      default:
        return fail(kUnsupportedType);
    }
  }

  uint64_t arg;
  if (!argument(ai, arg)) return false;

  switch (major) {
    case 0:
      // Below 27 the argument had at most four bytes and fits the 32-bit type.
      if (ai < 27)
        out = static_cast<Json::UInt>(arg);
      else
        out = static_cast<Json::UInt64>(arg);
      return true;
    case 1:
      // -1 - arg has no 64-bit signed value from 2^63 on.
      if (arg > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(kNegativeOutOfRange);
      // Argument 499 gives -500. The largest one allowed, 2^63 - 1, gives the lowest int64_t
      // without overflow.
      out = static_cast<Json::Int64>(-1 - static_cast<int64_t>(arg));
      return true;
    case 3: {
      if (ai == 27) return fail(kTextTooBig);
      // Also makes the 32-bit cast below lossless, as the length cannot exceed what remains.
      if (arg > remaining()) return fail(kIncompleteData);
      const char* begin = reinterpret_cast<const char*>(data_ + position_);
      out = Json::Value(begin, begin + arg);
      position_ += static_cast<uint32_t>(arg);
      return true;
    }
    case 4: {
      // The outermost container has depth 0, so a limit of 64 admits 64 nested levels and refuses
      // the 65th.
      if (depth >= limits_.depth) return fail(kNestingTooDeep);
      // The count only bounds the loop: every element takes at least one
      // byte, so a false count ends in "incomplete data", never in a
      // large allocation.
      out = Json::Value(Json::arrayValue);
      for (uint64_t i = 0; i < arg; ++i) {
        Json::Value element;
        if (!decodeItem(element, depth + 1)) return false;
        out.append(std::move(element));
      }
      return true;
    }
    case 5: {
      if (depth >= limits_.depth) return fail(kNestingTooDeep);
      out = Json::Value(Json::objectValue);
      for (uint64_t i = 0; i < arg; ++i) {
        std::string name;
        if (!decodeKey(name, depth + 1)) return false;
        Json::Value member;
        if (!decodeItem(member, depth + 1)) return false;
        // A repeated name replaces the earlier member.
        out[name] = std::move(member);
      }
      return true;
    }
  }
  return fail(kUnsupportedType);
}

// A map key: a text item, read straight into the member name, which ends at
// the text's first zero byte.
bool Decoder::decodeKey(std::string& name, unsigned depth) {
  if (remaining() == 0) return fail(kIncompleteData);
  // Only peeks: the position must still be on this byte if decodeItem has to read the key.
  const unsigned char initial = data_[position_];
  if ((initial >> 5) != 3) {
    // Not a text: read it for its own faults first, as any item.
    Json::Value key;
    if (!decodeItem(key, depth)) return false;
    return fail(kKeyNotString);
  }
  ++position_;
  uint64_t length;
  if (!argument(initial & 0x1F, length)) return false;
  if ((initial & 0x1F) == 27) return fail(kTextTooBig);
  if (length > remaining()) return fail(kIncompleteData);
  const char* begin = reinterpret_cast<const char*>(data_ + position_);
  name.assign(begin, strnlen(begin, static_cast<size_t>(length)));
  // Skips the full length even when the name was cut at a zero byte, or the member would be read
  // from inside the key.
  position_ += static_cast<uint32_t>(length);
  return true;
}

bool Decoder::decodeAll(Json::Value& out) {
  if (!decodeItem(out, 0)) return false;
  if (position_ != size_) return fail(kExtraBytes);
  return true;
}

bool decode(const unsigned char* data, unsigned int size, Json::Value& out, const char** error) {
  return decode(data, size, out, error, Limits{});
}

bool decode(const unsigned char* data, unsigned int size, Json::Value& out, const char** error,
            Limits limits) {
  Decoder decoder(data, size, limits);
  if (decoder.decodeAll(out)) return true;
  if (error) *error = decoder.error();
  return false;
}

bool decode(const std::vector<unsigned char>& data, Json::Value& out, const char** error) {
  // Checked before the cast, which would otherwise cut the size to its low 32 bits.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    if (error) *error = kInputTooBig;
    return false;
  }
  return decode(data.data(), static_cast<unsigned int>(data.size()), out, error);
}

}  // namespace cbor
