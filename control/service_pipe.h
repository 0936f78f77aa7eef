#pragma once

#include <string>

#include "net/io_transport.h"

namespace corvane::control {

// Opens the pipe's transport: a direct TCP connection to the service and the
// anonymous TLS handshake as the client, each bounded by its own wait. Empty
// after logging the reason. A connection or handshake that completes after
// its wait ran out is closed by whoever completes it.
IO::Transport::Ptr OpenServicePipe(const std::string& host, const std::string& port,
                                   int connect_ms, int handshake_ms);

}  // namespace corvane::control
