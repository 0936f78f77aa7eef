#include "tests/net/tls_load.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace corvane::testing {

EchoTlsListener::EchoTlsListener(Net::TLSAcceptor::Limits limits) {
  SSL::Initialize();
  const SSL::Context context = SSL::CreateContextDH();
  acceptor = Net::TLSAcceptor::Create("test ", context, limits);
  port = FreeLoopbackPort();
  auto served = served_count;
  auto entered = entered_count;
  // Without its context the acceptor would take connections and close each
  // at once, which a test could only tell from caps that refuse.
  listening = context && acceptor->Launch(
      [served, entered](Net::TLSAcceptor::Accepted accepted) {
        ++*entered;
        auto transport = std::move(accepted.transport);
        auto done = std::make_shared<Core::Semaphore>();
        transport->RecvExact(4, [transport, done](const uint8_t* data, size_t count, int error) {
          if (error == 0 && count == 4)
            transport->Send(data, count, [done](size_t, int) { done->Signal(); });
          else
            done->Signal();
        });
        done->Wait(20000);
        transport->Shutdown();
        // Counted once all of the connection is gone, so a test that waits
        // for the count may end the process at once.
        transport.reset();
        ++*served;
      },
      std::to_string(port), "127.0.0.1", false);
}

EchoTlsListener::~EchoTlsListener() {
  acceptor->Terminate();
  // Owners' calls are not waited for by the listener; the test process must
  // not end while one still holds its connection.
  const int64_t until = Core::Tools::SteadyTime() + 20000;
  while (served_count->load() < entered_count->load() && Core::Tools::SteadyTime() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool GoodTlsClient(const char* source, int port) {
  // The context before the connection: the acceptor's clock runs from the
  // connect on.
  const SSL::Context context = SSL::CreateContextDH();
  const int fd = ConnectLoopbackFrom(source, port);
  if (fd < 0) return false;
  auto transport = IO::CreateSSLTransport("good", fd, context, false);
  if (!transport) {
    ::close(fd);
    return false;
  }
  std::string echoed;
  Core::Semaphore got;
  if (transport->Send("ping", 4) != 4) return false;
  transport->RecvExact(4, [&](const uint8_t* data, size_t count, int error) {
    if (error == 0) echoed.assign(reinterpret_cast<const char*>(data), count);
    got.Signal();
  });
  got.Wait(20000);
  transport->Shutdown();
  return echoed == "ping";
}

bool ClosedByServer(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

SilentFlood::SilentFlood(int port, int count, bool reopen, const char* source)
    : port_(port), source_(source) {
  for (int i = 0; i < count; ++i) fds_.push_back(ConnectLoopbackFrom(source_, port_));
  if (reopen) thread_ = std::thread([this] { Run(); });
}

SilentFlood::~SilentFlood() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void SilentFlood::Run() {
  while (!stop_) {
    std::vector<pollfd> entries;
    for (int fd : fds_) entries.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].revents) continue;
      ::close(fds_[i]);
      fds_[i] = ConnectLoopbackFrom(source_, port_);
      ++reopened_;
    }
  }
}

}  // namespace corvane::testing
