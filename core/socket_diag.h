#pragma once

#include <cstdint>
#include <optional>

#include "core/tcp_endpoint.h"

namespace corvane::Core {

// The kernel's socket diagnostics as the platform facts use them: what one
// TCP socket, named by its exact endpoints, is and who owns it. Every query
// goes through the one process-wide instance, so tests can answer in the
// kernel's place; the real one asks the kernel over NETLINK_SOCK_DIAG.
class SocketDiag {
 public:
  static constexpr uint8_t kEstablished = 1;  // TCP_ESTABLISHED

  struct Socket {
    uint8_t state = 0;  // kEstablished, TCP_TIME_WAIT (6), ...
    uint32_t uid = 0;   // the owner; meaningless unless established
  };

  virtual ~SocketDiag() = default;
  // The socket whose own end is `local`, connected to `remote`. Empty when
  // the kernel gives no answer about it: no such socket, no diagnostics in
  // this kernel, or no reply in time.
  virtual std::optional<Socket> Find(const TcpEndpoint& local, const TcpEndpoint& remote) = 0;

  // The instance in use.
  static SocketDiag& Instance();
  // Replaces the instance (not owned); null restores the real one. Only
  // while no query runs.
  static void Replace(SocketDiag* replacement);
};

}  // namespace corvane::Core
