/*
 * Opens a UDP path to a peer by sending small datagrams from a bound socket and waiting for one
 * from the peer. Bind comes first and yields the external endpoint; Launch then starts a thread on
 * which Worker repeats PunchUDPHole up to kTries times and calls the completion with the socket,
 * or with kNoSocket on failure. Stop cancels, Wait joins, and Shutdown does both and closes what
 * is left. mutex_ guards the socket, port and cancel flag, worker_mutex_ the thread handle.
 */
#include "peers/udp_hole_puncher_impl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/logging.h"
#include "core/settings_global.h"
#include "core/tools.h"
#include "peers/natt_tools.h"
#include "peers/punch_datagram.h"

namespace corvane::Net::NATT {
namespace {

using boost::asio::ip::address_v4;

// Shared by all punchers. Bind reads the receive timeout once per socket, while the settle time is
// read anew at each attempt.
std::mutex timing_mutex;
UDPHolePuncherImpl::Timing timing;

const unsigned char kBlock[4] = {0, 0, 0, 0};

}  // namespace

void UDPHolePuncherImpl::SetTiming(const Timing& value) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = value;
}

UDPHolePuncherImpl::Timing UDPHolePuncherImpl::GetTiming() {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

std::shared_ptr<UDPHolePuncher> UDPHolePuncher::Create(const address_v4& local,
                                                       unsigned short port) {
  auto made = std::make_shared<UDPHolePuncherImpl>(local, port);
  if (!made->Initialize()) return nullptr;
  return made;
}

std::shared_ptr<UDPHolePuncherImpl> UDPHolePuncherImpl::CreateProbed(const address_v4& local,
                                                                     const address_v4& external,
                                                                     unsigned short port) {
  auto made = std::make_shared<UDPHolePuncherImpl>(local, port);
  // The external address is given here, so the poll in Initialize is skipped.
  made->external_ = external;
  return made;
}

UDPHolePuncherImpl::UDPHolePuncherImpl(const address_v4& local, unsigned short port)
    : local_(local), port_(port) {}

UDPHolePuncherImpl::~UDPHolePuncherImpl() {
  // A running worker holds a reference to the object, so this can meet a live worker only on that
  // worker's own thread. It cannot join itself, and destroying a joinable std::thread would end
  // the process, hence the detach.
  Shutdown();
  std::lock_guard<std::mutex> lock(worker_mutex_);
  // The last reference may drop on the worker itself.
  if (worker_.joinable()) worker_.detach();
}

bool UDPHolePuncherImpl::Initialize() {
  bool preserved = false;
  // Bind gives out the local port number as the external one, so an address without the preserved
  // flag is not enough.
  return Tools::PollEIPD(local_, external_, preserved) && preserved;
}

bool UDPHolePuncherImpl::Bind(address_v4& external, unsigned short& port) {
  external = address_v4::any();
  port = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // One socket at a time: a further Bind fails until the worker has handed over or closed the
  // current one.
  if (cancelled_ || socket_ != kNoSocket) return false;
  SOCKET made = kNoSocket;
  unsigned short bound = port_;
  if (!Tools::CreateBoundUDPSocket(local_, made, bound)) {
    port_ = 0;
    return false;
  }
  port_ = bound;
  socket_ = made;
  if (!Net::Tools::SetSocketTimeouts(made, GetTiming().receive_ms)) return false;
  external = external_;
  port = bound;
  return true;
}

void UDPHolePuncherImpl::Launch(const std::string& host, const std::string& port,
                                Completion completion) {
  CV_LOGGER(0).Info("Punching UDP hole to '%s:%s'", host.c_str(), port.c_str());
  // The thread's copy of self keeps the object alive until Worker returns.
  auto self = shared_from_this();
  std::thread made([self, host, port, completion = std::move(completion)] {
    self->Worker(host, port, completion);
  });
  std::lock_guard<std::mutex> lock(worker_mutex_);
  // Assigning over a joinable std::thread would end the process, so an earlier worker is let go
  // first.
  if (worker_.joinable()) worker_.detach();
  worker_ = std::move(made);
}

void UDPHolePuncherImpl::Worker(const std::string& host, const std::string& port,
                                const Completion& completion) {
  const std::string name = "[" + host + "]:" + port;
  Core::Tools::SetThreadName(("udp:ph:" + name).c_str());
  auto log = CV_LOGGER(0);
  log.Debug("Thread started");
  SOCKET socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a cancel, or without a Bind, the loop is skipped and the completion still runs, with
    // kNoSocket.
    socket = cancelled_ ? kNoSocket : socket_;
  }
  for (int attempt = 0; socket != kNoSocket && attempt < kTries; ++attempt) {
    log.Debug("Trying UDP with %s:%s (#%d retry)", host.c_str(), port.c_str(), attempt + 1);
    if (!PunchUDPHole(socket, host, port, attempt)) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    // A Stop that came during a successful attempt wins: the socket is closed below instead of
    // being handed over.
    if (cancelled_) break;
    log.Info("UDP hole punched with %s:%s at %d retry", host.c_str(), port.c_str(), attempt + 1);
    // From here the completion owns the socket; Shutdown would close it if it stayed in the
    // member.
    socket_ = kNoSocket;
    // The completion runs unlocked, so it can call methods such as Bind or Stop that take this
    // mutex.
    lock.unlock();
    completion(socket, name);
    log.Debug("Thread stopped");
    return;
  }
  {
    // Closing under the lock keeps Stop from shutting down a descriptor number that has already
    // been closed and perhaps reused.
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown and Stop leave the close to the worker that used it.
    if (socket_ != kNoSocket) {
      ::close(socket_);
      socket_ = kNoSocket;
      port_ = 0;
    }
  }
  log.Error("Failed to punch UDP hole to %s:%s", host.c_str(), port.c_str());
  completion(kNoSocket, name);
  log.Debug("Thread stopped");
}

