// Proxy replies come from whatever answers on the proxy's port.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/proxy_wire.h"

using namespace corvane::Net::ProxyWire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t end = FindHeadEnd(text);
  // The offset found lies just past the blank line, so "A\r\n\r\n" gives 5 and the four bytes
  // before it must be the two line ends.
  if (end != std::string::npos && (end > size || text.compare(end - 4, 4, "\r\n\r\n") != 0))
    __builtin_trap();
  IsHttpConnectSuccess(text);

  if (!Socks4Failure(data, size) && size != kSocks4ReplySize) __builtin_trap();
  Socks5Method(data, size);
  Socks5AuthAccepted(data, size);
  size_t expected = 0;
  if (size >= kSocks5ConnectReplyHead) {
    expected = Socks5ConnectReplySize(data);
    // A SOCKS5 reply with a domain name has 4 fixed bytes, a length byte, 0 to 255 bytes of name
    // and 2 of port: 7 to 262.
    if (expected != 0 && (expected < 7 || expected > 262)) __builtin_trap();
  }
  if (!Socks5Failure(data, size, expected) && (size != expected || data[1] != 0))
    __builtin_trap();
  return 0;
}
