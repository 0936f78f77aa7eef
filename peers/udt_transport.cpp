#include "peers/udt_transport.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/udt.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/logging.h"
#include "core/semaphore.h"
#include "peers/udt_ctcp.h"
#include "peers/udt_socket.h"

namespace corvane::IO {
namespace {

using boost::asio::ip::address_v4;

std::mutex timing_mutex;
UDTTiming timing;

UDTTiming GetTiming() {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

const unsigned char kStartBlock[8] = {};

// The kernel's buffers of the punched UDP socket. Datagrams that arrive while
// UDT's receiving thread waits for a CPU queue there; at the system's default
// ceiling a link at full speed on a busy node loses thousands of them, each
// one resent after a loss report. The receive side holds UDT's whole flow
// window (25,600 packets of at most 1,400 bytes, each taking about 2.3 KiB of
// kernel memory while queued), so a sender within its window never overruns it.
constexpr int kUdpReceiveBuffer = 64 << 20;
constexpr int kUdpSendBuffer = 4 << 20;

// UDT asks for its UDP buffers within the system's ceiling; the service, which
// runs with the right to, takes them past it (others keep what UDT got).
void SizeUdpBuffers(Net::SOCKET udp) {
  if (::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &kUdpReceiveBuffer,
                   sizeof kUdpReceiveBuffer) != 0)
    CV_LOGGER(0).Debug("UDP receive buffer kept at the system's ceiling: errno %d", errno);
  ::setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &kUdpSendBuffer, sizeof kUdpSendBuffer);
}

void Configure(UDTSOCKET socket) {
  int mss = 1400;
  int buffer = 50000000;
  bool blocking = true;
  UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof mss);
  UDT::setsockopt(socket, 0, UDT_SNDBUF, &buffer, sizeof buffer);
  UDT::setsockopt(socket, 0, UDT_RCVBUF, &buffer, sizeof buffer);
  UDT::setsockopt(socket, 0, UDT_SNDSYN, &blocking, sizeof blocking);
  UDT::setsockopt(socket, 0, UDT_RCVSYN, &blocking, sizeof blocking);
  UDT::setsockopt(socket, 0, UDP_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
  UDT::setsockopt(socket, 0, UDP_SNDBUF, &kUdpSendBuffer, sizeof kUdpSendBuffer);
  // UDT clones the factory; the one passed here is ours to free.
  Net::UDTCC::CTCPFactory factory;
  UDT::setsockopt(socket, 0, UDT_CC, &factory, sizeof factory);
}

UDTSOCKET Connect(UDTSOCKET socket, const std::string& address, const std::string& port) {
  auto log = CV_LOGGER(0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &found); code != 0) {
    log.Error("getaddrinfo(%s, %s) failed: %d", address.c_str(), port.c_str(), code);
    UDT::close(socket);
    return UDT::INVALID_SOCK;
  }
  std::shared_ptr<addrinfo> owned(found, ::freeaddrinfo);
  for (int attempt = 0; attempt < 2; ++attempt) {
    log.Debug("Performing UDT's connect: %s:%s", address.c_str(), port.c_str());
    const int result = UDT::connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen));
    const int code = result == UDT::ERROR ? UDT::getlasterror_code() : 0;
    if (result != UDT::ERROR || code == CUDTException::ECONNSOCK) {
      log.Debug("UDT's connect complete");
      return socket;
    }
    if (code != CUDTException::ETIMEOUT && code != CUDTException::ENOSERVER)
      log.Error("UDT::connect(%s, %s): %d: %s", address.c_str(), port.c_str(), code,
                UDT::getlasterror_desc());
  }
  UDT::close(socket);
  return UDT::INVALID_SOCK;
}

UDTSOCKET Accept(UDTSOCKET listener, int wait_ms) {
  auto log = CV_LOGGER(0);
  log.Debug("Waiting for UDT's incomming connection");
  UDTSOCKET link = UDT::INVALID_SOCK;
  if (UDT::listen(listener, 10) == UDT::ERROR) {
    log.Error("UDT::listen() failed: %s", UDT::getlasterror_desc());
    UDT::close(listener);
    return link;
  }
  // A Master that never comes must not keep this thread for ever.
  const int poll = UDT::epoll_create();
  UDT::epoll_add_usock(poll, listener);
  std::set<UDTSOCKET> readable;
  const int ready = UDT::epoll_wait(poll, &readable, nullptr, wait_ms);
  UDT::epoll_release(poll);
  if (ready < 1 || readable.count(listener) == 0) {
    log.Error("UDT::accept() failed: %s", "no connection in time");
    UDT::close(listener);
    return link;
  }
  sockaddr_storage from{};
  int size = sizeof from;
  link = UDT::accept(listener, reinterpret_cast<sockaddr*>(&from), &size);
  if (link == UDT::INVALID_SOCK) {
    log.Error("UDT::accept() failed: %s", UDT::getlasterror_desc());
  } else {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&from), static_cast<socklen_t>(size), host,
                  sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    log.Debug("Got UDT's incomming connection: %s:%s", host, service);
  }
  UDT::close(listener);
  return link;
}

