#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/io_socket.h"
#include "net/io_transport.h"
#include "net/ssl_context.h"

namespace corvane::testing {

// A transport under test and the socket at the other end of its stream.
struct TransportPair {
  IO::Transport::Ptr transport;
  IO::Socket::Ptr peer;
};

struct PairKind {
  const char* name;
  std::function<TransportPair()> make;
};

// Over a local socket pair, without TLS.
TransportPair MakePlainPair();
// TLS with the anonymous context over a TCP loopback connection; the transport
// is the client side.
TransportPair MakeTlsPair();
// TLS with node identities under the test authority (TLS 1.3); empty when the
// build has no test authority.
TransportPair MakeNodeTlsPair();
// The two contexts of such a pair, client's first: node identities "node 1"
// and "node 2", each verifying the other; empty when the build has no test
// authority.
std::pair<SSL::Context, SSL::Context> NodeTlsContexts();

// Writes all bytes through the socket; false on failure.
bool WriteAll(IO::Socket& socket, const std::string& bytes);
// Reads exactly `count` bytes; shorter on failure, and when they have not
// all come within kReadBound (the socket is then closed).
inline constexpr std::chrono::milliseconds kReadBound{120000};
std::string ReadExactly(IO::Socket& socket, size_t count);

}  // namespace corvane::testing
