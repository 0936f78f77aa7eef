/*
 * Sends one form POST or GET over TLS and hands back the status and body of the reply. Launch
 * checks the target and stores the callbacks; the connector then calls Worker with a socket, and
 * Run sets up TLS, sends the request and receives head and body in that order. The receives are
 * asynchronous underneath: a completion fills a Received and signals the semaphore on which Wait
 * blocks. A step that fails reports through Fail and ends the exchange. The remaining functions
 * prepare form data: encoding, signature token and timestamp.
 */
#include "net/https.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "core/logging.h"
#include "core/platform.h"
#include "core/semaphore.h"
#include "core/tcp_endpoint.h"
#include "core/tools.h"
#include "net/http_reply.h"
#include "net/https_salt.h"
#include "net/proxy_wire.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "net/tcp_connector.h"
#include "protocol/vocabulary_https.h"

namespace corvane::Net {

namespace {

// The transport's own ETIMEDOUT code, so that its time-outs and a wait that ran out are reported
// alike.
constexpr int kTimedOut = 110;
constexpr long kHeadWaitMs = 60000;
constexpr long kBodyWaitMs = 10000;

// Path for the request line: "/" first, no white space or control bytes.
bool IsSafePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > 2048) return false;
  // A space or line break would end the path early and turn the rest into other parts of the
  // request. The unsigned type keeps bytes from 0x80 up from comparing as negative, so they pass.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// What a receive completion leaves for the worker; shared so that a late
// completion still finds it.
struct Received {
  Core::Semaphore done;
  std::mutex mutex;
  // Stays until a completion stores its code, so a wait that runs out reads as a time-out without
  // a separate flag.
  int error = kTimedOut;
  std::string bytes;

  IO::Transport::OnRecv Completion(const std::shared_ptr<Received>& self) {
    return [self](const uint8_t* data, size_t count, int code) {
      {
        // The bytes are copied because the transport's data is valid only during this call. Both
        // fields are set before Signal, so a woken waiter finds them complete.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->error = code;
        self->bytes.assign(reinterpret_cast<const char*>(data), count);
      }
      self->done.Signal();
    };
  }
};

}  // namespace

// Has to be owned by a shared_ptr, as POST and GET arrange, because Launch calls shared_from_this.
// The callbacks and the proxy credentials have no lock: they are set before Connect and only read
// afterwards.
class HTTPSImpl : public HTTPS, public std::enable_shared_from_this<HTTPSImpl> {
 public:
  enum RequestType { kGet = 0, kPost = 1 };

  HTTPSImpl(RequestType type, const std::string& host, const std::string& port,
            const std::string& path, const Fields& fields)
      : type_(type), host_(host), port_(port), path_(path), fields_(fields) {}
  ~HTTPSImpl() override {
    Terminate();
    CV_LOGGER(0).Debug(": destroy.");
  }

  bool Launch(OnResponse onResponse, OnError onError) override;
  void Terminate() override {}
  void SetProxyAuth(Json::Value auth) override { proxy_auth_ = std::move(auth); }

 private:
  void Worker(int socket, const std::string& description);
  void Run(int socket, const std::string& description);
  std::string Compose() const;
  void Fail(const std::string& text) const {
    if (on_error_) on_error_(text);
  }
  // Waits for one receive; false (after the error callback) when it failed.
  // `queued` false: the transport refused the receive, nothing will come.
  bool Wait(Received& received, bool queued, long milliseconds) const;

  const RequestType type_;
  const std::string host_;
  const std::string port_;
  const std::string path_;
  const Fields fields_;
  // Unset means the configured credentials apply; a null value that was set is still passed on and
  // means none.
  std::optional<Json::Value> proxy_auth_;
  OnResponse on_response_;
  OnError on_error_;
};

HTTPS::~HTTPS() = default;

bool HTTPSImpl::Launch(OnResponse onResponse, OnError onError) {
  auto log = CV_LOGGER(0);
  if (!ProxyWire::IsSafeHost(host_) || !Core::ParsePort(port_) || !IsSafePath(path_)) {
    log.Error("Refusing a request with a malformed host, port or path");
    return false;
  }
  // Stored before Connect, since the worker may need them as soon as the connection attempt ends.
  on_response_ = std::move(onResponse);
  on_error_ = std::move(onError);
  const auto connector =
      proxy_auth_ ? TCPConnector::Create(TCPConnector::kProxyOnly, {}, *proxy_auth_)
                  : TCPConnector::Create(TCPConnector::kProxyOnly);
  if (!connector) {
    log.Error("Unable to create TCPConnector");
    return false;
  }
  // The captured reference keeps this request alive until the worker is done, even if the caller
  // drops its Ptr.
  auto self = shared_from_this();
  connector->Connect(host_, port_, [self](int socket, std::string description) {
    self->Worker(socket, description);
  });
  return true;
}

void HTTPSImpl::Worker(int socket, const std::string& description) {
  Core::Tools::SetThreadName(("https:[" + host_ + "]:" + port_).c_str());
  Run(socket, description);
}

