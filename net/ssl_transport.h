#pragma once

#include <cstdint>
#include <string>

#include "net/io_transport.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"

namespace corvane {

namespace IO {

// What a client demands of the peer's certificate beyond the context's checks.
enum class PeerCheck {
  kAny,
  // The central server: a certificate whose common name reads as a node id is
  // a node's, and refused.
  kNotANode,
};

// Who the peer's certificate says it is.
struct PeerIdentity {
  // The whole serial as upper-case hexadecimal without leading zeros ("-"
  // first when negative); empty without a certificate.
  std::string serial;
  // The node id of a common name "node <id>" or "<id>"; 0 for any other.
  uint64_t node_id = 0;
};

// Runs the handshake on a connected descriptor and returns a transport over
// it (direction 1 as server, 2 as client), or an empty pointer. On success the
// transport owns the descriptor; on failure the caller keeps it. With
// `peer_serial`, it receives the serial of the peer's certificate (0 without
// one, -1 when it does not fit a long).
Transport::Ptr CreateSSLTransport(const std::string& name, Net::SOCKET descriptor,
                                  const SSL::Context& context, bool server,
                                  long* peer_serial = nullptr, PeerCheck check = PeerCheck::kAny,
                                  PeerIdentity* identity = nullptr);
// The same over a connection whose handshake has completed (CreateSSL, or a
// handshake driven elsewhere without blocking). On success the transport owns
// the connection and its descriptor; on failure the connection is freed and
// the caller keeps the descriptor.
Transport::Ptr CreateSSLTransport(const std::string& name, ::SSL* connection, bool server,
                                  long* peer_serial = nullptr, PeerCheck check = PeerCheck::kAny,
                                  PeerIdentity* identity = nullptr);

}  // namespace IO

namespace SSL {

// A client handshake only to learn who answers: the node id from the peer
// certificate's common name ("node <id>" or "<id>") and its serial. True when
// both are non-zero; the outputs keep what was found either way. The caller
// keeps the descriptor.
bool ProbePeer(Net::SOCKET descriptor, const Context& context, uint64_t& serial, uint64_t& node_id);
// The same with the whole serial as text (IO::PeerIdentity's form); true when
// the serial and the node id were both read.
bool ProbePeer(Net::SOCKET descriptor, const Context& context, IO::PeerIdentity& identity);

// The node id a certificate's common name holds: "<digits>" or
// "node <digits>"; 0 for any other text.
uint64_t ParseNodeCommonName(const std::string& common_name);

}  // namespace SSL

}  // namespace corvane
