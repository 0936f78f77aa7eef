/*
 * Sends one HTTP request per TCP connection and reads the reply within one deadline and fixed size
 * bounds. ParseGatewayUrl and ResolveControlUrl first make the target, refusing an absolute URL
 * whose host is not the gateway's address. HttpGet and HttpPost then build the request text, and
 * Exchange connects, sends it and reads head and body. The result is marked ok only when the body
 * is whole, judged by its chunks, its stated length or the end of the connection; otherwise its
 * error names the step that failed.
 */
#include "peers/upnp_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>

#include "core/tools.h"
#include "net/http_reply.h"
#include "net/socket_io.h"
#include "peers/upnp_xml.h"

namespace corvane::Net::UPnP {

namespace {

// The number must use up the whole text: "80x", "+80" and "" fail, as do 0 and 65536. The port is
// written only on success.
bool ParsePort(const std::string& text, unsigned short& port) {
  unsigned int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// Owns the descriptor, so every early return in Exchange closes it; a copy would close the same
// number twice. It is non-blocking so that Connect can bound its wait.
class Connection {
 public:
  Connection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool Connect(int fd, const HttpUrl& url, int64_t deadline, std::string& error) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(url.port);
  to.sin_addr.s_addr = htonl(url.host.to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) {
    error = "connect: " + Core::Tools::Compat::strerror(errno);
    return false;
  }
  for (;;) {
    // Worked out anew each round, so a signal that interrupts poll does not extend the deadline.
    // Once nothing is left, poll is skipped and the 0 counts as a time-out.
    const int64_t left = deadline - Core::Tools::SteadyTime();
    pollfd entry{fd, POLLOUT, 0};
    const int rc = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      error = "connect: timed out";
      return false;
    }
    // A failed connect makes the socket ready too; only SO_ERROR tells it from a finished one.
    int status = 0;
    socklen_t size = sizeof status;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size);
    if (status != 0) {
      error = "connect: " + Core::Tools::Compat::strerror(status);
      return false;
    }
    return true;
  }
}

// "Transfer-Encoding:" naming "chunked", without regard to case.
bool IsChunked(const std::string& head) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line feed ties the match to the start of a header line, so "X-Transfer-Encoding:"
  // does not count.
  const size_t header = lower.find("\ntransfer-encoding:");
  if (header == std::string::npos) return false;
  const size_t end = lower.find('\n', header + 1);
  return lower.substr(header, end - header).find("chunked") != std::string::npos;
}

HttpResult Exchange(const HttpUrl& url, const std::string& request) {
  HttpResult result;
  // One deadline covers connecting, sending and reading: what a slow step uses up is gone for the
  // later ones.
  const int64_t deadline = SocketIO::DeadlineIn(kRequestMs);
  Connection connection;
  if (connection.get() < 0) {
    result.error = "socket: " + Core::Tools::Compat::strerror(errno);
    return result;
  }
  if (!Connect(connection.get(), url, deadline, result.error)) return result;
  if (!SocketIO::SendAll(connection.get(), request.data(), request.size(), deadline)) {
    result.error = "request not sent";
    return result;
  }
  std::string head;
  if (!SocketIO::RecvHead(connection.get(), head, kMaxHead, deadline)) {
    result.error = head.size() >= kMaxHead ? "reply head too long" : "no whole reply head";
    return result;
  }
  HttpReply::Head parsed;
  if (!HttpReply::Parse(head, parsed)) {
    result.error = "unreadable status line";
    return result;
  }
  result.status = parsed.status;
  // Looked at before the length, so a chunked reply is decoded by its chunks even if it states a
  // length as well.
  if (IsChunked(head)) {
    // Framing adds a few bytes per chunk; the joined body keeps the bound.
    std::string raw(kMaxBody + 8192, '\0');
    // A short count is normal here, as the framed size is not known beforehand; DecodeChunked
    // finds out whether the last chunk came.
    const size_t got = SocketIO::RecvExact(connection.get(), raw.data(), raw.size(), deadline);
    raw.resize(got);
    if (!DecodeChunked(raw, kMaxBody, result.body)) {
      result.error = got == kMaxBody + 8192 ? "body too long" : "broken chunked body";
      return result;
    }
    result.ok = true;
    return result;
  }
  // Checked before the resize, so an oversized length costs no memory.
  if (parsed.content_length > kMaxBody) {
    result.error = "body too long";
    return result;
  }
  if (parsed.content_length > 0) {
    result.body.resize(parsed.content_length);
    const size_t got =
        SocketIO::RecvExact(connection.get(), result.body.data(), result.body.size(), deadline);
    if (got != result.body.size()) {
      result.error = "body cut short";
      return result;
    }
  } else {
    // No length given: the body ends with the connection, within the bound.
    result.body.resize(kMaxBody + 1);
    // The buffer is one byte larger than the bound: a body of exactly kMaxBody bytes still passes,
    // while one more byte shows that it is too long.
    const size_t got =
        SocketIO::RecvExact(connection.get(), result.body.data(), result.body.size(), deadline);
    if (got > kMaxBody) {
      result.error = "body too long";
      return result;
    }
    result.body.resize(got);
    pollfd entry{connection.get(), POLLIN, 0};
    char probe;
    // A recv of 0 is the peer's orderly close. Without it the read stopped for another reason, and
    // the bytes so far may be only part of the body.
    if (::poll(&entry, 1, 0) <= 0 || ::recv(connection.get(), &probe, 1, MSG_DONTWAIT) != 0) {
      result.error = "body not ended in time";
      return result;
    }
  }
  result.ok = true;
  return result;
}

