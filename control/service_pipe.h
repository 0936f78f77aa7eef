#pragma once

#include <sys/socket.h>

#include <string>

#include "net/io_transport.h"

namespace corvane::control {

// The two ends of the pipe's TCP connection.
struct PipeEndpoints {
  sockaddr_storage local{};
  sockaddr_storage service{};
  bool known = false;
};

// Opens the pipe's transport: a direct TCP connection to the service and the
// anonymous TLS handshake as the client, each bounded by its own wait. Empty
// after logging the reason. A connection or handshake that completes after
// its wait ran out is closed by whoever completes it. When this end cannot
// make its TLS context at all, nothing is tried and `secure_link_problem`
// says why (for the caller to report: it lasts from check to check).
IO::Transport::Ptr OpenServicePipe(const std::string& host, const std::string& port,
                                   int connect_ms, int handshake_ms,
                                   PipeEndpoints* endpoints = nullptr,
                                   std::string* secure_link_problem = nullptr);

// True when the service's end of the pipe belongs to root or to this
// program's own user, as the kernel (or "/proc/net/tcp") says: only then may
// it be given a certificate or a password.
bool ServiceEndIsTrusted(const PipeEndpoints& endpoints);

}  // namespace corvane::control
