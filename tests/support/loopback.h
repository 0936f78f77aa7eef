#pragma once

#include <chrono>

namespace corvane::testing {

// Loopback TCP for tests and benchmarks: descriptors are close-on-exec, -1 on
// failure. The listener takes a port from the kernel and reports it; with
// `reuse_address` it sets SO_REUSEADDR first.
int ListenLoopback(int& port, int backlog = 8, bool reuse_address = false);
int ConnectLoopback(int port);
int AcceptOne(int listener);
// The same, waiting at most `bound` for a connection: -1 when none came.
int AcceptOne(int listener, std::chrono::milliseconds bound);
// Connects to 127.0.0.1:port from another loopback address (say "127.0.0.2"),
// so a test can play two distinct sources.
int ConnectLoopbackFrom(const char* source, int port);
// Bounds each blocking read of a socket: one that gets no byte within
// `bound` fails with EAGAIN instead of waiting on for a peer that never
// writes. False when the bound could not be set.
bool BoundReads(int fd, std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace corvane::testing
