#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Blocking exchanges on a socket bounded by a deadline on the monotonic clock.
// They wait with poll, so a silent peer costs at most the time left.
namespace corvane::Net::SocketIO {

// Steady-clock milliseconds from now.
int64_t DeadlineIn(long milliseconds);

// True when every byte was written before the deadline.
bool SendAll(int socket, const void* data, size_t length, int64_t deadline);
// Reads until `length` bytes came, the peer ended the stream, an error or
// the deadline; returns the bytes read.
size_t RecvExact(int socket, void* buffer, size_t length, int64_t deadline);
// Reads an HTTP head up to and including its blank line, never past it, at
// most `limit` bytes. False (with what was read in `head`) when the line did
// not come in time, within the limit, or before the stream ended.
bool RecvHead(int socket, std::string& head, size_t limit, int64_t deadline);

}  // namespace corvane::Net::SocketIO
