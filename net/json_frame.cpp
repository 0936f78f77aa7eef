/*
 * Turns a JSON value into one length-prefixed frame and turns a received body back into a value.
 * Sending is a single step: Build encodes, compresses longer forms and fills in the length last,
 * once the final size is known. Receiving takes two: ReadHeader classifies the length word, then
 * DecodeBody picks a decoder by the leading type byte. The compressed path inflates into a bounded
 * buffer and hands the result to the CBOR path, so one budget covers both. Nothing is kept between
 * calls.
 */
#include "net/json_frame.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/json_text.h"
#include "net/cbor.h"

namespace corvane::JSON {

namespace Frame {

const uint8_t kKeepAlive[kHeaderSize] = {0, 0, 0, 0};

namespace {

// The frame must already hold its header bytes, or the subtraction wraps. Shifting keeps the byte
// order independent of the host.
void PutLength(std::vector<uint8_t>& frame) {
  const uint32_t length = static_cast<uint32_t>(frame.size() - kHeaderSize);
  for (size_t i = 0; i < kHeaderSize; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
}

}  // namespace

std::vector<uint8_t> Build(const Json::Value& message) {
  // Header and type byte are reserved up front so that the encoder appends the payload right
  // behind them.
  std::vector<uint8_t> frame(kHeaderSize + 1);
  frame[kHeaderSize] = kCbor;
  cbor::encode(message, frame);
  const size_t cbor_length = frame.size() - kHeaderSize - 1;
  // A form of exactly 2048 bytes stays plain; 2049 is compressed. If compress fails, the plain
  // frame is still intact and goes out instead.
  if (cbor_length > kCompressAbove) {
    // The capacity zlib's compress is given; any successful result is sent,
    // whatever its size.
    uLongf capacity = static_cast<uLongf>(2 * (cbor_length + 5) + 12);
    std::vector<uint8_t> packed(kHeaderSize + 1 + capacity);
    if (compress(packed.data() + kHeaderSize + 1, &capacity, frame.data() + kHeaderSize + 1,
                 static_cast<uLong>(cbor_length)) == Z_OK) {
      // compress has replaced the capacity with the size it wrote. For 3000 bytes of CBOR the
      // buffer starts with room for 6022 and is cut back here.
      packed.resize(kHeaderSize + 1 + capacity);
      packed[kHeaderSize] = kZbor;
      frame.swap(packed);
    }
  }
  PutLength(frame);
  return frame;
}

Header ReadHeader(const uint8_t* bytes, uint32_t& length) {
  length = 0;
  // Bytes 01 08 00 00 give 1 + 8 * 256 = 2049.
  for (size_t i = 0; i < kHeaderSize; ++i) length |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  if (length == 0) return Header::kKeepAlive;
  if (length > kMaxLength) return Header::kTooLong;
  return Header::kBody;
}

}  // namespace Frame

const char* const kInflatedTooBig = "inflated payload too big";

bool OverBudget(const std::string& error) {
  // Compares the text itself, so a decoder must pass these messages on unchanged for the refusal
  // to be recognised.
  return error == cbor::kTooManyItems || error == cbor::kNestingTooDeep ||
         error == kInflatedTooBig;
}

bool CborDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget) {
  // Without this check the cast below would silently shorten the input.
  if (size > std::numeric_limits<uint32_t>::max()) {
    error = cbor::kInputTooBig;
    return false;
  }
  const char* text = nullptr;
  if (cbor::decode(data, static_cast<unsigned int>(size), out, &text,
                   cbor::Limits{budget.items, budget.depth}))
    return true;
  // The decoder may leave no text, and a std::string cannot be built from null.
  error = text ? text : "";
  return false;
}

bool ZborDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget) {
  // A failed inflateInit returns without a reason, so a stale one must not remain.
  error.clear();
  if (size == 0 || size > std::numeric_limits<uInt>::max()) {
    error = "empty payload";
    return false;
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  // Grows threefold per step from twice the input, up to the ceiling.
  const size_t ceiling = std::max<size_t>(budget.inflated, 1);
  // With 1000 bytes of input and a ceiling of 1048576, the sizes run 2000, 6000, 18000, 54000,
  // 162000, 486000, then 1048576.
  std::vector<uint8_t> buffer(std::min(2 * size, ceiling));
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  size_t total = 0;
  bool ended = false;
  for (;;) {
    // Recomputed on each pass because resize may move the storage.
    stream.next_out = buffer.data() + total;
    stream.avail_out = static_cast<uInt>(buffer.size() - total);
    const int result = inflate(&stream, Z_NO_FLUSH);
    total = buffer.size() - stream.avail_out;
    if (result == Z_STREAM_END) {
      ended = true;
      break;
    }
    // A full buffer is no error in the stream: Z_BUF_ERROR here only means inflate had no room to
    // go on.
    if ((result == Z_OK || result == Z_BUF_ERROR) && stream.avail_out == 0) {
      if (buffer.size() >= ceiling) {
        error = kInflatedTooBig;
        break;
      }
      buffer.resize(std::min(buffer.size() * 3, ceiling));
      continue;
    }
    if (result == Z_OK && stream.avail_in > 0) continue;
    if (stream.msg)
      error = stream.msg;
    else
      error = stream.avail_in == 0 ? "truncated stream" : "inflate failed";
    break;
  }
  // Every exit from the loop is a break, so zlib's state is released on failure too.
  inflateEnd(&stream);
  if (!ended) return false;
  return CborDecoder(buffer.data(), total, out, error, budget);
}

namespace {

// One pass over JSON text: an upper bound of the values a parse would make
// (each value but the outermost follows an opening bracket or a comma) and
// the deepest nesting, strings and comments skipped. False as soon as
// either is past the budget.
bool JsonWithinBudget(const uint8_t* data, size_t size, const Budget& budget, std::string& error) {
  // Starts at 1 for the outermost value. [1,2,3] counts 1 + 1 + 2 = 4, which is exact; [] counts
  // 2, one too many.
  uint64_t items = 1;
  unsigned depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '/':
        // Comments, which the parser skips, are skipped alike.
        if (i + 1 < size && data[i + 1] == '/') {
          while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
        } else if (i + 1 < size && data[i + 1] == '*') {
          for (i += 2; i + 1 < size && !(data[i] == '*' && data[i + 1] == '/');) ++i;
          ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > budget.depth) {
          error = cbor::kNestingTooDeep;
          return false;
        }
        ++items;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth; rejecting it is left to the
        // parser.
        if (depth > 0) --depth;
        break;
      case ',':
        ++items;
        break;
      default:
        // The count has not changed, so the check below is skipped.
        continue;
    }
    if (items > budget.items) {
      error = cbor::kTooManyItems;
      return false;
    }
  }
  return true;
}

}  // namespace

bool JsonDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget) {
  if (!JsonWithinBudget(data, size, budget, error)) return false;
  if (Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), out)) return true;
  error = "JSON parsing error";
  return false;
}

Decoder DecoderFor(uint8_t type) {
  switch (type) {
    case Frame::kCbor:
      return CborDecoder;
    case Frame::kZbor:
      return ZborDecoder;
    default:
      return JsonDecoder;
  }
}

bool DecodeBody(const uint8_t* body, size_t size, Json::Value& out, std::string& error,
                const Budget& budget) {
  // Guards both the read of the type byte and size - 1, which would wrap at 0. A body of one byte
  // passes and gives the decoder an empty payload.
  if (size == 0) {
    error = "empty frame";
    return false;
  }
  return DecoderFor(body[0])(body + 1, size - 1, out, error, budget);
}

}  // namespace corvane::JSON
