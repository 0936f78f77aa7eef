#include "net/tcp_acceptor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/tools.h"
#include "net/socket_tools.h"
#include "net/thread_count.h"

namespace corvane::Net {

namespace {

// Errors that Linux reports on accept for connections that failed while
// pending: the listener is fine, the next accept may succeed at once.
bool IsPendingConnectionError(int error) {
  switch (error) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// A listener that takes connections as fast as they come is meant for
// floods: a backlog of 10 would drop a good client's SYN behind them and
// cost it a second.
constexpr int kInlineBacklog = 256;

// Shared by the acceptor and every hand-off thread, so a hand-off that
// outlives the acceptor still finds its callback and its slot count.
struct HandOffs {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool stopping = false;  // wakes an accept thread waiting for a slot or a retry
};

}  // namespace

class TCPAcceptorImpl : public TCPAcceptor, public std::enable_shared_from_this<TCPAcceptorImpl> {
 public:
  TCPAcceptorImpl(AcceptCall accept, bool inline_hand_off)
      : accept_(std::move(accept)), inline_(inline_hand_off) {}
  ~TCPAcceptorImpl() override {
    Terminate();
    AwaitThreads(ThreadCount::kOwnerBoundMs);
    if (thread_.joinable()) thread_.detach();
  }

  bool Launch(OnAccept callback, const std::string& port, const std::string& host,
              bool reuseAddress) override;
  void Terminate() override;
  int AwaitThreads(int64_t bound_ms) override { return threads_->Await(bound_ms); }

 private:
  static void Entry(std::shared_ptr<TCPAcceptorImpl> self, Core::Semaphore* started,
                    std::string name, int family, socklen_t length, int listener,
                    std::shared_ptr<HandOffs> hand_offs, OnAccept callback);
  void Worker(const std::string& name, int family, socklen_t length, int listener,
              const std::shared_ptr<HandOffs>& hand_offs, const OnAccept& callback);
  // The body of one callback thread; it leaves `threads` as its last act.
  static void HandOff(int socket, const std::string& peer, OnAccept callback,
                      std::shared_ptr<HandOffs> hand_offs, std::shared_ptr<ThreadCount> threads);
  static void Complete(int socket, const std::string& peer, const OnAccept& callback);
  // Waits up to `milliseconds` or until the acceptor stops; false when stopping.
  static bool Pause(HandOffs& hand_offs, int milliseconds);

