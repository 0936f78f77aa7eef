#pragma once

// The frame format of message links: a u32 little-endian length N, then, when
// N > 0, a payload-type byte and N - 1 payload bytes. N = 0 is the keep-alive.
// Everything here is pure: bytes in, a frame or a value or an error text out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace corvane::JSON {

namespace Frame {

constexpr size_t kHeaderSize = 4;
constexpr uint8_t kCbor = 3;
constexpr uint8_t kZbor = 4;  // zlib stream of the CBOR form
// CBOR forms longer than this go out compressed.
constexpr size_t kCompressAbove = 2048;
// A peer's length word is trusted only up to this; a longer frame fails the
// link before anything of its size is allocated.
constexpr uint32_t kMaxLength = 16u << 20;

// The whole frame of a message, length word included, in one buffer: CBOR, or
// compressed CBOR when its form is longer than kCompressAbove and zlib
// succeeds. The type byte is at index 4.
std::vector<uint8_t> Build(const Json::Value& message);

// The four zero bytes of a ping or a pong.
extern const uint8_t kKeepAlive[kHeaderSize];

enum class Header { kKeepAlive, kBody, kTooLong };
// Reads a length word; `length` receives the body length (type byte included).
Header ReadHeader(const uint8_t* bytes, uint32_t& length);

}  // namespace Frame

// What one received message may cost, far below what its bytes could build:
// values made while decoding (each costs ~100 bytes whatever its encoding
// took), nesting depth, and the inflated size of a compressed payload. Each
// link is launched with the budget of the largest message it must take.
struct Budget {
  uint64_t items;
  unsigned depth;
  size_t inflated;

  // Control clients' commands, pre-login included: small, and from any
  // local user.
  static Budget Control() { return {16u << 10, 32, 1u << 20}; }
  // The central server's account lists and the service's copies of them to
  // its clients: 4,096 nodes with their devices and addresses, sized at 64
  // values and 4 KiB of CBOR per node. At the ceiling the values take ~26 MB.
  static Budget Accounts() { return {4096u * 64, 32, 4096u * 4096}; }
};

// The texts of a message refused for its budget rather than for bad bytes.
extern const char* const kInflatedTooBig;  // "inflated payload too big"
bool OverBudget(const std::string& error);

// The payload decoders: true with `out` filled, or false with a reason in
// `error` (possibly empty). `out` is not to be used after a failure.
bool CborDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget);
bool ZborDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget);
// JSON text is measured before it is parsed: nothing is built from a text
// over budget.
bool JsonDecoder(const uint8_t* data, size_t size, Json::Value& out, std::string& error,
                 const Budget& budget);

// The decoder that a payload-type byte selects: 3 CBOR, 4 zlib CBOR, any
// other JSON text.
using Decoder = bool (*)(const uint8_t*, size_t, Json::Value&, std::string&, const Budget&);
Decoder DecoderFor(uint8_t type);

// Decodes a frame body (type byte, then the payload).
bool DecodeBody(const uint8_t* body, size_t size, Json::Value& out, std::string& error,
                const Budget& budget = Budget::Accounts());

}  // namespace corvane::JSON
