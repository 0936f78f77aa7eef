#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

namespace corvane::Peers {

// The node handshake that opens every link between two nodes: an 8-byte
// header (type, body length; unsigned 32-bit little-endian) and a body of
// compact JSON text, a line feed and a NUL.
namespace Handshake {

constexpr size_t kHeaderSize = 8;
constexpr uint32_t kTypeSkip = 0;  // a bare header, like the relay's sync block
constexpr uint32_t kTypeHandshake = 1;
// A body is JSON of a few ids; anything longer is not a handshake.
constexpr uint32_t kMaxBody = 64 * 1024;

// The whole message for a body object.
std::string Encode(const Json::Value& body);

enum class Header { kSkip, kBody, kBad };
// Reads a header: kSkip for type 0, kBody with `length` for type 1 and a
// length of 1..kMaxBody; kBad for anything else (other types, a zero or an
// oversized length).
Header ReadHeader(const uint8_t* data, uint32_t& type, uint32_t& length);

// Parses a body (its terminating NUL included): false unless it holds one
// JSON object.
bool ReadBody(const uint8_t* data, size_t length, Json::Value& body);

// The body this node sends for a connection ticket (from the command that
// registered it) or for a channel ticket.
Json::Value ConnectionBody(const Json::Value& command, const std::string& own_node,
                           const std::string& phase);
Json::Value ChannelBody(const std::string& chid, const std::string& own_node,
                        const std::string& phase);

}  // namespace Handshake

}  // namespace corvane::Peers