// Fields go out with a POST only. The fields a=1 and "b c"="x&y" become the body a=1&b+c=x%26y
// with Content-Length 13. The length is that of the encoded text, so the body has to be built
// before the headers are finished.
std::string HTTPSImpl::Compose() const {
  std::string request = (type_ == kGet ? "GET " : "POST ") + path_ + " HTTP/1.1\r\n";
  request += "Host: " + host_ + "\r\n";
  request += "Accept: */*\r\n";
  const std::string agent = "User-Agent: " + Platform::GetUserAgent() + "\r\n";
  if (type_ == kGet) return request + agent + "Connection: close\r\n\r\n";
  std::string body;
  bool first = true;
  for (const auto& [name, value] : fields_) {
    if (!first) body += "&";
    first = false;
    body += URLEncode(name) + "=" + URLEncode(value);
  }
  request += agent;
  request += "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  return request + body + "\r\n";
}

// On false the error callback has already run, so the caller must return without reporting again.
// A refused receive skips the wait, as no signal would ever come.
bool HTTPSImpl::Wait(Received& received, bool queued, long milliseconds) const {
  if (queued) received.done.Wait(milliseconds);
  // A completion that comes after the time-out writes into the shared state,
  // which it keeps alive itself.
  int error;
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    error = received.error;
  }
  if (error == 0) return true;
  CV_LOGGER(0).Error("Transport failure: %d", error);
  Fail(error == kTimedOut ? "@timeout" : "error");
  return false;
}

void HTTPSImpl::Run(int socket, const std::string& description) {
  auto log = CV_LOGGER(0);
  if (socket < 0) {
    Fail("Failed to connect to: " + description);
    return;
  }
  log.Debug("Connected to: %s", description.c_str());
  const SSL::Context context = SSL::CreateContext("", host_, true);
  // The descriptor belongs to the transport once there is one; until then it has to be closed
  // here.
  const IO::Transport::Ptr transport =
      context ? IO::CreateSSLTransport(description, socket, context, false) : nullptr;
  if (!transport) {
    ::close(socket);
    Fail("Failed to create SSL Transport");
    return;
  }

  // The lambda lets each failure return early and still reach the Shutdown below it.
  [&] {
    const std::string request = Compose();
    const int sent = transport->Send(request.data(), request.size());
    std::string block;
    // A short or failed send leaves block empty and so ends as "Empty response".
    if (sent == static_cast<int>(request.size())) {
      auto head = std::make_shared<Received>();
      const bool queued = transport->RecvUntilChars("\r\n\r\n", head->Completion(head));
      if (!Wait(*head, queued, kHeadWaitMs)) return;
      std::lock_guard<std::mutex> lock(head->mutex);
      block = head->bytes;
    }
    if (block.empty()) {
      Fail("Empty response");
      return;
    }
    HttpReply::Head reply;
    // Parse stores the first word before it judges it, so the message can show what arrived
    // instead of an HTTP version.
    if (!HttpReply::Parse(block, reply)) {
      Fail("Bad HTTP version: " + reply.version);
      return;
    }
    // Zero stands for a missing, an unreadable and a real zero length alike, so a reply without a
    // body ends as an error.
    if (reply.content_length == 0) {
      Fail("Returned response doesn't have Content-Length");
      return;
    }
    // Checked before the receive is posted, because the whole body is collected in one buffer.
    if (reply.content_length > HttpReply::kMaxContentLength) {
      log.Error("Refusing a body of %llu bytes",
                static_cast<unsigned long long>(reply.content_length));
      Fail("Returned response is too large");
      return;
    }
    auto body = std::make_shared<Received>();
    const bool queued = transport->RecvExact(static_cast<size_t>(reply.content_length),
                                             body->Completion(body));
    if (!Wait(*body, queued, kBodyWaitMs)) return;
    std::string content;
    {
      std::lock_guard<std::mutex> lock(body->mutex);
      content = body->bytes;
    }
    if (content.empty()) {
      Fail("No data after header");
      return;
    }
    // Runs on the worker thread with the connection still open; Shutdown follows when the callback
    // returns.
    if (on_response_) on_response_(reply.status, content);
  }();
  transport->Shutdown();
}

HTTPS::Ptr HTTPS::POST(const std::string& host, const std::string& port, const std::string& path,
                       const Fields& fields) {
  return std::make_shared<HTTPSImpl>(HTTPSImpl::kPost, host, port, path, fields);
}

HTTPS::Ptr HTTPS::GET(const std::string& host, const std::string& port, const std::string& path) {
  return std::make_shared<HTTPSImpl>(HTTPSImpl::kGet, host, port, path, Fields{});
}

// The digest covers the values in list order and then the salt, not the names. Call it once, after
// the last field is in place: a field added or moved later is not matched by the token. If a
// digest step fails, the list stays as it was.
void HTTPS::AddSignature(Fields& fields) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) return;
  for (const auto& field : fields)
    if (EVP_DigestUpdate(digest.get(), field.second.data(), field.second.size()) != 1) return;
  const std::string& salt = internal::HttpsSalt();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestUpdate(digest.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(digest.get(), bytes, &size) != 1)
    return;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3F gives "3f", and the 16 bytes of an MD5 give 32 characters.
    token += kHex[bytes[i] >> 4];
    token += kHex[bytes[i] & 0x0F];
  }
  fields.emplace_back(IO::Protocol::HTTPS::param::token, token);
}

std::string HTTPS::GetTimestamp() {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(std::time(nullptr)));
  return text;
}

// Works byte by byte, so a UTF-8 character of two bytes such as C3 A9 becomes %C3%A9.
std::string URLEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the string does not grow again in the loop.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace corvane::Net
