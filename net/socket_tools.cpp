/*
 * Wraps resolver and socket-option calls so that failures are logged and come back as false or an
 * empty pointer, and converts endpoints and hardware addresses to and from text. PrepareTcpSocket
 * is the one that combines others: it turns off the send delay, then applies SetSocketKeepAlive
 * and SetSocketUserTimeout with the shared constants. The remaining functions work independently
 * and keep no state between calls.
 */
#include "net/socket_tools.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

#include "core/logging.h"

namespace corvane::Net::Tools {

bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    // The bracket form counts only when "]:" follows the host. In "[::1]:80" the bracket closes at
    // 4, so the host is the three characters from 1 and the port starts at 6.
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      return true;
    }
  }
  const auto colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    // Since `host` is untouched here, a caller can put a default in it beforehand.
    port = text;
  }
  return true;
}

std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (rc != 0 || !result) {
    CV_LOGGER(0).Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), rc);
    return {};
  }
  // The deleter hands the whole list back to freeaddrinfo, so pointers to its entries are good
  // only while a copy of this shared pointer lives.
  return std::shared_ptr<addrinfo>(result, [](addrinfo* list) { ::freeaddrinfo(list); });
}

std::string MACFromBytes(const unsigned char* bytes, unsigned int count) {
  if (count == 0 || !bytes) return "00-00-00-00-00-00";
  std::string text;
  // Two digits and a separator for each byte: six bytes need 17 characters, and 18 are reserved.
  text.reserve(count * 3);
  for (unsigned int i = 0; i < count; ++i) {
    // Room for two digits and the terminator; an unsigned byte never prints more than "ff".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i) text += '-';
    text += hex;
  }
  return text;
}

bool SetSocketTimeouts(SOCKET socket, int milliseconds) {
  timeval value{};
  // 1500 ms becomes 1 s and 500000 µs. Zero milliseconds means no time-out at all to the socket
  // layer.
  value.tv_sec = milliseconds / 1000;
  value.tv_usec = (milliseconds % 1000) * 1000;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    CV_LOGGER(0).Error("setsockopt(SO_RCVTIMEO) failed: %d\n", errno);
    return false;
  }
  // The receive time-out set above stays in force if this call fails.
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    CV_LOGGER(0).Error("setsockopt(SO_SNDTIMEO) failed: %d\n", errno);
    return false;
  }
  return true;
}

bool SetSocketBlocking(SOCKET socket, bool blocking) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  // If the flags cannot be read, the change starts from none, and F_SETFL decides the result.
  if (flags == -1) flags = 0;
  // Only O_NONBLOCK changes; the other status flags are written back as they were read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(socket, F_SETFL, flags) != 0) {
    CV_LOGGER(0).Error("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
    return false;
  }
  return true;
}

bool SetSocketKeepAlive(int socket, long idleMilliseconds, long intervalMilliseconds) {
  if (socket < 0) return false;
  int on = 1;
  int rc = ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (rc != 0) {
    CV_LOGGER(0).Error("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", rc);
    return false;
  }
  // The division drops fractions: 5000 gives 5, while anything under 1000 gives 0, which Linux
  // refuses. That refusal is logged and the result stays true, with the system's own idle time in
  // force.
  int idle = static_cast<int>(idleMilliseconds / 1000);
  rc = ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (rc != 0) CV_LOGGER(0).Error("setsockopt(IPPROTO_TCP, TCP_KEEPIDLE): %d", rc);
  int count = kKeepAliveProbes;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  int interval = static_cast<int>(intervalMilliseconds / 1000);
  rc = ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  if (rc != 0) CV_LOGGER(0).Error("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): %d", rc);
  return true;
}

// Limits how long sent data, keep-alive probes included, may go unacknowledged before the kernel
// drops the connection; 0 restores the system default.
bool SetSocketUserTimeout(int socket, unsigned int milliseconds) {
  const int rc = ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                              sizeof milliseconds);
  if (rc != 0) {
    CV_LOGGER(0).Error("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT): %d", rc);
    return false;
  }
  return true;
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host,
                      std::string& service) {
  char host_text[1025];
  char service_text[32];
  // Both flags ask for numbers, so no name lookup takes place and the call does not wait on DNS.
  const int rc = ::getnameinfo(address, length, host_text, sizeof host_text, service_text,
                               sizeof service_text, NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    CV_LOGGER(0).Error("getnameinfo() failed: %s", ::gai_strerror(rc));
    // Clearing both keeps a caller that ignores the result from using texts left over from an
    // earlier call.
    host.clear();
    service.clear();
    return false;
  }
  host = host_text;
  service = service_text;
  return true;
}

void PrepareTcpSocket(SOCKET socket) {
  int on = 1;
  // Without Nagle's algorithm a small write goes out at once instead of waiting for the
  // acknowledgement of earlier data.
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    CV_LOGGER(0).Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", errno);
  // On an idle link probes go out at about 5, 6, 7, 8 and 9 s, and the user time-out ends a silent
  // one at about 10 s.
  SetSocketKeepAlive(socket, kKeepAliveIdleMs, kKeepAliveIntervalMs);
  SetSocketUserTimeout(socket, kUserTimeoutMs);
}

std::string Describe(const std::string& host, const std::string& port) {
  // The brackets are added for names and IPv4 as well, so SplitHostPort can take the text apart
  // again even when the host holds colons.
  return "[" + host + "]:" + port;
}

}  // namespace corvane::Net::Tools
