/*
 * Builds the client side of the HTTP CONNECT, SOCKS4/4a and SOCKS5 handshakes as byte strings and
 * judges the proxy's answers. A SOCKS5 exchange runs through BuildSocks5Methods, Socks5Method, the
 * user and password step if that method was chosen, then a connect request. Its answer is sized by
 * Socks5ConnectReplySize from the first five bytes and judged by Socks5Failure. The functions
 * share no state, so the caller keeps the order of the steps and passes on how many bytes really
 * came.
 */
#include "net/proxy_wire.h"

#include "core/base64.h"

namespace corvane::Net::ProxyWire {

// A const at namespace scope is private to its source by default; the extern declarations in the
// header give these two external linkage.
const char* const kSocks5GeneralFailure =
    "SOCKS5: General Failure or Failed to connect destination server.";
const char* const kSocks4GeneralFailure =
    "SOCKS4: General Failure or Failed to connect destination server.";

bool IsSafeHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  // The byte is unsigned on purpose: as a signed char, anything from 0x80 up would be negative and
  // fail the test, so UTF-8 names would be refused.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string BuildHttpConnect(const std::string& target, const std::string& port,
                             const std::string* basicCredentials) {
  // Neither a DNS name nor an IPv4 address holds a colon, so one marks an IPv6 literal. Target
  // "::1" with port "443" gives "CONNECT [::1]:443 HTTP/1.0".
  const bool ipv6 = target.find(':') != std::string::npos;
  std::string request = "CONNECT ";
  request += ipv6 ? "[" + target + "]" : target;
  request += ":" + port + " HTTP/1.0\r\n";
  if (basicCredentials) {
    std::string encoded;
    Core::Tools::Base64::Encode(
        std::vector<unsigned char>(basicCredentials->begin(), basicCredentials->end()), encoded);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  return request;
}

size_t FindHeadEnd(const std::string& bytes) {
  const size_t at = bytes.find("\r\n\r\n");
  // npos goes back unchanged, since adding 4 would wrap it round to 3 and look like a real
  // position.
  return at == std::string::npos ? at : at + 4;
}

bool IsHttpConnectSuccess(const std::string& head) {
  const size_t blank = head.find(' ');
  // In "HTTP/1.0 200 OK" the blank is at 8 and the code at 9 to 11. The start, blank + 1, is at
  // most the head's size, so compare cannot throw.
  return blank != std::string::npos && head.compare(blank + 1, 3, "200") == 0 &&
         head.size() >= blank + 4;
}

Bytes BuildSocks4(uint16_t port, const uint8_t ipv4[4], const std::string& userId,
                  const std::string* hostName) {
  // Version 4, command 1 (connect), then the port with its high byte first: 443 becomes 1, 187.
  Bytes request{4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  if (hostName) {
    // In this form `ipv4` is not read; the name itself follows the user id.
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    request.insert(request.end(), ipv4, ipv4 + 4);
  }
  request.insert(request.end(), userId.begin(), userId.end());
  // The zero ends the user id and is needed even when the id is empty, because the proxy finds the
  // end of the field by it.
  request.push_back(0);
  if (hostName) {
    request.insert(request.end(), hostName->begin(), hostName->end());
    request.push_back(0);
  }
  return request;
}

const char* Socks4Failure(const uint8_t* reply, size_t count) {
  if (count == kSocks4ReplySize && reply[1] == kSocks4Granted) return nullptr;
  // A reply cut short still gets the text of its code if that byte arrived. Code 90 in a reply of
  // the wrong size ends as the general failure.
  if (count >= 2) {
    switch (reply[1]) {
      case 91: return "SOCKS4: request rejected or failed.";
      case 92:
        return "SOCKS4: request rejected because SOCKS server cannot connect to identd on the "
               "client.";
      case 93:
        return "SOCKS4: request rejected because the client program and identd report "
               "different user-ids.";
      default: break;
    }
  }
  return kSocks4GeneralFailure;
}

Bytes BuildSocks5Methods(bool userPass) {
  // Version 5, a count of one, and that one method.
  return {5, 1, userPass ? kSocks5MethodUserPass : kSocks5MethodNone};
}

std::optional<Bytes> BuildSocks5Auth(const std::string& user, const std::string& passwd) {
  if (user.size() > 255 || passwd.size() > 255) return std::nullopt;
  // This step has its own version number, 1 rather than 5. User "ab" with password "c" gives 1, 2,
  // 'a', 'b', 1, 'c'.
  Bytes request{1, static_cast<uint8_t>(user.size())};
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(static_cast<uint8_t>(passwd.size()));
  request.insert(request.end(), passwd.begin(), passwd.end());
  return request;
}

std::optional<Bytes> BuildSocks5ConnectName(const std::string& host, uint16_t port) {
  if (host.empty() || host.size() > 255) return std::nullopt;
  Bytes request{5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));
  return request;
}

Bytes BuildSocks5ConnectAddress(const uint8_t* address, size_t size, uint16_t port) {
  // Any size but 16 is labelled IPv4, so callers must pass exactly 4 or 16 bytes.
  Bytes request{5, 1, 0, static_cast<uint8_t>(size == 16 ? 4 : 1)};
  request.insert(request.end(), address, address + size);
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));
  return request;
}

std::optional<uint8_t> Socks5Method(const uint8_t* reply, size_t count) {
  if (count != 2 || reply[0] != 5) return std::nullopt;
  // The answer 0xFF, by which a proxy refuses the offered methods, ends here too.
  if (reply[1] != kSocks5MethodNone && reply[1] != kSocks5MethodUserPass) return std::nullopt;
  return reply[1];
}

bool Socks5AuthAccepted(const uint8_t* reply, size_t count) {
  return count == 2 && reply[1] == 0;
}

size_t Socks5ConnectReplySize(const uint8_t head[kSocks5ConnectReplyHead]) {
  // Four fixed bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22
  // for IPv6. A name adds its length byte, so one of 11 bytes makes 18.
  switch (head[3]) {
    case 1: return 10;
    case 3: return 7 + static_cast<size_t>(head[4]);
    case 4: return 22;
    default: return 0;
  }
}

const char* Socks5Failure(const uint8_t* reply, size_t count, size_t expected) {
  // The code is looked at before the length, so a proxy that sends its refusal and closes early
  // still has its reason reported.
  if (count >= 2 && reply[1] != 0) {
    switch (reply[1]) {
      case 1: return "SOCKS5: general SOCKS server failure.";
      case 2: return "SOCKS5: connection not allowed by ruleset.";
      case 3: return "SOCKS5: Network unreachable.";
      case 4: return "SOCKS5: Host unreachable.";
      case 5: return "SOCKS5: Connection refused.";
      case 6: return "SOCKS: TTL expired.";
      case 7: return "SOCKS5: Command not supported.";
      case 8: return "SOCKS5: Address type not supported.";
      case 9: return "SOCKS5: to X'FF' unassigned.";
      default: return kSocks5GeneralFailure;
    }
  }
  // An `expected` of 0, which Socks5ConnectReplySize gives for an unknown address type, can never
  // count as success.
  if (expected != 0 && count == expected && reply[0] == 5) return nullptr;
  return kSocks5GeneralFailure;
}

}  // namespace corvane::Net::ProxyWire