bool UDPHolePuncherImpl::PunchUDPHole(SOCKET socket, const std::string& host,
                                      const std::string& port, int attempt) {
  auto log = CV_LOGGER(0);
  const auto peer = Net::Tools::GetAddrInfoPtr(host, port);
  // The decoy is an address, never a name: no lookup leaves for it. It is
  // used as configured; altering it would aim at third parties' hosts.
  const std::string decoy_text = Settings::Global::Get(kDecoyKey, "");
  sockaddr_in decoy{};
  boost::system::error_code bad;
  const address_v4 decoy_address = address_v4::from_string(decoy_text, bad);
  // A decoy text that is not an IPv4 literal cancels the attempt; an empty one only leaves out the
  // decoy.
  if (!peer || (!decoy_text.empty() && bad)) {
    log.Error("Canceling probe due to resolving failure.");
    return false;
  }
  if (!decoy_text.empty()) {
    decoy.sin_family = AF_INET;
    // The port moves with the attempt: kDecoyPort at first, kDecoyPort + 2 at the third.
    decoy.sin_port = htons(static_cast<unsigned short>(kDecoyPort + attempt));
    decoy.sin_addr.s_addr = htonl(decoy_address.to_uint());
    ::sendto(socket, kBlock, sizeof kBlock, 0, reinterpret_cast<const sockaddr*>(&decoy),
             sizeof decoy);
  }
  ::sendto(socket, kBlock, sizeof kBlock, 0, peer->ai_addr, peer->ai_addrlen);
  {
    // Waiting on the condition lets Stop cut the pause short, and the predicate also catches a
    // Stop made before the wait began.
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(GetTiming().settle_ms),
                       [this] { return cancelled_; }))
      return false;
  }
  unsigned char buffer[4];
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  // Blocks for the receive timeout set in Bind, or until Stop shuts the socket down. A timeout
  // gives -1, which IsPeerDatagram refuses.
  const ssize_t got =
      ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  // A datagram from anyone else uses up this attempt; the next one sends and listens again.
  if (!IsPeerDatagram(&from, std::min<size_t>(size, sizeof from), peer->ai_addr,
                      peer->ai_addrlen, static_cast<long>(got)))
    return false;
  ::sendto(socket, kBlock, sizeof kBlock, 0, peer->ai_addr, peer->ai_addrlen);
  // The send just before serves a peer whose gateway may have dropped the first datagram because
  // its own had not gone out yet.
  return true;
}

void UDPHolePuncherImpl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a worker about to wait cannot miss both the flag and the wake-up.
    cancelled_ = true;
    // Wakes a worker blocked in recvfrom; the descriptor stays valid until
    // the worker is gone.
    if (socket_ != kNoSocket) ::shutdown(socket_, SHUT_RDWR);
  }
  wake_.notify_all();
}

void UDPHolePuncherImpl::Shutdown() {
  auto log = CV_LOGGER(0);
  log.Debug("Terminating...");
  Stop();
  Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool worker_running;
    {
      std::lock_guard<std::mutex> worker_lock(worker_mutex_);
      // Still true after Wait only if Launch has put a new worker in place; the socket is then
      // left to that worker. On the worker's own thread it is false and the socket is closed here.
      // The two locks nest in this order only.
      worker_running =
          worker_.joinable() && worker_.get_id() != std::this_thread::get_id();
    }
    if (socket_ != kNoSocket && !worker_running) {
      ::close(socket_);
      socket_ = kNoSocket;
    }
  }
  log.Debug("Terminated.");
}

void UDPHolePuncherImpl::Wait() {
  std::thread joined;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
    // The handle is moved out so that the join holds no lock: the worker may need worker_mutex_
    // itself, for instance when its completion calls Shutdown. A second caller finds nothing to
    // join and returns at once.
    joined = std::move(worker_);
  }
  joined.join();
}

}  // namespace corvane::Net::NATT
