/*
 * Builds connected socket pairs, plain or TLS, and moves exact byte counts over them. Both TLS
 * makers pass their contexts to MakePair, which joins two loopback sockets and sets up a TLS end
 * on each. A pair that cannot be made comes back empty, so callers check it before use.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "tests/support/fd_socket.h"
#include "tests/support/socket_deadline.h"
#include "tests/support/transport_pairs.h"

namespace corvane::testing {

namespace {

TransportPair MakePair(const SSL::Context& client_context, const SSL::Context& server_context) {
  if (!client_context || !server_context) return {};
  int port = 0;
  const int listener = ListenLoopback(port);
  if (listener < 0) return {};
  const int client = ConnectLoopback(port);
  // Connecting before accepting works on one thread, because the kernel completes the connection
  // in the listener's backlog.
  const int server = AcceptOne(listener);
  ::close(listener);
  if (client < 0 || server < 0) return {};
  // The server end is set up on its own thread, so neither end has to finish before the other
  // starts.
  auto peer = std::async(std::launch::async, [server, server_context] {
    ::SSL* connection = Net::CreateSSL(server, server_context.get(), true);
    return connection ? Net::SSLSocket::Create("peer", connection) : nullptr;
  });
  IO::Transport::Ptr transport = IO::CreateSSLTransport("tls", client, client_context, false);
  // Waits for the server thread; the peer is null when CreateSSL gave no connection.
  return {transport, peer.get()};
}

}  // namespace

TransportPair MakePlainPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {IO::Transport::Create(std::make_shared<FdSocket>("plain", fds[0])),
          std::make_shared<FdSocket>("peer", fds[1])};
}

bool WriteAll(IO::Socket& socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int error = 0;
    const int put = socket.Write(bytes.data() + done, bytes.size() - done, &error);
    // Zero counts as failure too, or a socket that takes nothing would keep the loop spinning.
    if (put < 1) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string ReadExactly(IO::Socket& socket, size_t count) {
  // One deadline covers the whole loop, not each read, and its watch ends on return.
  const SocketDeadline deadline(socket, kReadBound);
  std::string bytes(count, '\0');
  size_t done = 0;
  while (done < count) {
    int error = 0;
    const int got = socket.Read(bytes.data() + done, count - done, &error);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // Cuts the zero filler, so the size tells how much came: 3 bytes of 8 give a size of 3.
  bytes.resize(done);
  return bytes;
}

TransportPair MakeTlsPair() {
  SSL::Initialize();
  return MakePair(SSL::CreateContextDH(), SSL::CreateContextDH());
}

TransportPair MakeNodeTlsPair() {
  const auto [client, server] = NodeTlsContexts();
  return MakePair(client, server);
}

std::pair<SSL::Context, SSL::Context> NodeTlsContexts() {
  SSL::Initialize();
  const Issued authority = TestAuthority();
  // Leaves before the statics are set, so no identity from an empty authority is kept; the two
  // empty contexts make MakePair return an empty pair.
  if (authority.certificate.empty()) return {};
  // Made once: key generation is slow, and every case may share them.
  static const std::string client = [&] {
    Request request;
    request.subject = {{"CN", "node 1"}};
    return Issue(authority, request).Identity(authority.certificate);
  }();
  static const std::string server = [&] {
    Request request;
    request.subject = {{"CN", "node 2"}};
    return Issue(authority, request).Identity(authority.certificate);
  }();
  return {SSL::CreateContext(client, "", true), SSL::CreateContext(server, "", true)};
}

}  // namespace corvane::testing
