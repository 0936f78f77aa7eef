#pragma once

namespace corvane::testing {

// Loopback TCP for tests and benchmarks: descriptors are close-on-exec, -1 on
// failure. The listener takes a port from the kernel and reports it.
int ListenLoopback(int& port, int backlog = 8);
int ConnectLoopback(int port);
int AcceptOne(int listener);

}  // namespace corvane::testing
