#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "net/socket_tools.h"

namespace corvane::Net {

// Opens one outgoing TCP connection: a worker thread tries the endpoints in
// order, each directly, through the configured proxy ("proxy_settings" and
// "proxy_auth", read at creation) or both, and calls back exactly once.
class TCPConnector {
 public:
  using Ptr = std::shared_ptr<TCPConnector>;
  enum Proxy : int {
    kProxyOnly = 0,        // through the configured proxy; directly when none is configured
    kDirectThenProxy = 1,  // directly, then through the proxy when that failed
    kDirectOnly = 2,       // the proxy configuration is ignored
  };
  using Endpoints = std::deque<std::pair<std::string, std::string>>;
  // (socket, description). The socket is connected, blocking and belongs to
  // the callee; kNoSocket (-1) when every endpoint failed. The description is
  // "[host]:port" of the endpoint reached (plus ":" and the local port) or of
  // the last one tried.
  using OnConnect = std::function<void(int socket, std::string description)>;

  // Bounds of one attempt; tests shorten them.
  struct Limits {
    long connect_ms = 30000;
    long handshake_ms = 30000;
  };

  static Ptr Create(Proxy use);
  static Ptr Create(Proxy use, Limits limits);
  // `auth` stands in for the configured "proxy_auth" ({"enabled", "user",
  // "passwd"}; null: no authentication), for a caller that must not
  // authenticate as the service.
  static Ptr Create(Proxy use, Limits limits, Json::Value auth);

  virtual ~TCPConnector();
  virtual bool Connect(const std::string& host, const std::string& port, OnConnect cb) = 0;
  // False (no callback follows) for no endpoints or no callback. A failure to
  // start the worker thread throws std::system_error.
  virtual bool Connect(Endpoints endpoints, OnConnect cb) = 0;
  // Joins the latest worker and waits up to ThreadCount::kOwnerBoundMs for
  // the earlier ones, never for the calling worker itself. The destructor
  // does the same.
  virtual void Terminate() = 0;
  // Waits up to `bound_ms` for the workers (not the caller's own) to end;
  // returns how many still run.
  virtual int AwaitThreads(int64_t bound_ms) = 0;
};

}  // namespace corvane::Net
