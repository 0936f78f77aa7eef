/*
 * Asks an HTTP, SOCKS4 or SOCKS5 proxy to open a tunnel over an already connected socket. The
 * constructor reduces the JSON settings to plain fields and Run picks the handshake by type. Each
 * handshake checks the target, resolves it locally unless the proxy is to do that, and builds its
 * first request before it touches the socket. After a failure the exchange may have stopped
 * halfway, so the socket is of no use for another attempt.
 */
#include "net/proxy_handshake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/tcp_endpoint.h"
#include "net/proxy_wire.h"
#include "net/socket_io.h"
#include "net/socket_tools.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane::Net {

namespace {

namespace daemon = protocolv3::daemon;
namespace wire = ProxyWire;

// A missing member, an object and an array all give the empty text; other values go through
// JsonText, so a port may be a number or a string.
std::string Text(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return {};
  const Json::Value& value = object[name];
  return value.isObject() || value.isArray() ? std::string() : Core::JsonText(value);
}

}  // namespace

Proxy::Proxy(const Json::Value& settings, const Json::Value& auth, bool authEnabled,
             const Endpoint& target, long timeoutMs)
    : host_(target.first),
      port_(target.second),
      description_(Tools::Describe(target.first, target.second)),
      auth_enabled_(authEnabled),
      timeout_ms_(timeoutMs) {
  type_ = Text(settings, daemon::obj::settings::type);
  proxy_host_ = Text(settings, daemon::obj::settings::host);
  proxy_port_ = Text(settings, daemon::obj::settings::port);
  // A missing member keeps the default true, which leaves the name to the proxy, while an explicit
  // null means false.
  if (settings.isObject() && settings.isMember(daemon::obj::settings::dns)) {
    const Json::Value& dns = settings[daemon::obj::settings::dns];
    if (dns.isBool()) {
      dns_ = dns.asBool();
    } else if (dns.isNumeric()) {
      dns_ = dns.asDouble() != 0.0;
    } else if (dns.isNull()) {
      dns_ = false;
    } else {
      // A constructor has no result to report this with, so the flag makes CheckTarget fail later.
      dns_well_typed_ = false;
    }
  }
  // Otherwise both stay empty, which InitSOCKS5 counts on when a proxy asks for a login that was
  // not offered.
  if (auth_enabled_) {
    user_ = Text(auth, daemon::obj::auth::user);
    passwd_ = Text(auth, daemon::obj::auth::passwd);
  }
}

bool Proxy::Run(int socket) const {
  if (type_ == daemon::value::proxy::settings::type::socks4) return InitSOCKS4(socket);
  if (type_ == daemon::value::proxy::settings::type::socks5) return InitSOCKS5(socket);
  if (type_ == daemon::value::proxy::settings::type::http) return InitHTTP(socket);
  return false;
}

// Each handshake calls this before anything else: the SOCKS ones later dereference
// Core::ParsePort(port_) without a test of their own.
bool Proxy::CheckTarget(const char* protocol) const {
  if (!dns_well_typed_) {
    CV_LOGGER(0).Error("%s proxy: the \"dns\" setting is not a boolean", protocol);
    return false;
  }
  if (!wire::IsSafeHost(host_) || !Core::ParsePort(port_)) {
    CV_LOGGER(0).Error("%s proxy: refusing to ask for a malformed target '%s'", protocol,
                       description_.c_str());
    return false;
  }
  return true;
}

// The caller provides room for 16 bytes; size is set on success only.
bool Proxy::ResolveTarget(unsigned char* address, size_t& size) const {
  const auto list = Tools::GetAddrInfoPtr(host_, port_);
  if (!list) {
    CV_LOGGER(0).Error("Failed to resolve address of remote peer '%s'", description_.c_str());
    return false;
  }
  // Only the first address of the list is used, and its family decides the size.
  if (list->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
    std::memcpy(address, &in6->sin6_addr, 16);
    size = 16;
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    std::memcpy(address, &in4->sin_addr, 4);
    size = 4;
  }
  return true;
}

bool Proxy::InitHTTP(int socket) const {
  auto log = CV_LOGGER(0);
  if (!CheckTarget("HTTP")) return false;
  std::string target = host_;
  if (!dns_) {
    unsigned char address[16];
    size_t size = 0;
    if (!ResolveTarget(address, size)) return false;
    // INET6_ADDRSTRLEN is long enough for the text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(size == 16 ? AF_INET6 : AF_INET, address, text, sizeof text);
    target = text;
  }
  const std::string credentials = user_ + ":" + passwd_;
  const std::string request =
      wire::BuildHttpConnect(target, port_, auth_enabled_ ? &credentials : nullptr);
  // Started after the lookup, so time spent resolving the target does not count against it.
  const int64_t deadline = SocketIO::DeadlineIn(timeout_ms_);
  std::string head;
  // The order matters: each step runs only if the one before it succeeded, so a head that was not
  // fully received is never judged.
  if (!SocketIO::SendAll(socket, request.data(), request.size(), deadline) ||
      !SocketIO::RecvHead(socket, head, wire::kHttpHeadLimit, deadline) ||
      !wire::IsHttpConnectSuccess(head)) {
    log.Error("Unable to connect via http proxy.");
    return false;
  }
  log.Debug("Connected via HTTP proxy to '%s'.", description_.c_str());
  return true;
}

