/*
 * Installs itself through SocketDiag::Replace for as long as the object lives, and answers each
 * Find with the scripted owner, whatever the endpoints.
 */
#include "testing/sock_diag/scripted_socket_diag.h"

namespace corvane::testing {

ScriptedSocketDiag::ScriptedSocketDiag() { Core::SocketDiag::Replace(this); }

ScriptedSocketDiag::~ScriptedSocketDiag() { Core::SocketDiag::Replace(nullptr); }

std::optional<Core::SocketDiag::Socket> ScriptedSocketDiag::Find(const Core::TcpEndpoint&,
                                                                 const Core::TcpEndpoint&) {
  ++queries_;
  // Copied once, so the test and the answer use the same value; a negative owner means no socket
  // is found.
  const int64_t owner = owner_;
  if (owner < 0) return std::nullopt;
  return Socket{kEstablished, static_cast<uint32_t>(owner)};
}

}  // namespace corvane::testing
