#include <unistd.h>

#include <future>

#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "tests/net/transport_pairs.h"

namespace corvane::testing {

TransportPair MakeTlsPair() {
  SSL::Initialize();
  int port = 0;
  const int listener = ListenLoopback(port);
  if (listener < 0) return {};
  const int client = ConnectLoopback(port);
  const int server = AcceptOne(listener);
  ::close(listener);
  if (client < 0 || server < 0) return {};
  auto peer = std::async(std::launch::async, [server] {
    ::SSL* connection = Net::CreateSSL(server, SSL::CreateContextDH().get(), true);
    return connection ? Net::SSLSocket::Create("peer", connection) : nullptr;
  });
  IO::Transport::Ptr transport =
      IO::CreateSSLTransport("tls", client, SSL::CreateContextDH(), false);
  return {transport, peer.get()};
}

}  // namespace corvane::testing