bool Proxy::InitSOCKS4(int socket) const {
  auto log = CV_LOGGER(0);
  if (!CheckTarget("SOCKS4")) return false;
  // SOCKS4 ends the user name with a NUL byte; one inside it would cut the name short and shift
  // the meaning of what follows.
  if (user_.find('\0') != std::string::npos) {
    log.Error("SOCKS4 proxy: the user name holds a NUL byte");
    return false;
  }
  // Stays all zero when the proxy resolves the name; host_ is then handed to the builder instead.
  unsigned char address[16] = {};
  if (!dns_) {
    size_t size = 0;
    if (!ResolveTarget(address, size)) return false;
    // The address field of SOCKS4 has four bytes, so an IPv6 result cannot be sent.
    if (size != 4) {
      log.Error("SOCKS4 proxy: '%s' has no IPv4 address", description_.c_str());
      return false;
    }
  }
  const auto request = wire::BuildSocks4(*Core::ParsePort(port_), address, user_,
                                         dns_ ? &host_ : nullptr);
  const int64_t deadline = SocketIO::DeadlineIn(timeout_ms_);
  uint8_t reply[wire::kSocks4ReplySize] = {};
  // Stays 0 when sending fails, so Socks4Failure sees that case as a reply of no bytes.
  size_t count = 0;
  if (SocketIO::SendAll(socket, request.data(), request.size(), deadline))
    count = SocketIO::RecvExact(socket, reply, sizeof reply, deadline);
  if (const char* failure = wire::Socks4Failure(reply, count)) {
    log.Error("%s", failure);
    return false;
  }
  log.Debug("Connected via SOCKS4 proxy to '%s'.", description_.c_str());
  return true;
}

bool Proxy::InitSOCKS5(int socket) const {
  auto log = CV_LOGGER(0);
  if (!CheckTarget("SOCKS5")) return false;
  const uint16_t port = *Core::ParsePort(port_);
  std::optional<wire::Bytes> connect;
  if (dns_) {
    connect = wire::BuildSocks5ConnectName(host_, port);
  } else {
    unsigned char address[16];
    size_t size = 0;
    if (!ResolveTarget(address, size)) return false;
    connect = wire::BuildSocks5ConnectAddress(address, size, port);
  }
  // SOCKS5 gives the length of a name, user or password in one byte, hence the limit of 255. Both
  // messages are built before the first send, so one that is too long fails without the proxy
  // seeing a byte.
  const auto auth = wire::BuildSocks5Auth(user_, passwd_);
  if (!connect || !auth) {
    log.Error("SOCKS5 proxy: a name or password is longer than 255 bytes");
    return false;
  }
  const int64_t deadline = SocketIO::DeadlineIn(timeout_ms_);

  const auto methods = wire::BuildSocks5Methods(auth_enabled_);
  // Shared by all three replies. The longest is a connect reply with a name: 4 fixed bytes, 1
  // length byte, 255 of name and 2 of port make 262.
  uint8_t reply[262] = {};
  if (!SocketIO::SendAll(socket, methods.data(), methods.size(), deadline)) {
    log.Error("%s", wire::kSocks5GeneralFailure);
    return false;
  }
  // The read is an argument, so it has filled reply before Socks5Method looks at it; the count
  // tells it of a short read.
  const auto method = wire::Socks5Method(reply, SocketIO::RecvExact(socket, reply, 2, deadline));
  if (!method) {
    log.Error("SOCKS5: the proxy accepted none of the offered methods.");
    return false;
  }
  if (*method == wire::kSocks5MethodUserPass) {
    // Answered whatever was offered; without authentication both are empty.
    if (!SocketIO::SendAll(socket, auth->data(), auth->size(), deadline) ||
        !wire::Socks5AuthAccepted(reply, SocketIO::RecvExact(socket, reply, 2, deadline))) {
      log.Error("Unable to authenticate on SOCKS5 proxy server.");
      return false;
    }
  }

  size_t count = 0;
  size_t expected = 0;
  if (SocketIO::SendAll(socket, connect->data(), connect->size(), deadline)) {
    count = SocketIO::RecvExact(socket, reply, wire::kSocks5ConnectReplyHead, deadline);
    // A zero second byte means success. A refusal is judged from the head alone, without waiting
    // for more bytes that may not come.
    if (count == wire::kSocks5ConnectReplyHead && reply[1] == 0) {
      // The size depends on the address type in the head: 10 bytes in all for IPv4, 22 for IPv6.
      // The rest has to be read here, or it would be taken for the first bytes from the target.
      expected = wire::Socks5ConnectReplySize(reply);
      if (expected > count)
        count += SocketIO::RecvExact(socket, reply + count, expected - count, deadline);
    }
  }
  // After a failed send both counts are 0, so that case is judged here too.
  if (const char* failure = wire::Socks5Failure(reply, count, expected)) {
    log.Error("%s", failure);
    return false;
  }
  log.Debug("Connected via SOCKS5 proxy to '%s'.", description_.c_str());
  return true;
}

}  // namespace corvane::Net
