/*
 * Runs a connection attempt on a thread of its own and reports the outcome through a callback.
 * Connect starts the worker and returns once it is running; the worker takes endpoints off the
 * front of its list until one yields a socket, going direct, through the proxy, or direct first
 * and then through the proxy. Proxy settings are read at construction and only read afterwards, so
 * overlapping workers use them without a lock, while the handle of the latest worker is guarded by
 * a mutex. Workers hold a reference to the connector and to a shared thread count, which lets
 * Terminate, even when called from a callback, wait for the others.
 */
#include "net/tcp_connector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/semaphore.h"
#include "core/settings_global.h"
#include "core/tools.h"
#include "net/proxy_handshake.h"
#include "net/socket_tools.h"
#include "net/thread_count.h"
#include "protocol/vocabulary_daemon.h"

namespace corvane::Net {

namespace {

namespace daemon = protocolv3::daemon;

// Reported as the error of an attempt whose deadline passed, where no system call supplies one.
constexpr int kTimedOut = 110;

// A boolean, number or null by its truth; the string "true"; else false.
bool Flag(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return false;
  const Json::Value& value = object[name];
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0.0;
  // The match is exact: the strings "True" and "1" both give false, while the number 1 gives true.
  if (value.isString()) return value.asString() == "true";
  return false;
}

std::string Text(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return {};
  const Json::Value& value = object[name];
  return value.isObject() || value.isArray() ? std::string() : Core::JsonText(value);
}

// The stored object, or null when empty, unparsable or not an object.
Json::Value ReadObject(const char* key) {
  const std::string text = Settings::Global::Get(key, "");
  Json::Value value;
  // An unset key is an ordinary state and stays silent; only text that is present but unusable is
  // logged.
  if (text.empty()) return Json::Value();
  if (!Core::ParseJson(text, value) || !value.isObject()) {
    CV_LOGGER(0).Error("Ignoring \"%s\": not a JSON object", key);
    return Json::Value();
  }
  return value;
}

}  // namespace

class TCPConnectorImpl : public TCPConnector,
                         public std::enable_shared_from_this<TCPConnectorImpl> {
 public:
  TCPConnectorImpl(Proxy use, Limits limits, const Json::Value* auth);
  ~TCPConnectorImpl() override {
    Terminate();
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // Still joinable here means the last reference went on the worker itself, which Terminate does
    // not join. Destroying a joinable std::thread would end the process, so the handle is
    // detached.
    if (thread_.joinable()) thread_.detach();
  }

  bool Connect(const std::string& host, const std::string& port, OnConnect cb) override {
    return Connect(Endpoints{{host, port}}, std::move(cb));
  }
  bool Connect(Endpoints endpoints, OnConnect cb) override;
  void Terminate() override;
  int AwaitThreads(int64_t bound_ms) override { return threads_->Await(bound_ms); }

 private:
  // Static, with the connector passed as a shared_ptr, so the object lives through the attempt
  // even if its owner drops it meanwhile.
  static void Entry(std::shared_ptr<TCPConnectorImpl> self, Core::Semaphore* stored,
                    Core::Semaphore* started, Endpoints endpoints, OnConnect cb);
  void Worker(Endpoints& endpoints, const OnConnect& cb);
  // One TCP attempt: a connected socket or kNoSocket with `error` set.
  int DoConnect(const std::string& host, const std::string& port, std::string& local_port,
                int& error) const;
  bool DoConnectViaProxy(int socket, const std::pair<std::string, std::string>& endpoint) const;

  const Proxy use_;
  const Limits limits_;
  Json::Value settings_;
  Json::Value auth_;
  bool proxy_enabled_ = false;
  bool auth_enabled_ = false;
  // Guards thread_, which Connect replaces and Terminate takes, possibly on different threads.
  std::mutex thread_mutex_;
  std::thread thread_;
  // Every worker, the detached earlier ones too; shared with them, since the
  // last reference to the connector may go on a worker before it leaves.
  const std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
};

TCPConnectorImpl::TCPConnectorImpl(Proxy use, Limits limits, const Json::Value* auth)
    : use_(use), limits_(limits) {
  settings_ = ReadObject("proxy_settings");
  // A null pointer selects the stored object. A caller's JSON null arrives as a valid pointer
  // instead, so it replaces the stored object and leaves authentication off.
  auth_ = auth ? *auth : ReadObject("proxy_auth");
  // Both conditions must hold: a type of none turns the proxy off even when the enabled flag is
  // set.
  proxy_enabled_ = Flag(settings_, daemon::obj::settings::enabled) &&
                   Text(settings_, daemon::obj::settings::type) !=
                       daemon::value::proxy::settings::type::none;
  auth_enabled_ = Flag(auth_, daemon::obj::auth::enabled);
}

bool TCPConnectorImpl::Connect(Endpoints endpoints, OnConnect cb) {
  auto log = CV_LOGGER(0);
  if (endpoints.empty()) {
    log.Error("Bad arguments: no endpoints");
    return false;
  }
  if (!cb) {
    log.Error("Bad arguments: no callback");
    return false;
  }
  // The worker waits until its handle is stored: its callback may call
  // Terminate, which reads the handle.
  Core::Semaphore stored, started;
  // Counted before the thread exists, so a concurrent AwaitThreads cannot miss a worker that is
  // just starting.
  threads_->Enter();
  std::thread worker;
  try {
    worker = std::thread(&TCPConnectorImpl::Entry, shared_from_this(), &stored, &started,
                         std::move(endpoints), std::move(cb));
  } catch (...) {
    // No thread was started that could call Leave, so the count is taken back here; otherwise
    // later waits would run to their bound.
    threads_->Leave();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // Assigning to a joinable std::thread would end the process. The earlier worker runs on
    // detached and is still covered by threads_.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(worker);
  }
  stored.Signal();
  // Both semaphores live in this stack frame, so Connect stays until the worker has got past its
  // wait on the first one.
  started.Wait();
  return true;
}

void TCPConnectorImpl::Terminate() {
  std::thread joining;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
      joining = std::move(thread_);
  }
  // Joined outside the lock, because the worker's callback may itself call Connect or Terminate,
  // which take thread_mutex_. Nothing interrupts a running attempt, so this lasts until the worker
  // has finished its endpoints and its callback.
  if (joining.joinable()) joining.join();
  if (const int left = AwaitThreads(ThreadCount::kOwnerBoundMs))
    CV_LOGGER(0).Warning("%d connect threads still run", left);
  CV_LOGGER(0).Debug("Terminated.");
}