// Shared with the receive loop, which may finish after the handshake gave up.
struct StartState {
  Core::Semaphore arrived;
  std::atomic<bool> ok{false};
};

}  // namespace

void StartUDT() {
  // The library's own statics (its mutexes) go at exit; its collector thread
  // must be stopped before that, by one cleanup matching one startup. This
  // object is made after the library's statics, so its end comes first.
  struct Library {
    Library() { UDT::startup(); }
    ~Library() { UDT::cleanup(); }
  };
  static Library library;
}

void SetUDTTiming(const UDTTiming& value) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = value;
}

Transport::Ptr CreateUDTTransport(Net::SOCKET udp, const address_v4& own_address,
                                  unsigned short own_port, const address_v4& peer_address,
                                  unsigned short peer_port) {
  auto log = CV_LOGGER(0);
  const UDTTiming bounds = GetTiming();
  const std::string own_text = own_address.to_string();
  const std::string peer_text = peer_address.to_string();
  if (own_address == peer_address && own_port == peer_port) {
    // Both sides would be Slave and wait for each other.
    log.Error("UDT endpoints are equal: %s:%d", own_text.c_str(), own_port);
    ::close(udp);
    return nullptr;
  }
  const bool master = own_address.to_uint() > peer_address.to_uint() ||
                      (own_address == peer_address && own_port > peer_port);
  log.Debug("Establishing UDT %s connection: %s:%d -> %s:%d", master ? "Master" : "Slave",
            own_text.c_str(), own_port, peer_text.c_str(), peer_port);
  StartUDT();
  UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == UDT::INVALID_SOCK) {
    log.Error("UDT::socket() failed: %s", UDT::getlasterror_desc());
    ::close(udp);
    return nullptr;
  }
  Configure(socket);
  if (UDT::bind2(socket, udp) == UDT::ERROR) {
    log.Error("UDT::bind2() failed: %s", UDT::getlasterror_desc());
    UDT::close(socket);
    ::close(udp);
    return nullptr;
  }
  // After the bind, which set the buffers UDT asked for.
  SizeUdpBuffers(udp);
  const UDTSOCKET link = master ? Connect(socket, peer_text, std::to_string(peer_port))
                                : Accept(socket, bounds.accept_ms);
  if (link == UDT::INVALID_SOCK) return nullptr;
  if (!master) {
    bool blocking = true;
    UDT::setsockopt(link, 0, UDT_RCVSYN, &blocking, sizeof blocking);
    UDT::setsockopt(link, 0, UDT_SNDSYN, &blocking, sizeof blocking);
  }
  const std::string description = peer_text + ":" + std::to_string(peer_port);
  log.Warning("UDT link %s is not authenticated beyond the node handshake",
              description.c_str());
  auto transport = Transport::Create(Net::UDTSocket::Create(description, link));
  auto state = std::make_shared<StartState>();
  const char* role = master ? "Master" : "Slave";
  log.Info("UDT-specific %s handshake started", role);
  std::weak_ptr<Transport> weak = transport;
  transport->RecvExact(sizeof kStartBlock, [state, master, weak](const uint8_t*, size_t,
                                                                 int error) {
    // A failed receive is not the peer's block.
    if (error == 0) {
      if (!master) {
        // Twice, in two packets: UDT resends a lost packet only once a later
        // one shows the gap, or once the peer falls silent, which the
        // Master's blocks every 100 ms never let happen, so one lost answer
        // would fail the start (it is lost even on a loopback under load).
        // The Master's handshake reader skips the second like every zero
        // header.
        if (auto held = weak.lock()) {
          held->Send(kStartBlock, sizeof kStartBlock, [](size_t, int) {});
          held->Send(kStartBlock, sizeof kStartBlock, [](size_t, int) {});
        }
      }
      state->ok = true;
    }
    state->arrived.Signal();
  });
  bool arrived = false;
  if (master) {
    for (int wait = 0; wait < bounds.master_waits && !arrived; ++wait) {
      transport->Send(kStartBlock, sizeof kStartBlock, [](size_t, int) {});
      arrived = state->arrived.Wait(bounds.master_wait_ms);
    }
  } else {
    arrived = state->arrived.Wait(bounds.slave_wait_ms);
  }
  if (!arrived || !state->ok) {
    log.Error("Failed to complete UDT-specific %s handshake in time", role);
    transport->Shutdown();
    return nullptr;
  }
  log.Info("UDT-specific %s handshake complete", role);
  return transport;
}

}  // namespace corvane::IO
