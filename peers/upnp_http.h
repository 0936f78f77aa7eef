#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <string>

// HTTP exchanges with a gateway's UPnP device: bounded in size and time, and
// only with the gateway itself.
namespace corvane::Net::UPnP {

inline constexpr size_t kMaxHead = 8 * 1024;
inline constexpr long kRequestMs = 3000;

struct HttpUrl {
  boost::asio::ip::address_v4 host;
  unsigned short port = 80;
  std::string path = "/";
};

// "http://<dotted IPv4>[:port][/path]" whose host is `gateway`; names, other
// hosts, other schemes and user parts are refused.
bool ParseGatewayUrl(const std::string& text, const boost::asio::ip::address_v4& gateway,
                     HttpUrl& url);

// A control URL as a description gives it: absolute (then held to the gateway
// like any URL) or a path relative to `base` (the URLBase, else the
// description's own URL).
bool ResolveControlUrl(const std::string& control, const HttpUrl& base,
                       const boost::asio::ip::address_v4& gateway, HttpUrl& url);

// Joins the chunks of a "Transfer-Encoding: chunked" body; false when the
// framing is broken, the last chunk is missing or the result passes `limit`.
bool DecodeChunked(const std::string& raw, size_t limit, std::string& body);

struct HttpResult {
  bool ok = false;  // a whole reply came within the bounds
  unsigned int status = 0;
  std::string body;
  std::string error;  // why not, for logs
};

// One request on a fresh connection ("Connection: close"), within kRequestMs:
// head at most kMaxHead bytes, body at most kMaxBody.
HttpResult HttpGet(const HttpUrl& url);
HttpResult HttpPost(const HttpUrl& url, const std::string& soap_action, const std::string& body);

}  // namespace corvane::Net::UPnP
