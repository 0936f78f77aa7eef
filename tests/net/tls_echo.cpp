/*
 * Runs a TLS echo server inside the test process and gives tests a client for it. The constructor
 * issues a localhost certificate, starts an acceptor on a free loopback port and hands it a
 * per-connection handler, which does the server handshake and then echoes until the stream ends or
 * a bound passes. Setup that fails early leaves the server not running, so callers check that
 * first. The client helpers build a verifying transport and send one text through it, waiting for
 * the same number of bytes.
 */
#include "tests/net/tls_echo.h"

#include <unistd.h>

#include <functional>
#include <memory>

#include "core/semaphore.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "testing/proxies/daemon.h"

namespace corvane::testing {

namespace {

void Serve(const IO::Transport::Ptr& transport) {
  Core::Semaphore ended;
  auto next = std::make_shared<std::function<void()>>();
  // The function reaches itself through a weak pointer; a strong one would be a cycle that is
  // never freed.
  std::weak_ptr<std::function<void()>> weak = next;
  *next = [&transport, &ended, weak] {
    const bool queued = transport->Recv(4096, [&transport, &ended, weak](const uint8_t* data,
                                                                       size_t count, int error) {
      if (error || count == 0) {
        ended.Signal();
        return;
      }
      transport->Send(data, count, [](size_t, int) {});
      if (auto again = weak.lock()) (*again)();
    });
    // A refused receive will not signal by its callback, so the wait below is ended here.
    if (!queued) ended.Signal();
  };
  (*next)();
  ended.Wait(20000);
  transport->Shutdown();
}

}  // namespace

TlsEchoServer::TlsEchoServer() {
  SSL::Initialize();
  const Issued authority = TestAuthority();
  if (authority.certificate.empty()) return;
  Request request;
  request.subject = {{"CN", "localhost"}};
  request.dns_names = {"localhost"};
  const Issued server = Issue(authority, request);
  const SSL::Context context = SSL::CreateContext(server.Identity(authority.certificate), "", false);
  if (!context) return;
  acceptor_ = Net::TCPAcceptor::Create();
  port_ = FreeLoopbackPort();
  running_ = acceptor_->Launch(
      [context](int socket, std::string peer) {
        auto transport = IO::CreateSSLTransport("echo " + peer, socket, context, true);
        if (!transport) {
          ::close(socket);
          return;
        }
        Serve(transport);
      },
      std::to_string(port_), "127.0.0.1", false);
}

TlsEchoServer::~TlsEchoServer() {
  // Null when the constructor returned before creating the acceptor.
  if (acceptor_) acceptor_->Terminate();
}

IO::Transport::Ptr ClientTls(int socket) {
  const SSL::Context context = SSL::CreateContext("", "localhost", true);
  if (!context) return {};
  return IO::CreateSSLTransport("client", socket, context, false);
}

std::string TlsRoundTrip(const IO::Transport::Ptr& transport, const std::string& text) {
  if (!transport || transport->Send(text.data(), text.size()) != static_cast<int>(text.size()))
    return {};
  // Shared with the callback, which may still run after the wait has timed out and this frame is
  // gone.
  auto result = std::make_shared<std::string>();
  auto done = std::make_shared<Core::Semaphore>();
  if (!transport->RecvExact(text.size(), [result, done](const uint8_t* data, size_t count,
                                                        int error) {
        if (!error) result->assign(reinterpret_cast<const char*>(data), count);
        done->Signal();
      }))
    return {};
  done->Wait(10000);
  return *result;
}

}  // namespace corvane::testing
