#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bytes of the proxy handshakes: request builders and reply checks. No
// I/O here, so every reader can be fuzzed on its own.
namespace corvane::Net::ProxyWire {

using Bytes = std::vector<uint8_t>;

// A host name or address that may go into a request: 1 to 255 bytes, no
// white space, control characters or DEL.
bool IsSafeHost(const std::string& host);

// ---- HTTP CONNECT (HTTP/1.0) ----
inline constexpr size_t kHttpHeadLimit = 8192;
// "CONNECT target:port HTTP/1.0", the optional Basic authorisation, the empty
// line. An IPv6 literal target is put in brackets.
std::string BuildHttpConnect(const std::string& target, const std::string& port,
                             const std::string* basicCredentials);
// Position just past the first "\r\n\r\n", or npos.
size_t FindHeadEnd(const std::string& bytes);
// The head succeeds when the three characters after its first blank are "200".
bool IsHttpConnectSuccess(const std::string& head);

// ---- SOCKS4 / SOCKS4a ----
inline constexpr size_t kSocks4ReplySize = 8;
inline constexpr uint8_t kSocks4Granted = 90;
// `ipv4` in network order; with `hostName` the SOCKS4a form (0.0.0.1 marker).
Bytes BuildSocks4(uint16_t port, const uint8_t ipv4[4], const std::string& userId,
                  const std::string* hostName);
// Null on success, else the failure text for a reply of `count` bytes.
const char* Socks4Failure(const uint8_t* reply, size_t count);

// ---- SOCKS5 ----
inline constexpr uint8_t kSocks5MethodNone = 0x00;
inline constexpr uint8_t kSocks5MethodUserPass = 0x02;
inline constexpr size_t kSocks5ConnectReplyHead = 5;
Bytes BuildSocks5Methods(bool userPass);
// Nothing when a name or password does not fit the one-byte lengths.
std::optional<Bytes> BuildSocks5Auth(const std::string& user, const std::string& passwd);
// Address type 3 with a name, 1 with 4 address bytes, 4 with 16.
std::optional<Bytes> BuildSocks5ConnectName(const std::string& host, uint16_t port);
Bytes BuildSocks5ConnectAddress(const uint8_t* address, size_t size, uint16_t port);
// The method the proxy chose, when the 2-byte reply is acceptable.
std::optional<uint8_t> Socks5Method(const uint8_t* reply, size_t count);
bool Socks5AuthAccepted(const uint8_t* reply, size_t count);
// The whole length of a connect reply from its first five bytes; 0 for an
// unknown address type.
size_t Socks5ConnectReplySize(const uint8_t head[kSocks5ConnectReplyHead]);
// Null on success (version 5, code 0, `count` == `expected`), else the text.
const char* Socks5Failure(const uint8_t* reply, size_t count, size_t expected);

extern const char* const kSocks5GeneralFailure;
extern const char* const kSocks4GeneralFailure;

}  // namespace corvane::Net::ProxyWire
