#pragma once

// CBOR form of JSON values: the subset of CBOR that a Json::Value can hold.
// The reader refuses everything else and reports the first fault as one of
// the constant texts below.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace cbor {

extern const char* const kIncompleteData;       // "incomplete data"
extern const char* const kUnexpectedInfo;       // "unexpected additional info"
extern const char* const kTextTooBig;           // "text too big"
extern const char* const kKeyNotString;         // "object key should be string"
extern const char* const kUnsupportedType;      // "unsupported type"
extern const char* const kExtraBytes;           // "extra bytes after data"
extern const char* const kNestingTooDeep;       // "nesting too deep"
extern const char* const kNegativeOutOfRange;   // "negative integer out of range"
extern const char* const kInputTooBig;          // "input too big"
extern const char* const kTooManyItems;         // "too many items"

// Arrays and maps nested deeper than this are refused, so that no input can
// exhaust the stack of the reading thread.
constexpr unsigned kMaxDepth = 64;

// What one read may build. Items are counted before each is made, so a read
// past `items` fails having built at most that many values, whatever counts
// the input claims.
struct Limits {
  uint64_t items = UINT64_MAX;
  unsigned depth = kMaxDepth;
};

class Encoder {
 public:
  Encoder();
  explicit Encoder(std::vector<unsigned char>& out);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void encodeValue(const Json::Value& value);
  std::vector<unsigned char>& bytes() { return *out_; }

 private:
  void head(unsigned major, uint64_t argument);

  std::vector<unsigned char> own_;
  std::vector<unsigned char>* out_;
};

class Decoder {
 public:
  Decoder(const unsigned char* data, uint32_t size, Limits limits = {});

  bool decodeOneValue(Json::Value& out);
  // Reads the outermost item and insists that it is the whole input.
  bool decodeAll(Json::Value& out);
  const char* error() const { return error_; }

 private:
  bool decodeItem(Json::Value& out, unsigned depth);
  bool decodeKey(std::string& name, unsigned depth);
  bool fail(const char* text) {
    error_ = text;
    return false;
  }
  bool argument(unsigned ai, uint64_t& value);
  uint32_t remaining() const { return size_ - position_; }

  const unsigned char* data_;
  uint32_t size_;
  uint32_t position_ = 0;
  const char* error_ = nullptr;
  const Limits limits_;
  uint64_t items_ = 0;
};

std::vector<unsigned char> encode(const Json::Value& value);
void encode(const Json::Value& value, std::vector<unsigned char>& out);

// On failure `out` may hold a partial value and is not to be used; `error`
// (when given) receives the fault's text and is untouched on success.
bool decode(const unsigned char* data, unsigned int size, Json::Value& out, const char** error);
bool decode(const std::vector<unsigned char>& data, Json::Value& out, const char** error);
bool decode(const unsigned char* data, unsigned int size, Json::Value& out, const char** error,
            Limits limits);

}  // namespace cbor
