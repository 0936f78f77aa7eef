#pragma once

#include <netinet/in.h>

namespace corvane::testing {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(int port);
// A free TCP port on 127.0.0.1, below the kernel's ephemeral range.
int FreeLoopbackPort();
// Whether 127.0.0.1:port could be bound now without address reuse: nothing
// is bound there, not even a closed connection in TIME-WAIT.
bool LoopbackPortBindable(int port);

}  // namespace corvane::testing
