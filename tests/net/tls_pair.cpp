/*
 * Builds connected TLS pairs over loopback: a transport on the client end and a bare socket on the
 * server end. Both public makers prepare two contexts, anonymous or with node certificates, and
 * pass them to one helper that connects and runs the handshakes. An empty pair reports that a
 * context, a connection or the test authority was not available.
 */
#include <unistd.h>

#include <future>

#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "tests/net/transport_pairs.h"

namespace corvane::testing {

namespace {

TransportPair MakePair(const SSL::Context& client_context, const SSL::Context& server_context) {
  if (!client_context || !server_context) return {};
  int port = 0;
  const int listener = ListenLoopback(port);
  if (listener < 0) return {};
  const int client = ConnectLoopback(port);
  const int server = AcceptOne(listener);
  ::close(listener);
  if (client < 0 || server < 0) return {};
  // Each handshake waits for the other end, so the server's runs on its own thread while the
  // client's runs here.
  auto peer = std::async(std::launch::async, [server, server_context] {
    ::SSL* connection = Net::CreateSSL(server, server_context.get(), true);
    return connection ? Net::SSLSocket::Create("peer", connection) : nullptr;
  });
  IO::Transport::Ptr transport = IO::CreateSSLTransport("tls", client, client_context, false);
  return {transport, peer.get()};
}

}  // namespace

TransportPair MakeTlsPair() {
  SSL::Initialize();
  return MakePair(SSL::CreateContextDH(), SSL::CreateContextDH());
}

TransportPair MakeNodeTlsPair() {
  SSL::Initialize();
  const Issued authority = TestAuthority();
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
  return MakePair(SSL::CreateContext(client, "", true), SSL::CreateContext(server, "", true));
}

}  // namespace corvane::testing