void TCPConnectorImpl::Entry(std::shared_ptr<TCPConnectorImpl> self, Core::Semaphore* stored,
                             Core::Semaphore* started, Endpoints endpoints, OnConnect cb) {
  // A copy of its own, since self is released before Leave is called.
  const std::shared_ptr<ThreadCount> threads = self->threads_;
  threads->Adopt();
  stored->Wait();
  started->Signal();
  self->Worker(endpoints, cb);
  // The callback's captures and the connector go before the count drops: an
  // owner that saw it drop may be gone. The connector's destructor may run
  // here; it does not wait for this thread.
  cb = nullptr;
  self.reset();
  // Frees OpenSSL's state for this thread while the thread is still counted, so that a waiting
  // owner does not proceed to process exit before it is done.
  OPENSSL_thread_stop();
  threads->Leave();
}

void TCPConnectorImpl::Worker(Endpoints& endpoints, const OnConnect& cb) {
  auto log = CV_LOGGER(0);
  std::string local_port;
  std::string description;
  int socket = kNoSocket;
  const std::string type = Text(settings_, daemon::obj::settings::type);
  const std::string proxy_host = Text(settings_, daemon::obj::settings::host);
  const std::string proxy_port = Text(settings_, daemon::obj::settings::port);

  while (!endpoints.empty() && socket == kNoSocket) {
    // Copied, because pop_front destroys the element and host and port below refer into it.
    const auto endpoint = endpoints.front();
    endpoints.pop_front();
    const std::string& host = endpoint.first;
    const std::string& port = endpoint.second;
    description = Tools::Describe(host, port);
    Core::Tools::SetThreadName(("c:" + description).c_str());

    bool try_proxy = use_ != kDirectOnly && proxy_enabled_;
    // Proxy-only mode also goes direct when no proxy is enabled; try_proxy is false then, so the
    // endpoint gets one attempt.
    if (use_ != kProxyOnly || !proxy_enabled_) {
      log.Info("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
      int error = 0;
      socket = DoConnect(host, port, local_port, error);
      if (socket != kNoSocket) break;
      log.Error("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), error);
    }
    if (try_proxy) {
      log.Info("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxy_host.c_str(),
               proxy_port.c_str());
      int error = 0;
      socket = DoConnect(proxy_host, proxy_port, local_port, error);
      if (socket == kNoSocket) {
        log.Error("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxy_host.c_str(),
                  proxy_port.c_str(), error);
      } else if (!DoConnectViaProxy(socket, endpoint)) {
        ::close(socket);
        // Back to kNoSocket, so the loop moves on to the next endpoint and the callback never
        // receives the closed descriptor.
        socket = kNoSocket;
        log.Warning("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(),
                    port.c_str(), type.c_str(), proxy_host.c_str(), proxy_port.c_str());
      }
    }
    if (socket == kNoSocket && !endpoints.empty()) log.Info("Going to retry another ep...");
  }
  if (socket != kNoSocket) {
    log.Info("Connected to '%s' from local port %s.", description.c_str(), local_port.c_str());
    // For example, port 443 reached from local port 50122 gives "[host]:443:50122". Through a
    // proxy the endpoint is still the target, but the local port is that of the connection to the
    // proxy.
    if (!local_port.empty()) description += ":" + local_port;
  }
  cb(socket, description);
}

int TCPConnectorImpl::DoConnect(const std::string& host, const std::string& port,
                                std::string& local_port, int& error) const {
  auto log = CV_LOGGER(0);
  local_port.clear();
  const std::string description = Tools::Describe(host, port);
  const auto address = Tools::GetAddrInfoPtr(host, port);
  if (!address) {
    log.Error("Failed to resolve address of remote peer '%s'", description.c_str());
    error = EHOSTUNREACH;
    return kNoSocket;
  }
  const int socket = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              IPPROTO_TCP);
  if (socket < 0) {
    error = errno;
    log.Error("Failed to create socket: %d", error);
    return kNoSocket;
  }
  // Non-blocking connect bounded by poll: the socket is never touched by
  // another thread, so nothing can close it under the attempt.
  int rc = ::connect(socket, address->ai_addr, address->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    // A fixed deadline keeps signals from extending the wait: with 30000 ms allowed and an
    // interruption after 12000, the next poll gets 18000.
    const int64_t deadline = Core::Tools::SteadyTime() + limits_.connect_ms;
    pollfd entry{socket, POLLOUT, 0};
    for (;;) {
      const int64_t left = deadline - Core::Tools::SteadyTime();
      // Once no time is left, the result is set to 0, the same as a poll timeout; a negative
      // timeout would make poll wait forever.
      rc = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc == 0) {
      ::close(socket);
      log.Error("Timed out connecting to '%s' using TCP", description.c_str());
      error = kTimedOut;
      errno = kTimedOut;
      return kNoSocket;
    }
    // Writable means the connect has ended, not that it succeeded; SO_ERROR tells which. A refused
    // connection yields ECONNREFUSED, which goes into errno and makes rc -1. Starting from errno
    // keeps a failed poll or getsockopt from passing as success.
    int so_error = errno;
    socklen_t size = sizeof so_error;
    if (rc > 0 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &size) == 0)
      errno = so_error;
    rc = so_error == 0 ? 0 : -1;
  }
  if (rc != 0) {
    // Saved first, since logging and close may change errno.
    error = errno;
    log.Error("Failed to connect to '%s' using TCP: %d", description.c_str(), error);
    ::close(socket);
    return kNoSocket;
  }
  // Non-blocking mode served only the bounded connect; the proxy handshake and the callee get a
  // blocking socket.
  Tools::SetSocketBlocking(socket, true);
  Tools::PrepareTcpSocket(socket);

  // With a length of 0 the first call stores no address and just reports its size, 16 for IPv4.
  // The buffer is then at least a sockaddr_storage, and length is reset to its full capacity for
  // the second call.
  socklen_t length = 0;
  sockaddr_storage probe{};
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&probe), &length) != 0) {
    log.Error("getsockname() failed: %d", errno);
    // The connection itself is good, so it is still returned; local_port stays empty and Worker
    // leaves the suffix off.
    return socket;
  }
  std::vector<unsigned char> local(std::max<socklen_t>(length, sizeof(sockaddr_storage)));
  length = static_cast<socklen_t>(local.size());
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(local.data()), &length) != 0) {
    log.Error("getsockname() failed: %d", errno);
    return socket;
  }
  std::string local_host;
  Tools::SockAddrToString(reinterpret_cast<sockaddr*>(local.data()), length, local_host,
                          local_port);
  return socket;
}

bool TCPConnectorImpl::DoConnectViaProxy(int socket,
                                         const std::pair<std::string, std::string>& endpoint) const {
  // Qualified with Net because plain Proxy names the enum of TCPConnector in this scope. On false
  // the socket is left for Worker to close.
  return Net::Proxy(settings_, auth_, auth_enabled_, endpoint, limits_.handshake_ms).Run(socket);
}

TCPConnector::~TCPConnector() = default;

TCPConnector::Ptr TCPConnector::Create(Proxy use) { return Create(use, Limits{}); }

TCPConnector::Ptr TCPConnector::Create(Proxy use, Limits limits) {
  return std::make_shared<TCPConnectorImpl>(use, limits, nullptr);
}

TCPConnector::Ptr TCPConnector::Create(Proxy use, Limits limits, Json::Value auth) {
  // The constructor copies the value, so the pointer to this parameter is not kept.
  return std::make_shared<TCPConnectorImpl>(use, limits, &auth);
}

}  // namespace corvane::Net
