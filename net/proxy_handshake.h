#pragma once

#include <string>
#include <utility>

#include <json/value.h>

namespace corvane::Net {

// One handshake with a proxy on a socket already connected to it: it asks
// the proxy for a tunnel to the target endpoint. It never closes the socket
// or changes its options. Every exchange is bounded by one deadline.
class Proxy {
 public:
  using Endpoint = std::pair<std::string, std::string>;
  static constexpr long kDefaultTimeoutMs = 30000;

  // `settings` and `auth` are the parsed "proxy_settings" and "proxy_auth"
  // objects; the user name and password are read only when `authEnabled`.
  Proxy(const Json::Value& settings, const Json::Value& auth, bool authEnabled,
        const Endpoint& target, long timeoutMs = kDefaultTimeoutMs);

  // Runs the handshake of the configured type ("socks4", "socks5", "http");
  // any other type fails.
  bool Run(int socket) const;

  bool InitHTTP(int socket) const;
  bool InitSOCKS4(int socket) const;
  bool InitSOCKS5(int socket) const;

 private:
  // False (after logging) when the target cannot go into a request.
  bool CheckTarget(const char* protocol) const;
  // Locally resolved target address (4 or 16 bytes); false after logging.
  bool ResolveTarget(unsigned char* address, size_t& size) const;

  std::string type_;
  std::string host_;  // target
  std::string port_;
  std::string description_;
  std::string proxy_host_;
  std::string proxy_port_;
  std::string user_;
  std::string passwd_;
  bool dns_ = true;
  bool dns_well_typed_ = true;
  bool auth_enabled_ = false;
  long timeout_ms_;
};

}  // namespace corvane::Net
