#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

namespace corvane::Net {

// One signed form request to the account server over TLS, used once: made by
// POST or GET, started by Launch; exactly one callback follows a true Launch,
// on the connector's worker thread ("https:[" host "]:" port).
class HTTPS {
 public:
  using Ptr = std::shared_ptr<HTTPS>;
  // Form fields in wire order; names may repeat.
  using Fields = std::list<std::pair<std::string, std::string>>;
  using OnResponse = std::function<void(unsigned int status, const std::string& body)>;
  using OnError = std::function<void(const std::string& text)>;

  virtual ~HTTPS();
  // False (no callback) when the request cannot be started.
  virtual bool Launch(OnResponse onResponse, OnError onError) = 0;
  // A launched request runs to its end.
  virtual void Terminate() = 0;
  // Before Launch: proxy credentials in place of the configured "proxy_auth"
  // (see TCPConnector::Create; null: none).
  virtual void SetProxyAuth(Json::Value auth) = 0;

  static Ptr POST(const std::string& host, const std::string& port, const std::string& path,
                  const Fields& fields);
  static Ptr GET(const std::string& host, const std::string& port, const std::string& path);
  // Appends ("token", MD5 of every value in order and the salt, in hex).
  static void AddSignature(Fields& fields);
  // Seconds since 1970-01-01 UTC as decimal text.
  static std::string GetTimestamp();
};

// Form encoding: ' ' as '+', letters, digits, "_.-" kept, the rest "%XX".
std::string URLEncode(const std::string& text);

}  // namespace corvane::Net
