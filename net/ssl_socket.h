#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/io_socket.h"
#include "net/socket_tools.h"

namespace corvane {
namespace Net {

// TLS over a connected descriptor. The descriptor is non-blocking: every
// library call runs under one lock and the waits for readiness happen outside
// it, so a blocked read never holds up a write. Close shuts the descriptor
// down, which wakes both; the descriptor is released once no call still
// waits on it.
class SSLSocket : public IO::Socket {
 public:
  static std::shared_ptr<SSLSocket> Create(const std::string& description, ::SSL* connection);

  SSLSocket(const std::string& description, ::SSL* connection);
  ~SSLSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsOpen() override;
  void Close() override;
  int GetType() override { return 1; }

  // Bytes a read takes in at once at most. A write gathers its records
  // until kGathered bytes of it are taken, in a buffer with room for one
  // record more: a device link's 64 KiB transfer and its headers go to the
  // descriptor in one call, and a megabyte in a dozen.
  static constexpr size_t kReadAhead = 128 * 1024;
  static constexpr int kGathered = 96 * 1024;
  static constexpr size_t kWriteRoom = 128 * 1024;
  // The record that passes kGathered fits behind it without a flush of
  // its own (16 KiB and the record's framing).
  static_assert(kWriteRoom >= size_t{kGathered} + 16384 + 512);

 private:
  int Transfer(bool reading, void* buffer, size_t length, int* error);
  // Hands what the write buffer holds to the descriptor, waiting for room
  // outside the lock until `deadline` (steady ms, 0: none); 0 or an
  // errno-style code (ETIMEDOUT past the deadline).
  int FlushLocked(std::unique_lock<std::mutex>& lock, int64_t deadline);
  void LeaveLocked();

  std::mutex mutex_;
  ::SSL* connection_;
  bool closed_ = false;
  int descriptor_ = -1;
  // Calls between their start and their end, waiting or not.
  int users_ = 0;
  bool release_pending_ = false;
};

// The bound on one TLS handshake (and on the wait for a peer's close-notify
// in ProbePeer); 30 s unless changed, as tests do.
int64_t GetHandshakeTimeout();
void SetHandshakeTimeout(int64_t milliseconds);

// The errno-style code of a failed library call: the system's own error when
// there was one (ETIMEDOUT, ECONNRESET, ...), EPROTO for a protocol failure,
// 104 for the end of the stream on a read. `system_error` is errno right
// after the call.
int TlsErrorToErrno(int category, int system_error, bool reading);
// The library's text of the calling thread's latest queued error.
std::string TlsErrorText();

// Makes a connection object on the descriptor and completes the handshake as
// server or client; none on failure, with the descriptor unchanged.
::SSL* CreateSSL(SOCKET descriptor, SSL_CTX* context, bool server);

// Puts a descriptor that CreateSSL used back into blocking mode, for callers
// that keep it.
void RestoreBlocking(SOCKET descriptor);

}  // namespace Net
}  // namespace corvane