  AcceptCall accept_;
  const bool inline_;
  OnAccept callback_;
  std::thread thread_;
  std::atomic<int> listener_{kNoSocket};
  std::shared_ptr<HandOffs> hand_offs_;
  // The callback threads of every launch; shared with them, so a thread the
  // bounded wait gave up on still finds it.
  const std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
};

bool TCPAcceptorImpl::Launch(OnAccept callback, const std::string& port,
                             const std::string& host, bool reuseAddress) {
  auto log = CV_LOGGER(0);
  if (listener_.load() != kNoSocket) Terminate();
  callback_ = std::move(callback);
  if (!callback_) {
    log.Error("Bad arguments: no callback");
    return false;
  }
  const auto address = Tools::GetAddrInfoPtr(host, port);
  if (!address) return false;
  const std::string name = "accept:" + host + ":" + port;

  const int listener = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener < 0) {
    log.Error("socket() error: %d", errno);
    Terminate();
    return false;
  }
  listener_.store(listener);
  if (reuseAddress) {
    int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      log.Error("setsockopt(SO_REUSEADDR): %d", errno);
  }
  if (ipv6_only_ && address->ai_family == AF_INET6) {
    int on = 1;
    if (::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      log.Error("setsockopt(IPV6_V6ONLY): %d", errno);
  }
  if (::bind(listener, address->ai_addr, address->ai_addrlen) != 0) {
    log.Error("bind(): %d", errno);
    Terminate();
    return false;
  }
  if (::listen(listener, inline_ ? kInlineBacklog : 10) != 0) {
    log.Error("listen(): %d", errno);
    Terminate();
    return false;
  }

  hand_offs_ = std::make_shared<HandOffs>();
  Core::Semaphore started;
  std::thread worker;
  try {
    worker = std::thread(&TCPAcceptorImpl::Entry, shared_from_this(), &started, name,
                         address->ai_family, address->ai_addrlen, listener, hand_offs_,
                         callback_);
  } catch (const std::system_error& e) {
    log.Error("Cannot start the accept thread: %s", e.what());
    Terminate();
    return false;
  }
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(worker);
  started.Wait();
  return true;
}

void TCPAcceptorImpl::Terminate() {
  auto log = CV_LOGGER(0);
  log.Debug("Terminating...");
  const int listener = listener_.exchange(kNoSocket);
  if (hand_offs_) {
    std::lock_guard<std::mutex> lock(hand_offs_->mutex);
    hand_offs_->stopping = true;
    hand_offs_->changed.notify_all();
  }
  // The shutdown wakes a waiting accept; the descriptor is closed only once
  // the accept thread is gone, so it never accepts on a reused number.
  if (listener != kNoSocket) ::shutdown(listener, SHUT_RDWR);
  if (thread_.joinable()) {
    if (thread_.get_id() != std::this_thread::get_id()) {
      log.Debug("Waiting for thread...");
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  if (listener != kNoSocket) ::close(listener);
  log.Debug("Terminated.");
}

void TCPAcceptorImpl::Entry(std::shared_ptr<TCPAcceptorImpl> self, Core::Semaphore* started,
                            std::string name, int family, socklen_t length, int listener,
                            std::shared_ptr<HandOffs> hand_offs, OnAccept callback) {
  started->Signal();
  self->Worker(name, family, length, listener, hand_offs, callback);
  OPENSSL_thread_stop();
}

bool TCPAcceptorImpl::Pause(HandOffs& hand_offs, int milliseconds) {
  std::unique_lock<std::mutex> lock(hand_offs.mutex);
  hand_offs.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return hand_offs.stopping; });
  return !hand_offs.stopping;
}

void TCPAcceptorImpl::Worker(const std::string& name, int family, socklen_t length,
                             int listener, const std::shared_ptr<HandOffs>& hand_offs,
                             const OnAccept& callback) {
  Core::Tools::SetThreadName(name.c_str());
  auto log = CV_LOGGER(0);
  log.Debug("Thread started");
  std::vector<unsigned char> buffer(length);
  // The descriptor stays open until this thread is joined; the field says
  // whether the acceptor still listens on it.
  while (listener_.load() == listener) {
    {
      std::unique_lock<std::mutex> lock(hand_offs->mutex);
      hand_offs->changed.wait(lock, [&] {
        return hand_offs->stopping || hand_offs->running < kMaxHandOffs;
      });
      if (hand_offs->stopping) break;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* address = reinterpret_cast<sockaddr*>(buffer.data());
    address->sa_family = static_cast<sa_family_t>(family);
    socklen_t size = length;
    const int socket = accept_(listener, address, &size);
    if (socket < 0) {
      const int error = errno;
      if (listener_.load() != listener) break;
      if (IsPendingConnectionError(error)) {
        log.Debug("accept() failed: %d; accepting the next one", error);
        continue;
      }
      log.Warning("accept() failed: %d; retry in a second", error);
      if (!Pause(*hand_offs, 1000)) break;
      continue;
    }
    std::string host, service;
    std::string peer = "[0.0.0.0]:0";
    if (Tools::SockAddrToString(address, size, host, service)) peer = "[" + host + "]:" + service;
    if (inline_) {
      Complete(socket, peer, callback);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(hand_offs->mutex);
      ++hand_offs->running;
    }
    threads_->Enter();
    try {
      std::thread(&TCPAcceptorImpl::HandOff, socket, peer, callback, hand_offs, threads_).detach();
    } catch (const std::system_error& e) {
      log.Error("Cannot start a thread for '%s': %s", peer.c_str(), e.what());
      ::close(socket);
      threads_->Leave();
      std::lock_guard<std::mutex> lock(hand_offs->mutex);
      --hand_offs->running;
    }
  }
  log.Debug("Thread stopped");
}

void TCPAcceptorImpl::HandOff(int socket, const std::string& peer, OnAccept callback,
                              std::shared_ptr<HandOffs> hand_offs,
                              std::shared_ptr<ThreadCount> threads) {
  threads->Adopt();
  Complete(socket, peer, callback);
  // What the callback holds goes before the count drops: an owner that saw
  // it drop may be gone.
  callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(hand_offs->mutex);
    --hand_offs->running;
  }
  hand_offs->changed.notify_all();
  hand_offs.reset();
  OPENSSL_thread_stop();
  threads->Leave();
}

void TCPAcceptorImpl::Complete(int socket, const std::string& peer, const OnAccept& callback) {
  CV_LOGGER(0).Info("Connection from '%s'", peer.c_str());
  Tools::PrepareTcpSocket(socket);
  callback(socket, peer);
}

TCPAcceptor::~TCPAcceptor() = default;

namespace {

int SystemAccept(int socket, sockaddr* address, socklen_t* length) {
  return ::accept4(socket, address, length, SOCK_CLOEXEC);
}

}  // namespace

TCPAcceptor::Ptr TCPAcceptor::Create() { return Create(SystemAccept); }

TCPAcceptor::Ptr TCPAcceptor::Create(AcceptCall accept) {
  return std::make_shared<TCPAcceptorImpl>(std::move(accept), false);
}

TCPAcceptor::Ptr TCPAcceptor::CreateInline() {
  return std::make_shared<TCPAcceptorImpl>(SystemAccept, true);
}

}  // namespace corvane::Net