std::string HostHeader(const HttpUrl& url) {
  return url.host.to_string() + ":" + std::to_string(url.port);
}

}  // namespace

// Joins the chunks in order: "4\r\nabcd\r\n0\r\n" reads size 4, appends "abcd", steps over its
// line end, then stops at size 0 with true. On false the body may hold the chunks joined so far.
bool DecodeChunked(const std::string& raw, size_t limit, std::string& body) {
  body.clear();
  size_t at = 0;
  for (;;) {
    const size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    // The size in hexadecimal, extensions after ';' ignored.
    size_t size = 0;
    size_t digits = 0;
    for (size_t i = at; i < line_end && raw[i] != ';'; ++i, ++digits) {
      const char c = raw[i];
      int value;
      if (c >= '0' && c <= '9') value = c - '0';
      else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
      else return false;
      // Tested before each further digit, so a long row of digits is refused before the
      // multiplication can wrap.
      if (size > limit) return false;
      size = size * 16 + static_cast<size_t>(value);
    }
    // Without this an empty size line would pass for the closing chunk of size 0.
    if (digits == 0) return false;
    at = line_end + 2;
    if (size == 0) return true;  // trailers, if any, are not needed
    // The body never exceeds the limit, so the subtraction cannot wrap: with limit 10 and 6 bytes
    // joined, a chunk of 5 is refused. The 2 is the line end that must follow the data.
    if (size > limit - body.size() || raw.size() - at < size + 2) return false;
    body.append(raw, at, size);
    at += size;
    if (raw.compare(at, 2, "\r\n") != 0) return false;
    at += 2;
  }
}

bool ParseGatewayUrl(const std::string& text, const boost::asio::ip::address_v4& gateway,
                     HttpUrl& url) {
  static const std::string scheme = "http://";
  if (text.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t authority = scheme.size();
  size_t path = text.find('/', authority);
  if (path == std::string::npos) path = text.size();
  const std::string host_port = text.substr(authority, path - authority);
  if (host_port.find('@') != std::string::npos) return false;
  const size_t colon = host_port.find(':');
  const std::string host = host_port.substr(0, colon);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(host, error);
  // Only the dotted form with four parts: no names, no short forms.
  if (error || address.to_string() != host || address != gateway) return false;
  url.host = address;
  url.port = 80;
  if (colon != std::string::npos && !ParsePort(host_port.substr(colon + 1), url.port))
    return false;
  url.path = path < text.size() ? text.substr(path) : "/";
  // The path goes into the request line as it stands, where a space or line break would end it
  // early.
  return url.path.find_first_of(" \r\n") == std::string::npos;
}

bool ResolveControlUrl(const std::string& control, const HttpUrl& base,
                       const boost::asio::ip::address_v4& gateway, HttpUrl& url) {
  // An absolute URL gets the full host check. Anything else keeps the host and port of base and
  // counts from the root: "ctl" on a base path "/a/d.xml" becomes "/ctl".
  if (control.find("://") != std::string::npos) return ParseGatewayUrl(control, gateway, url);
  if (control.empty() || control.find_first_of(" \r\n") != std::string::npos) return false;
  url = base;
  url.path = control[0] == '/' ? control : "/" + control;
  return true;
}

// Asking for the connection to be closed matters to Exchange, which takes the close as the end of
// a body without a length.
HttpResult HttpGet(const HttpUrl& url) {
  return Exchange(url, "GET " + url.path + " HTTP/1.1\r\nHost: " + HostHeader(url) +
                           "\r\nConnection: close\r\n\r\n");
}

// The action is passed without quotes, which are added here.
HttpResult HttpPost(const HttpUrl& url, const std::string& soap_action, const std::string& body) {
  return Exchange(url, "POST " + url.path + " HTTP/1.1\r\nHost: " + HostHeader(url) +
                           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" +
                           soap_action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace corvane::Net::UPnP
